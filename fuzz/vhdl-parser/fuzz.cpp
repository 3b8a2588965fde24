// File: fuzz/vhdl-parser/fuzz.cpp
// libFuzzer target for the VHDL parser: any bytes must parse (with diagnostics) without a crash,
// a hang or unbounded recursion, for both standards; the printer must handle whatever tree comes
// out, and the symbol walk over it must too. The unit scan runs on the same bytes, and the
// declaring words it is checked against; so does the scan from tokens made first, which a parse
// that lexes as it reads (passing over a table's literals) must match.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vhdl/parser.hpp"
#include "platform/vhdl/printer.hpp"
#include "trov-core/declaring_words.hpp"
#include "trov-core/file_cache.hpp"
#include "trov-core/mapping.hpp"
#include "trov-core/names.hpp"
#include "trov-core/units.hpp"
#include "trov-core/visitor.hpp"

namespace {

void print_all(const platform::vhdl::DesignFile& file) {
  using namespace platform::vhdl;
  for (const DesignUnit& unit : file.units) {
    for (const Declaration& d : unit.declarations) {
      if (const auto* o = std::get_if<ObjectDeclaration>(&d.node)) {
        (void)to_vhdl(o->subtype);
        if (o->initial_value) (void)to_vhdl(*o->initial_value);
      }
    }
  }
}

bool same_reference(const trov_core::UnitName& a, const trov_core::UnitName& b) {
  return a.kind == b.kind && a.name == b.name && a.architecture == b.architecture && a.of == b.of &&
         a.library == b.library && a.uses == b.uses && a.needs_body == b.needs_body;
}

bool same_binding(const trov_core::Binding& a, const trov_core::Binding& b) {
  return a.kind == b.kind && a.library == b.library && a.name == b.name &&
         a.architecture == b.architecture;
}

// Whether two scans read the same units, references, instances and bindings.
bool same_units(const trov_core::FileUnits& a, const trov_core::FileUnits& b) {
  if (a.declared.size() != b.declared.size() || a.references.size() != b.references.size() ||
      a.libraries != b.libraries || a.unread_line != b.unread_line) {
    return false;
  }
  for (std::size_t i = 0; i < a.references.size(); ++i) {
    if (!same_reference(a.references[i], b.references[i])) return false;
  }
  for (std::size_t i = 0; i < a.declared.size(); ++i) {
    const trov_core::DeclaredUnit& x = a.declared[i];
    const trov_core::DeclaredUnit& y = b.declared[i];
    if (!same_reference(x, y) || x.components != y.components || x.all_visible != y.all_visible ||
        x.instances.size() != y.instances.size() || x.blocks.size() != y.blocks.size()) {
      return false;
    }
    for (std::size_t j = 0; j < x.instances.size(); ++j) {
      const trov_core::Instance& m = x.instances[j];
      const trov_core::Instance& n = y.instances[j];
      if (m.label != n.label || m.component != n.component || m.maybe_call != n.maybe_call ||
          m.declared_here != n.declared_here || !same_binding(m.binding, n.binding)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto standard : {platform::vhdl::Standard::Vhdl2008, platform::vhdl::Standard::Vhdl2019}) {
    std::vector<platform::vhdl::Diagnostic> diagnostics;
    platform::vhdl::DesignFile file =
        platform::vhdl::parse_design_file(text, standard, diagnostics);
    print_all(file);
    trov_core::mapping::TrovSymbolFinder finder("serialize_rust");
    trov_core::visitor::walk_design_file(finder, file);
    platform::vhdl::DesignFile copy = file;  // deep copies must survive whatever was parsed
    (void)copy;
  }
  std::vector<platform::vhdl::Diagnostic> diagnostics;
  (void)platform::vhdl::parse_expression_text(text, platform::vhdl::Standard::Vhdl2008,
                                              diagnostics);
  // The unit scan takes any bytes too (ill-formed UTF-8 read as ISO 8859-1, as files are), and
  // the declaring words hold every name it finds a unit declared under: a file is read for its
  // units only where they hold the name looked for.
  (void)trov_core::parse_entities(text);
  const trov_core::FileUnits units =
      trov_core::scan_units(trov_core::source_text(std::string(text)));
  const std::string utf8 = trov_core::source_text(std::string(text));
  std::vector<platform::vhdl::Diagnostic> ignored;
  const trov_core::FileUnits from_tokens = trov_core::scan_units(
      utf8, platform::vhdl::tokenize(utf8, platform::vhdl::Standard::Vhdl2008, ignored));
  if (!same_units(units, from_tokens)) __builtin_trap();
  std::vector<std::string> words;
  (void)trov_core::declaring_words_scanner().scan(text, words);
  for (const trov_core::DeclaredUnit& unit : units.declared) {
    for (const std::string* name : {&unit.name, &unit.of}) {
      if (name->empty()) continue;
      if (std::find(words.begin(), words.end(), trov_core::name_key(*name)) == words.end()) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
