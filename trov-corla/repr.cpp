// File: trov-corla/repr.cpp
#include "trov-corla/repr.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "trov-corla/internal/tcl_word.hpp"

namespace trov_corla::repr {

namespace {

constexpr std::string_view kKwargs = R"(::trov::kwargs $args {v ""})";

// One primitive namespace: repr and the four conversions, each a one-line procedure.
std::string primitive(std::string_view name, std::string_view repr, std::string_view convert) {
  std::string out = fmt::format("namespace eval {} {{\n", name);
  out += fmt::format("  proc repr {{args}} {{ {}; {} }}\n", kKwargs, repr);
  for (std::string_view proc : {"from", "to", "to_raw", "from_raw"}) {
    out += fmt::format("  proc {} {{args}} {{ {}; return {} }}\n", proc, kKwargs, convert);
  }
  out += "}\n";
  return out;
}

}  // namespace

std::vector<std::string> emit_primitive_prelude() {
  std::vector<std::string> texts;
  texts.push_back(primitive("string", "return $v", "$v"));
  texts.push_back(primitive("int", "return [format %d $v]", "[expr {int($v)}]"));
  texts.push_back(
      primitive("bool", R"(return [expr {$v ? "true" : "false"}])", "[expr {$v ? 1 : 0}]"));
  texts.push_back(primitive("unit", R"(return "")", R"("")"));
  texts.push_back(primitive("list", R"(return [join $v "\n"])", "$v"));
  // A value that is a list of several elements is shown as `key:` and one indented line per
  // element; anything else as `key = value`.
  texts.push_back(primitive(
      "dict",
      R"(set _out [list]; dict for {_k _dv} $v { if {[llength $_dv] > 1} { lappend _out "$_k:"; )"
      R"(foreach _item $_dv { lappend _out "  $_item" } } else { lappend _out "$_k = $_dv" } }; )"
      R"(return [join $_out "\n"])",
      "$v"));
  texts.push_back(
      "proc ::putr {v} { if {[llength $v] > 1} { puts [::list::repr -v $v] } else { puts $v } }\n");
  return texts;
}

std::string mangle(const ast::TypeExpr& type) {
  if (const auto* named = type.get<ast::TypeExpr::Named>()) return named->name;
  if (const auto* qualified = type.get<ast::TypeExpr::Qualified>()) {
    return fmt::format("{}::{}", qualified->enum_name, qualified->variant);
  }
  const auto& generic = std::get<ast::TypeExpr::Generic>(type.node);
  std::string out = generic.name;
  for (const ast::TypeExpr& arg : generic.args) out += "_" + mangle(arg);
  return out;
}

std::string emit_enum_prelude(const ast::EnumDecl& decl) {
  if (!decl.name) return {};
  const auto& variants = decl.variants;
  // The procedures below live in the enum's namespace, next to one constructor per variant, and
  // Tcl looks a command name up in the current namespace before the global one: a variant named
  // `list`, `set` or `return` would otherwise be called in place of the built-in. Every built-in
  // is therefore called by its full name (`::list`, `::set`, ...), `proc` included, since the
  // namespace's own script runs there too.
  std::string out = fmt::format("namespace eval {} {{\n", internal::tcl_word(*decl.name));

  for (const ast::EnumVariant& v : variants) {
    if (v.payload) {
      out += fmt::format("  ::proc {0} {{v}} {{ ::return [::list {0} $v] }}\n", v.name);
    } else {
      out += fmt::format("  ::proc {0} {{}} {{ ::return [::list {0}] }}\n", v.name);
    }
  }
  out += "  ::proc tag {v} { ::return [::lindex $v 0] }\n";
  out += "  ::proc payload {v} { ::return [::lindex $v 1] }\n";

  out += "  ::proc repr {args} {\n";
  out += fmt::format("    {}\n", kKwargs);
  out += "    ::switch -- [::lindex $v 0] {\n";
  for (const ast::EnumVariant& v : variants) {
    if (!v.payload) {
      out += fmt::format("      {0} {{ ::return \"{0}\" }}\n", v.name);
      continue;
    }
    out += fmt::format("      {} {{\n", v.name);
    out += fmt::format("        ::set __trov_inner [{}::repr -v [::lindex $v 1]]\n",
                       mangle(*v.payload));
    out += "        ::if {[::string first \"\\n\" $__trov_inner] >= 0} {\n";
    out += "          ::set __trov_indented [::string map [::list \\n \"\\n  \"] $__trov_inner]\n";
    out += fmt::format("          ::return \"{}(\\n  $__trov_indented\\n)\"\n", v.name);
    out += "        }\n";
    out += fmt::format("        ::return \"{}($__trov_inner)\"\n", v.name);
    out += "      }\n";
  }
  out += "      default { ::return \"<unknown variant>\" }\n";
  out += "    }\n";
  out += "  }\n";

  out += fmt::format("  ::proc from {{args}} {{ {}; ::return $v }}\n", kKwargs);
  out += fmt::format("  ::proc to {{args}} {{ {}; ::return $v }}\n", kKwargs);

  out += "  ::proc to_raw {args} {\n";
  out += fmt::format("    {}\n", kKwargs);
  out += "    ::switch -- [::lindex $v 0] {\n";
  for (const ast::EnumVariant& v : variants) {
    if (v.payload) {
      out += fmt::format("      {} {{ ::return [{}::to_raw -v [::lindex $v 1]] }}\n", v.name,
                         mangle(*v.payload));
    } else {
      out += fmt::format("      {0} {{ ::return \"{0}\" }}\n", v.name);
    }
  }
  out += "      default { ::error \"unknown variant: [::lindex $v 0]\" }\n";
  out += "    }\n";
  out += "  }\n";

  // A raw value carries no variant: it becomes a value of the first one.
  if (variants.empty()) {
    out += fmt::format("  ::proc from_raw {{args}} {{ {}; ::return \"\" }}\n", kKwargs);
  } else {
    const ast::EnumVariant& first = variants.front();
    out += "  ::proc from_raw {args} {\n";
    out += fmt::format("    {}\n", kKwargs);
    if (first.payload) {
      out += fmt::format("    ::return [::list {} [{}::from_raw -v $v]]\n", first.name,
                         mangle(*first.payload));
    } else {
      out += fmt::format("    ::return [::list {}]\n", first.name);
    }
    out += "  }\n";
  }
  out += "}\n";
  return out;
}

}  // namespace trov_corla::repr
