#include "trov-core/internal/patterns.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <optional>

namespace trov_core::internal {
namespace {

constexpr std::array<const char*, 1> kSources = {
    R"((?i)\bentity\s+(\w+)\s+is\b)",
};

struct Compiled {
  pcre2_code* code = nullptr;
  std::optional<RegexError> error;
};

// The compiled patterns live for the whole process; compiling them once keeps every file's scan
// to the matching itself.
const std::array<Compiled, kSources.size()>& compiled() {
  static const std::array<Compiled, kSources.size()> patterns = [] {
    std::array<Compiled, kSources.size()> out;
    for (std::size_t i = 0; i < kSources.size(); ++i) {
      int error_code = 0;
      PCRE2_SIZE offset = 0;
      pcre2_code* code =
          pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kSources[i]), PCRE2_ZERO_TERMINATED,
                        PCRE2_UTF | PCRE2_UCP, &error_code, &offset, nullptr);
      if (code == nullptr) {
        out[i].error = regex_compile_error(error_code, offset);
        continue;
      }
      // Without JIT support the interpreter runs the same pattern; nothing to report.
      pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
      out[i].code = code;
    }
    return out;
  }();
  return patterns;
}

}  // namespace

std::expected<std::vector<std::string>, TrovError> capture_all(Pattern pattern,
                                                               std::string_view text) {
  const Compiled& c = compiled()[static_cast<std::size_t>(pattern)];
  if (c.code == nullptr) return std::unexpected(TrovError(*c.error));
  std::vector<std::string> out;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(c.code, nullptr);
  if (md == nullptr) return out;
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  PCRE2_SIZE start = 0;
  while (start <= text.size()) {
    // The text was checked for valid UTF-8 by the caller; checking it again on every call would
    // make the scan quadratic.
    int rc = pcre2_match(c.code, subject, text.size(), start, PCRE2_NO_UTF_CHECK, md, nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    if (rc >= 2 && ov[2] != PCRE2_UNSET) out.emplace_back(text.substr(ov[2], ov[3] - ov[2]));
    if (ov[1] > start) {
      start = ov[1];
    } else {
      // An empty match cannot happen with these patterns; step one character to be safe.
      ++start;
      while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
        ++start;
      }
    }
  }
  pcre2_match_data_free(md);
  return out;
}

}  // namespace trov_core::internal
