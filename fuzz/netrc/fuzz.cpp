// Fuzzes the netrc reader. Whatever it refuses, its error must be one of its fixed problems with a
// line number, so that no word of the input (which may be a secret) can reach a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "platform/fs/netrc.hpp"

namespace {

std::set<std::string> fixed_problems() {
  std::set<std::string> out = {"a quoted word is not closed", "a word that is not a netrc keyword"};
  for (const char* k : {"machine", "login", "password", "account", "macdef"})
    out.insert(std::string("\"") + k + "\" is not followed by a value");
  for (const char* k : {"login", "password", "account"})
    out.insert(std::string("\"") + k + "\" comes before any machine entry");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string> problems = fixed_problems();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto netrc = platform::fs::parse_netrc(text);
  if (netrc) return 0;
  if (!problems.contains(netrc.error().problem)) std::abort();
  if (netrc.error().line == 0 || netrc.error().line > size + 1) std::abort();
  return 0;
}
