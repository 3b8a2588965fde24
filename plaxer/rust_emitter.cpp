// File: plaxer/rust_emitter.cpp
#include "plaxer/rust_emitter.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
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

  // Appended piece by piece: a package of a thousand records makes tens of thousands of lines,
  // and formatting each one through a format string costs more than the rest of the rendering.
  std::string out =
      "use bitfield_derive::BitStructSerial;\n"
      "use bitfield_struct::{BitStructSerial, BitfieldError};\n"
      "use bitset::BitSet;\n";
  auto append = [&out](std::initializer_list<std::string_view> pieces) {
    for (std::string_view piece : pieces) out.append(piece);
  };
  for (const Const& c : constants) {
    append({"pub const ", c.name, ": usize = ", std::to_string(c.value), "usize;\n"});
  }
  for (const Struct& s : structs) {
    out += "#[derive(Debug, Clone, Default, BitStructSerial)]\n";
    if (s.fields.empty()) {
      append({"pub struct ", s.name, " {}\n"});
    } else {
      append({"pub struct ", s.name, " {\n"});
      for (const Field& f : s.fields) append({"    pub ", f.name, ": ", f.type, ",\n"});
      out += "}\n";
    }
    append({"impl ", s.name, " {\n    pub fn new() -> Self {\n"});
    // The literal on one line, "Name { a: x, b: y }", is only measured: it is written out only
    // when it is short enough.
    std::size_t one_line = s.name.size() + 2 + (s.fields.empty() ? 1 : 2);
    for (std::size_t i = 0; i < s.fields.size(); ++i) {
      one_line += (i == 0 ? 1 : 2) + s.fields[i].name.size() + 2 + s.fields[i].init.size();
    }
    if (one_line <= kShortStructLiteral) {
      append({"        ", s.name, " {"});
      for (std::size_t i = 0; i < s.fields.size(); ++i) {
        append({i == 0 ? " " : ", ", s.fields[i].name, ": ", s.fields[i].init});
      }
      out += s.fields.empty() ? "}\n" : " }\n";
    } else {
      append({"        ", s.name, " {\n"});
      for (const Field& f : s.fields) append({"            ", f.name, ": ", f.init, ",\n"});
      out += "        }\n";
    }
    out += "    }\n}\n";
  }
  return out;
}

}  // namespace plaxer::rust
