// File: trov-agent/error_test.cpp
#include "trov-agent/error.hpp"

#include <gtest/gtest.h>

namespace trov_agent::error {
namespace {

using trov_sync::store::StoreError;
using trov_sync::tree::ApplyError;

// Pins the status, client text and logged text that each mapping function gives for sample errors.
// Tables pair an error with the answer wanted, and expect_answer compares the two field by field.
// The 4xx rows show the client the error's own text, while the 500 rows show a fixed phrase and
// keep the detail for the log. This digest is 64 characters long and serves wherever a row needs a
// well formed one.
const std::string digest(64, 'a');

// The answer a row wants: `external` is what the client reads and `internal` what is logged.
// `has_code` is true in the 500 rows, where the error code must be "Internal", and false in the
// 4xx rows.
struct Expected {
  unsigned status;
  std::string external;
  std::string internal;
  bool has_code;
};

// Uses non-fatal checks, so one bad row reports all its differences and the rows after it still
// run; the wanted internal text labels the failure.
void expect_answer(const platform::http::HttpError& answer, const Expected& want) {
  EXPECT_EQ(answer.status, want.status) << want.internal;
  EXPECT_EQ(answer.external_message, want.external);
  EXPECT_EQ(answer.internal_message, want.internal);
  EXPECT_EQ(answer.error_code.has_value(), want.has_code) << want.internal;
  if (want.has_code) {
    EXPECT_EQ(*answer.error_code, "Internal");
  }
}

const std::string internal_text = "Internal Server Error";
// The cause attached to the I/O errors. No wanted text mentions it, which shows that an answer
// carries the error's own message without its causes.
const auto enoent = std::make_error_code(std::errc::no_such_file_or_directory);

// The scan row has a cause that names /srv/tree/a, yet the wanted text stops at the tree's root.
// The last two rows wrap store errors and come out differently, Read as 500 and MalformedDigest as
// 400, so the wrapper's kind alone does not decide the status.
TEST(ErrorMapping, TreeErrors) {
  struct Row {
    ApplyError error;
    Expected want;
  };
  const Row rows[] = {
      {ApplyError::unsafe_path("a/../b"),
       {400, "'a/../b' is not a path a manifest may name",
        "'a/../b' is not a path a manifest may name", false}},
      {ApplyError::missing_content("src/x.vhd", trov_sync::Digest(digest)),
       {409, "no content for " + digest + ", wanted at src/x.vhd",
        "no content for " + digest + ", wanted at src/x.vhd", false}},
      {ApplyError::scan_failed("/srv/tree",
                               trov_sync::scan::ScanError::read_failed("/srv/tree/a", enoent)),
       {500, internal_text, "scanning the tree at /srv/tree", true}},
      {ApplyError::io(ApplyError::Kind::CreateDir, "/srv/tree/d", enoent),
       {500, internal_text, "creating /srv/tree/d", true}},
      {ApplyError::io(ApplyError::Kind::Write, "/srv/tree/f", enoent),
       {500, internal_text, "writing /srv/tree/f", true}},
      {ApplyError::io(ApplyError::Kind::Remove, "/srv/tree/g", enoent),
       {500, internal_text, "removing /srv/tree/g", true}},
      // A store error inside a tree error answers exactly as the store error would.
      {ApplyError::store_failed(StoreError{StoreError::Kind::Read, "/store/aa/x", enoent}),
       {500, internal_text, "reading /store/aa/x", true}},
      {ApplyError::store_failed(StoreError{StoreError::Kind::MalformedDigest, "xyz"}),
       {400, "'xyz' is not a well formed digest", "'xyz' is not a well formed digest", false}},
  };
  for (const Row& row : rows) expect_answer(apply_error(row.error), row.want);
}

// The two digest kinds are the client's fault and answer 400 with the digest quoted; the four disk
// kinds answer 500 with the path only in the internal text.
TEST(ErrorMapping, StoreErrors) {
  struct Row {
    StoreError error;
    Expected want;
  };
  const Row rows[] = {
      {{StoreError::Kind::MalformedDigest, "XYZ"},
       {400, "'XYZ' is not a well formed digest", "'XYZ' is not a well formed digest", false}},
      {{StoreError::Kind::DigestMismatch, digest},
       {400, "content for " + digest + " does not match its digest",
        "content for " + digest + " does not match its digest", false}},
      {{StoreError::Kind::CreateDir, "/store/aa", enoent},
       {500, internal_text, "creating /store/aa", true}},
      {{StoreError::Kind::Write, "/store/aa/b", enoent},
       {500, internal_text, "writing /store/aa/b", true}},
      {{StoreError::Kind::Read, "/store/aa/b", enoent},
       {500, internal_text, "reading /store/aa/b", true}},
      {{StoreError::Kind::Empty, "/store", enoent}, {500, internal_text, "emptying /store", true}},
  };
  for (const Row& row : rows) expect_answer(store_error(row.error), row.want);
}

TEST(ErrorMapping, CredentialsFileErrors) {
  using netrc::NetrcError;
  expect_answer(netrc_error(NetrcError{NetrcError::Kind::CreateDir, "/home/u", enoent}),
                {500, internal_text, "creating /home/u", true});
  expect_answer(netrc_error(NetrcError{NetrcError::Kind::Write, "/home/u/.netrc", enoent}),
                {500, internal_text, "writing /home/u/.netrc", true});
  expect_answer(netrc_error(NetrcError{NetrcError::Kind::Owner, "/home/u", enoent}),
                {500, internal_text, "reading the owner of /home/u", true});
  const std::string refused =
      "the credentials' token holds white space or a control character, which a .netrc cannot "
      "carry";
  // The error is built with the name of the offending field, "token", not with its value, so the
  // text returned to the client and logged does not repeat the secret.
  expect_answer(netrc_error(NetrcError{NetrcError::Kind::Unsafe, "token"}),
                {400, refused, refused, false});
}

// A cancelled wait is treated as the agent's own error: the client text is the fixed phrase and
// the reason stays in the internal text.
TEST(ErrorMapping, ACancelledLockWait) {
  expect_answer(lock_error(platform::async::WaitError::cancelled()),
                {500, internal_text, "the wait was cancelled", true});
}

}  // namespace
}  // namespace trov_agent::error
