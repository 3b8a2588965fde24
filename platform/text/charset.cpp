// File: platform/text/charset.cpp
// Conversion through ICU's converters: the bytes to UTF-16, then to UTF-8.
#include "platform/text/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

#include "platform/text/unicode.hpp"

namespace platform::text {
namespace {

// Picks the charset name out of a Content-Type value and decodes bytes in a named charset to
// UTF-8. Decoding takes the encoding from a leading Unicode signature, else from the given name,
// and goes through UTF-16 with an ICU converter. When no converter opens or a conversion fails,
// the bytes are read as UTF-8 with replacements instead. The converter sits in a unique_ptr that
// closes it on every return.
struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// A name ICU cannot open gives null, which decode_charset takes as the sign to fall back to UTF-8.
Converter open_converter(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(name.c_str(), &status));
  if (U_FAILURE(status)) return nullptr;
  // Malformed input becomes U+FFFD rather than the converter's own substitute (often 0x1A).
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr,
                      &status);
  static const UChar replacement[] = {0xFFFD};
  status = U_ZERO_ERROR;
  ucnv_setSubstString(converter.get(), replacement, 1, &status);
  return converter;
}

}  // namespace

std::string charset_of(std::string_view content_type) {
  std::string lower(content_type);
  // Only ASCII letters change, byte for byte, so an offset found in the copy also fits
  // content_type, from which the value is taken with its case kept.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string_view value = content_type.substr(at + 8);
  // Without a following parameter find gives npos and the whole rest stays. From "utf-16le"; x=y
  // the part before the semicolon remains, and its quotes go below.
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

std::string decode_charset(std::string_view bytes, std::string_view charset) {
  std::string name(charset);
  UErrorCode status = U_ZERO_ERROR;
  int32_t signature = 0;
  const char* detected = ucnv_detectUnicodeSignature(
      bytes.data(), static_cast<int32_t>(bytes.size()), &signature, &status);
  if (U_SUCCESS(status) && detected != nullptr) {
    // The signature overrides the caller's name and is cut off so that it does not turn up in the
    // text: FF FE 68 00 69 00 loses two bytes and the rest reads as "hi" in UTF-16LE.
    name = detected;
    bytes.remove_prefix(static_cast<std::size_t>(signature));
  }
  Converter converter = name.empty() ? nullptr : open_converter(name);
  if (!converter) return to_utf8_lossy(bytes);

  std::vector<UChar> wide(bytes.size() * 2 + 2);
  status = U_ZERO_ERROR;
  int32_t length = ucnv_toUChars(converter.get(), wide.data(), static_cast<int32_t>(wide.size()),
                                 bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU still returns the full length, so the second call fits, with one unit more
    // for the terminator.
    wide.resize(static_cast<std::size_t>(length) + 1);
    status = U_ZERO_ERROR;
    length = ucnv_toUChars(converter.get(), wide.data(), static_cast<int32_t>(wide.size()),
                           bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  }
  if (U_FAILURE(status)) return to_utf8_lossy(bytes);
  // A UTF-16 unit needs at most three UTF-8 bytes, as a surrogate pair makes four out of two
  // units; the extra byte is for the terminator.
  std::string out(static_cast<std::size_t>(length) * 3 + 1, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, wide.data(), length,
                     0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return to_utf8_lossy(bytes);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace platform::text
