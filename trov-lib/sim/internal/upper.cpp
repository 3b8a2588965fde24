// File: trov-lib/sim/internal/upper.cpp
#include "trov-lib/sim/internal/upper.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/text/unicode.hpp"

namespace trov_lib::sim::internal {

namespace {

// Text made of ASCII bytes alone is mapped in place without ICU. The result is the same, since the
// root locale maps those 26 letters one to one.
std::string map_case(std::string_view text, bool upper) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    out.assign(text);
    const char from = upper ? 'a' : 'A';
    const char to = upper ? 'A' : 'a';
    // Shifts a letter by the distance between the two alphabets: 'q' - 'a' + 'A' is 'Q'. Digits,
    // signs and letters already in the wanted case stay as they are.
    for (char& c : out)
      if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
    return out;
  }
  // Mapping works on the whole string and not per character, as the result can differ in length
  // from the input.
  auto unicode = icu::UnicodeString::fromUTF8(platform::text::to_utf8_lossy(text));
  // The root locale: the same mappings whatever the process's locale is.
  if (upper) {
    unicode.toUpper(icu::Locale::getRoot());
  } else {
    unicode.toLower(icu::Locale::getRoot());
  }
  unicode.toUTF8String(out);
  return out;
}

}  // namespace

std::string to_upper(std::string_view text) { return map_case(text, true); }

std::string to_lower(std::string_view text) { return map_case(text, false); }

}  // namespace trov_lib::sim::internal
