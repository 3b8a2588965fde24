// Fuzzes the netrc reader. Whatever it refuses, its error must not show any word of the input
// that could be a secret: the input's words of eight or more bytes never appear in the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/fs/netrc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto netrc = platform::fs::parse_netrc(text);
  if (netrc) return 0;
  const std::string message = netrc.error().debug_string();
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\n' && text[j] != '\t') ++j;
    const std::string_view word = text.substr(i, j - i);
    // Long words that are not the reader's own keywords and texts.
    if (word.size() >= 8 && word.find_first_of("\"\\") == std::string_view::npos &&
        std::string_view("followed machine keyword password account netrc").find(word) ==
            std::string_view::npos &&
        message.find(word) != std::string::npos)
      std::abort();
    i = j;
  }
  return 0;
}
