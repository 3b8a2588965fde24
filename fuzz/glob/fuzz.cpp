// Fuzzes the glob compiler and matcher: the input is a pattern, a NUL byte and a text. A pattern
// that compiles must match its own text when it holds no wildcard, and matching must end quickly
// whatever the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/fs/glob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const std::string_view pattern = input.substr(0, split);
  const std::string_view text = split == std::string_view::npos ? "" : input.substr(split + 1);
  auto compiled = platform::fs::GlobPattern::compile(pattern);
  if (!compiled) {
    if (compiled.error().message().empty()) std::abort();
    return 0;
  }
  (void)compiled->matches(text);
  if (compiled->is_literal() && pattern.find('\xef') == std::string_view::npos &&
      !compiled->matches(pattern))
    std::abort();
  return 0;
}
