#include "trov-core/internal/patterns.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>

namespace trov_core::internal {
namespace {

constexpr std::array<const char*, 5> kSources = {
    R"((?i)\bentity\s+(\w+)\s+is\b)", R"((?i)\bpackage\s+(\w+)\s+is\b)",
    R"((?i)use\s+work\.(\w+))",       R"((?i)\w+\s*:\s*entity\s+work\.(\w+))",
    R"((?i)component\s+(\w+))",
};

// Text a pattern scans before it is compiled to machine code. JIT compiling one of these patterns
// costs about as much as interpreting it over a few dozen kilobytes, so a short run (one testbench:
// a hundred small files) never pays for it, and a run over a large tree soon does.
constexpr std::size_t kJitAfterBytes = 64 * 1024;

struct Compiled {
  pcre2_code* code = nullptr;  // interpreted
  std::optional<RegexError> error;
  // A second compilation of the same pattern, JIT compiled once `scanned` passes kJitAfterBytes.
  // It is published whole through the atomic pointer: a code object is never changed while
  // another thread may match with it.
  std::atomic<pcre2_code*> jit{nullptr};
  std::atomic<std::size_t> scanned{0};
  std::once_flag jit_once;
};

pcre2_code* compile(const char* source, int& error_code, PCRE2_SIZE& offset) {
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED,
                       PCRE2_UTF | PCRE2_UCP, &error_code, &offset, nullptr);
}

// The compiled patterns live for the whole process; compiling them once keeps every file's scan
// to the matching itself.
std::array<Compiled, 5>& compiled() {
  static std::array<Compiled, 5> patterns;
  static const bool ready = [] {
    for (std::size_t i = 0; i < kSources.size(); ++i) {
      int error_code = 0;
      PCRE2_SIZE offset = 0;
      patterns[i].code = compile(kSources[i], error_code, offset);
      if (patterns[i].code == nullptr) patterns[i].error = regex_compile_error(error_code, offset);
    }
    return true;
  }();
  (void)ready;
  return patterns;
}

// The code to match `text` with: the JIT compiled one once the pattern has scanned enough.
const pcre2_code* code_for(Compiled& c, std::size_t index, std::string_view text) {
  if (pcre2_code* jit = c.jit.load(std::memory_order_acquire)) return jit;
  if (c.scanned.fetch_add(text.size(), std::memory_order_relaxed) + text.size() < kJitAfterBytes) {
    return c.code;
  }
  std::call_once(c.jit_once, [&c, index] {
    int error_code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = compile(kSources[index], error_code, offset);
    if (code == nullptr) return;  // compiled once already; the interpreted code stays
    // Without JIT support the interpreter runs this copy too; nothing to report.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    c.jit.store(code, std::memory_order_release);
  });
  pcre2_code* jit = c.jit.load(std::memory_order_acquire);
  return jit != nullptr ? jit : c.code;
}

}  // namespace

std::expected<std::vector<std::string>, TrovError> capture_all(Pattern pattern,
                                                               std::string_view text) {
  const auto index = static_cast<std::size_t>(pattern);
  Compiled& c = compiled()[index];
  if (c.code == nullptr) return std::unexpected(TrovError(*c.error));
  const pcre2_code* code = code_for(c, index, text);
  std::vector<std::string> out;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  if (md == nullptr) return out;
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  PCRE2_SIZE start = 0;
  while (start <= text.size()) {
    // The text was checked for valid UTF-8 by the caller; checking it again on every call would
    // make the scan quadratic.
    int rc = pcre2_match(code, subject, text.size(), start, PCRE2_NO_UTF_CHECK, md, nullptr);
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
