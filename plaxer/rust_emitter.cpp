// File: plaxer/rust_emitter.cpp
#include "plaxer/rust_emitter.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string_view>

#include "platform/text/rust_debug.hpp"

namespace plaxer::rust {
namespace {

bool is_ident_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return first ? alpha : alpha || (c >= '0' && c <= '9');
}

// The message a Rust parser gives for `name` where an identifier must stand, if any. VHDL names
// are ASCII (basic identifiers) or carry backslashes (extended ones), so ASCII rules suffice.
std::optional<std::string> name_problem(const std::string& name) {
  if (platform::text::is_rust_keyword(name)) {
    return fmt::format("expected identifier, found keyword `{}`", name);
  }
  bool valid = !name.empty() && name != "_";
  for (std::size_t i = 0; valid && i < name.size(); ++i) valid = is_ident_char(name[i], i == 0);
  if (!valid) return fmt::format("`{}` is not a valid identifier", name);
  return std::nullopt;
}

// A struct literal stays on one line only while it is this short.
constexpr std::size_t kShortStructLiteral = 34;

}  // namespace

bool is_identifier(const std::string& name) { return !name_problem(name).has_value(); }

std::expected<std::string, std::string> render_file(const std::vector<Const>& constants,
                                                    const std::vector<Struct>& structs) {
  for (const Const& c : constants) {
    if (auto problem = name_problem(c.name)) return std::unexpected(*problem);
  }
  for (const Struct& s : structs) {
    if (auto problem = name_problem(s.name)) return std::unexpected(*problem);
    for (const Field& f : s.fields) {
      if (auto problem = name_problem(f.name)) return std::unexpected(*problem);
    }
  }

  std::string out =
      "use bitfield_derive::BitStructSerial;\n"
      "use bitfield_struct::{BitStructSerial, BitfieldError};\n"
      "use bitset::BitSet;\n";
  for (const Const& c : constants) {
    out += fmt::format("pub const {}: usize = {}usize;\n", c.name, c.value);
  }
  for (const Struct& s : structs) {
    out += "#[derive(Debug, Clone, Default, BitStructSerial)]\n";
    if (s.fields.empty()) {
      out += fmt::format("pub struct {} {{}}\n", s.name);
    } else {
      out += fmt::format("pub struct {} {{\n", s.name);
      for (const Field& f : s.fields) out += fmt::format("    pub {}: {},\n", f.name, f.type);
      out += "}\n";
    }
    out += fmt::format("impl {} {{\n    pub fn new() -> Self {{\n", s.name);
    std::string one_line = s.name + " {";
    for (std::size_t i = 0; i < s.fields.size(); ++i) {
      one_line += fmt::format("{} {}: {}", i == 0 ? "" : ",", s.fields[i].name, s.fields[i].init);
    }
    one_line += s.fields.empty() ? "}" : " }";
    if (one_line.size() <= kShortStructLiteral) {
      out += "        " + one_line + "\n";
    } else {
      out += fmt::format("        {} {{\n", s.name);
      for (const Field& f : s.fields) out += fmt::format("            {}: {},\n", f.name, f.init);
      out += "        }\n";
    }
    out += "    }\n}\n";
  }
  return out;
}

}  // namespace plaxer::rust
