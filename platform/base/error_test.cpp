/*
 * Checks how an error and its causes become one line of text, and how a cause is held, copied and
 * asked for its type. An error here is a type with `message()` and `cause()`; `report` starts at
 * the outermost one and joins the texts with ": " down to the innermost cause.
 */
#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

namespace {

using platform::Cause;
using platform::IoError;
using platform::report;
using platform::SimpleError;

// Shares no base class with the library's errors: having `message()` and `cause()` is enough for
// `report`, and for being held in a `Cause` itself, as the "three deep" case does.
struct OuterError {
  std::string what;
  std::optional<Cause> inner;
  std::string message() const { return "doing " + what; }
  // Points into this object's own optional, so it is valid only while the error lives; null ends
  // the chain.
  const Cause* cause() const { return inner ? &*inner : nullptr; }
};

std::error_code enoent() { return {ENOENT, std::generic_category()}; }

TEST(ErrorChain, ReportWalksEveryLink) {
  struct Case {
    const char* name;
    OuterError error;
    std::string expected;
  };
  const Case cases[] = {
      {"no cause", {"nothing", std::nullopt}, "doing nothing"},
      {"system error",
       {"a read", Cause(enoent())},
       "doing a read: No such file or directory (os error 2)"},
      {"io error",
       {"a commit", Cause(IoError("writing", "/t/a", enoent()))},
       "doing a commit: writing /t/a: No such file or directory (os error 2)"},
      {"three deep",
       {"a sync", Cause(OuterError{"a commit", Cause(IoError("creating", "/t", enoent()))})},
       "doing a sync: doing a commit: creating /t: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(report(c.error), c.expected) << c.name;
  }
}

TEST(ErrorChain, SystemErrorsOfOtherCategoriesShowTheirMessageAlone) {
  EXPECT_EQ(platform::system_error_text(std::make_error_code(std::errc::permission_denied)),
            "Permission denied (os error 13)");
  // An error outside the system's categories has no errno, so no "(os error N)" may follow. The
  // expected text is asked of the library because its wording differs between implementations.
  EXPECT_EQ(platform::system_error_text(std::make_error_code(std::future_errc::no_state)),
            std::make_error_code(std::future_errc::no_state).message());
}

TEST(ErrorChain, CausesKeepTheirTypeAndShareOnCopy) {
  Cause cause(IoError("removing", "/t/x", enoent()));
  Cause copy = cause;
  ASSERT_NE(copy.get_if<IoError>(), nullptr);
  // Equal addresses show that both causes hold one shared error, not two equal ones.
  EXPECT_EQ(copy.get_if<IoError>(), cause.get_if<IoError>());
  EXPECT_EQ(copy.get_if<IoError>()->code(), enoent());
  // The lookup goes by the held type alone: the code inside the IoError is not found.
  EXPECT_EQ(copy.get_if<std::error_code>(), nullptr);
  EXPECT_EQ(*Cause(enoent()).get_if<std::error_code>(), enoent());
}

TEST(ErrorChain, SimpleErrorCarriesAnOptionalCause) {
  EXPECT_EQ(report(SimpleError("cannot start")), "cannot start");
  EXPECT_EQ(report(SimpleError("cannot start", IoError("opening", "/x", enoent()))),
            "cannot start: opening /x: No such file or directory (os error 2)");
}

}  // namespace
