// File: trov-corla/overload.cpp
#include "trov-corla/overload.hpp"

#include <fmt/format.h>

#include "trov-corla/internal/tcl_word.hpp"

namespace trov_corla::overload {

// The generated procedure walks `$args` twice: the first loop finds the value given for the flag,
// and the chosen arm then rebuilds the list with that value replaced. The value is a two-element
// list, variant then payload, so `-shape {Circle 5}` reaches the `Circle` arm as `-shape 5`.
std::string emit_dispatcher(const ast::OverloadInfo& set) {
  const std::string flag = "-" + set.arg_name;
  std::string out = fmt::format("proc {} {{args}} {{\n", internal::tcl_word(set.name));
  out += "  set __trov_disp \"\"\n";
  out += "  foreach {__trov_k __trov_v} $args {\n";
  // Doubled braces are fmt escapes for one literal brace; lines appended without `fmt::format`
  // carry single ones.
  out += fmt::format("    if {{$__trov_k eq \"{}\"}} {{\n", flag);
  out += "      set __trov_disp $__trov_v\n";
  out += "      break\n";
  out += "    }\n";
  out += "  }\n";
  out += "  switch -- [lindex $__trov_disp 0] {\n";
  for (const ast::OverloadVariant& arm : set.variants) {
    out += fmt::format("    {} {{\n", arm.variant);
    out += "      set __trov_new [list]\n";
    out += "      foreach {__trov_k __trov_v} $args {\n";
    out += fmt::format("        if {{$__trov_k eq \"{}\"}} {{\n", flag);
    out += "          lappend __trov_new $__trov_k [lindex $__trov_v 1]\n";
    out += "        } else {\n";
    out += "          lappend __trov_new $__trov_k $__trov_v\n";
    out += "        }\n";
    out += "      }\n";
    // `{{*}}` comes out as Tcl's `{*}`, which spreads the rebuilt list into separate arguments.
    out += fmt::format("      return [{} {{*}}$__trov_new]\n", internal::tcl_word(arm.arm_name));
    out += "    }\n";
  }
  out += fmt::format("    default {{ error \"{}: unknown variant '[lindex $__trov_disp 0]'\" }}\n",
                     internal::tcl_quoted_text(set.name));
  out += "  }\n";
  out += "}\n";
  return out;
}

}  // namespace trov_corla::overload
