/*
 * Pins down the exact texts and conversions of the library layers' error type. A table of errors
 * is checked through message(), fmt and cause(); further tests check which variant a foreign error
 * turns into, the text a real PCRE2 compile failure yields, and the quoted debug form. The static
 * assertions check at compile time that the wrapped error types fit the common shape too. The
 * texts are compared whole, so a change of wording in an error must be made here as well.
 */
#include "trov-core/error.hpp"

#include <gtest/gtest.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cerrno>
#include <vector>

namespace trov_core {
namespace {

// Every error of the library layers takes part in the common error shape, so report() renders it.
static_assert(platform::ChainedError<TrovError>);
static_assert(platform::ChainedError<TrovError::Config>);
static_assert(platform::ChainedError<RegexError>);
static_assert(platform::ChainedError<plaxer::vhdl_printer::PrinterError>);

using Printer = plaxer::vhdl_printer::PrinterError;

TEST(TrovError, DisplayTexts) {
  struct Case {
    // Built by implicit conversion, so the table can list variants and the facilities' own errors
    // side by side, and each row also exercises a converting constructor.
    TrovError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {TrovError::Config{"x"}, "Configuration error: x"},
      {TrovError::Dependency{"x"}, "Dependency error: x"},
      {TrovError::Git{"x"}, "Git operation failed: x"},
      {TrovError::FileSystem{"x"}, "File system error: x"},
      {TrovError::Testbench{"two\nlines"}, "Testbench error: two\nlines"},
      {TrovError::NvcSimulation{"nvc -r tb"}, "NVC simulation failed\ncommand:\nnvc -r tb\n"},
      {TrovError::NvcElab{"nvc -e tb"}, "NVC elaboration failed\ncommand:\nnvc -e tb\n"},
      {TrovError::NvcAnalysis{"dep_a", "nvc --std=2019 -a a b.vhd"},
       "NVC analysis failed for library 'dep_a'\ncommand:\nnvc --std=2019 -a a b.vhd\n"},
      {TrovError::CodeGen{"x"}, "Code generation failed: x"},
      {TrovError::Simulation{"x"}, "Simulation error: x"},
      {std::make_error_code(std::errc::no_such_file_or_directory),
       "IO error: No such file or directory (os error 2)"},
      {platform::toml::WriteError{"bad path"}, "Serialization error: bad path"},
      {platform::toml::ReadError{"missing field `name`"},
       "Deserialization error: missing field `name`"},
      {RegexError{0, 0, "oops"}, "Regex error: oops"},
      {Printer{Printer::UnhandledOperator{"??"}}, "Code generation failed: unhanlded operator ??"},
      {Printer{Printer::UnhandledName{"a.b"}}, "Code generation failed: unhandled name a.b"},
      {Printer{Printer::UnhandledConditional{"c"}},
       "Code generation failed: unhandled conditional c"},
      {Printer{Printer::UnhandledExpression{"e"}},
       "Code generation failed: unhandled expression e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    // Goes through the fmt formatter specialised in the header, which must give the same text as
    // message().
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(c.error.cause(), nullptr);
  }
}

TEST(TrovError, ConversionsPickTheirVariant) {
  EXPECT_TRUE(TrovError(std::error_code(EACCES, std::system_category())).is<TrovError::Io>());
  // Only the code of a filesystem error is kept; its own text, here "x", is dropped by the
  // conversion.
  std::filesystem::filesystem_error fe("x", std::make_error_code(std::errc::is_a_directory));
  TrovError from_fs(fe);
  ASSERT_TRUE(from_fs.is<TrovError::Io>());
  EXPECT_EQ(from_fs.get_if<TrovError::Io>()->error, std::errc::is_a_directory);
  EXPECT_TRUE(TrovError(platform::toml::ReadError{"r"}).is<TrovError::Deserialization>());
  EXPECT_TRUE(TrovError(platform::toml::WriteError{"w"}).is<TrovError::Serialization>());
  // The variant's message() has no "Code generation failed: " prefix; that is added only by the
  // message() of the TrovError around it.
  EXPECT_EQ(TrovError(Printer{Printer::UnhandledName{"n"}}).get_if<TrovError::CodeGen>()->message(),
            "unhandled name n");
}

TEST(TrovError, RegexCompileErrorCarriesEngineText) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  // The pattern "a(" ends with its group still open, so PCRE2 stops at its end, offset 2, and
  // returns null, which leaves no compiled pattern to free.
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("a("), PCRE2_ZERO_TERMINATED, 0,
                                 &code, &offset, nullptr);
  ASSERT_EQ(re, nullptr);
  TrovError e = regex_compile_error(code, offset);
  EXPECT_EQ(e.message(), "Regex error: missing closing parenthesis at offset 2");
}

TEST(TrovError, DebugForm) {
  // A quote inside the message must come out escaped with a backslash, or the field's end would be
  // ambiguous.
  EXPECT_EQ(TrovError(TrovError::Config{"a\"b"}).debug_string(), R"(Config { message: "a\"b" })");
  EXPECT_EQ(TrovError(TrovError::NvcAnalysis{"l", "c"}).debug_string(),
            R"(NvcAnalysis { library: "l", command: "c" })");
}

}  // namespace
}  // namespace trov_core
