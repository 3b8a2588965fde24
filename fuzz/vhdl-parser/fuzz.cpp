// File: fuzz/vhdl-parser/fuzz.cpp
// libFuzzer target for the VHDL parser: any bytes must parse (with diagnostics) without a crash,
// a hang or unbounded recursion, for both standards; the printer must handle whatever tree comes
// out, and the symbol walk over it must too. The text-level entity scan runs on the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/vhdl/parser.hpp"
#include "platform/vhdl/printer.hpp"
#include "trov-core/file_cache.hpp"
#include "trov-core/mapping.hpp"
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
  // The text-level entity scan takes any bytes too (ill-formed UTF-8 included).
  (void)trov_core::parse_entities(text);
  return 0;
}
