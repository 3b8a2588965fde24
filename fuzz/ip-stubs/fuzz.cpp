// Fuzzes the extraction of a black-box stub from an instantiation template. Stripped text holds no
// comment marker, and a stub, when there is one, names an entity made of identifier characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "trov-lib/ip_stubs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string once = trov_lib::strip_vhdl_line_comments(text);
  if (once.find("--") != std::string::npos) std::abort();
  auto stub = trov_lib::ip_stub_from_template(text);
  if (!stub) return 0;
  const std::string_view marker = "\nentity ";
  const auto at = stub->find(marker);
  if (at == std::string::npos) std::abort();
  const auto end = stub->find(" is\n", at + marker.size());
  if (end == std::string::npos || end == at + marker.size()) std::abort();
  for (std::size_t i = at + marker.size(); i < end; ++i) {
    const char c = (*stub)[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      std::abort();
  }
  return 0;
}
