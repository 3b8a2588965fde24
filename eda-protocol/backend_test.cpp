// Tests of the backend error's display and debug texts.
#include "eda-protocol/backend.hpp"

#include <gtest/gtest.h>

#include <system_error>

namespace trov_eda {
namespace {

TEST(BackendError, DisplaysEachVariant) {
  EXPECT_EQ(BackendError::worker("boom").display(), "worker process error: boom");
  auto io = BackendError::io(std::make_error_code(std::errc::connection_reset));
  // The ending is the system's wording for ECONNRESET, which is 104 on Linux, so this expectation
  // is tied to that platform.
  EXPECT_EQ(io.display(), "wire I/O error: Connection reset by peer (os error 104)");
  ASSERT_NE(io.cause(), nullptr);
  EXPECT_EQ(BackendError::protocol(protocol::JsonError("bad")).display(),
            "wire protocol error: bad");
  // With `code` set and `info` absent, one debug text covers both the Some and the None form,
  // while the display shows the message alone.
  BackendError tcl(BackendError::Tcl{"oops", "CODE", std::nullopt, "out"});
  EXPECT_EQ(tcl.display(), "TCL error: oops");
  EXPECT_EQ(tcl.cause(), nullptr);
  EXPECT_EQ(tcl.debug(),
            "Tcl { message: \"oops\", code: Some(\"CODE\"), info: None, stdout: \"out\" }");
  EXPECT_EQ(BackendError(BackendError::Other{"as is"}).display(), "as is");
}

}  // namespace
}  // namespace trov_eda
