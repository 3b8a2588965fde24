/*
 * Exercises template parsing and matching, the JSON bodies of errors, and request ids by calling
 * the functions directly, with no server started. Tables of inputs print the failing text, so one
 * bad row is found without hiding the others.
 */
#include "platform/http/route.hpp"

#include <gtest/gtest.h>

#include "platform/http/error.hpp"
#include "platform/http/server.hpp"

namespace platform::http {
namespace {

TEST(PathTemplate, MatchesVariablesAndLiterals) {
  auto path = PathTemplate::parse("/environment/{environment}/sync/blob/{digest}");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->variables(), (std::vector<std::string>{"environment", "digest"}));

  // The escaped slash must not split the last segment: decoding before splitting would give six
  // segments against the template's five.
  auto vars = path->match("/environment/dev/sync/blob/ab%2Fcd");
  ASSERT_TRUE(vars);
  EXPECT_EQ(vars->at("environment"), "dev");
  EXPECT_EQ(vars->at("digest"), "ab/cd");

  struct Case {
    const char* path;
    bool matches;
  };
  // Each refused row departs from the first, matching one in a single respect, so a failure points
  // at one rule.
  for (auto [text, matches] : std::initializer_list<Case>{
           {"/environment/dev/sync/blob/x", true},
           {"/environment/dev/sync/blob/", false},  // an empty variable
           {"/environment//sync/blob/x", false},
           {"/environment/dev/sync/blob/x/", false},  // a trailing slash is another path
           {"/environment/dev/sync/blob", false},
           {"/environment/dev/sync/blobs/x", false},
           {"/Environment/dev/sync/blob/x", false},    // literals compare exactly
           {"/environment/dev/sync/blob/%zz", false},  // a malformed escape
           {"environment/dev/sync/blob/x", false},
       }) {
    EXPECT_EQ(path->match(text).has_value(), matches) << text;
  }
}

TEST(PathTemplate, RefusesMalformedTemplates) {
  // In order: no leading slash, an empty name, text beside a variable, a repeated name, an
  // unclosed brace.
  for (const char* text : {"environment/{e}", "/a/{}", "/a/x{e}", "/a/{e}/{e}", "/a/{e"}) {
    EXPECT_FALSE(PathTemplate::parse(text)) << text;
  }
  EXPECT_TRUE(PathTemplate::parse("/environment/{environment}/sync"));
}

TEST(ErrorBody, HidesTheTextOf404And500) {
  auto internal = HttpError::internal_error("reading /secret/path");
  EXPECT_EQ(internal.status, 500u);
  EXPECT_EQ(error_body(internal, "id-1"),
            "{\n  \"request_id\": \"id-1\",\n  \"error_code\": \"Internal\",\n"
            "  \"message\": \"Internal Server Error\"\n}");
  // The detail withheld from the client stays available for the log.
  EXPECT_EQ(internal.internal_message, "reading /secret/path");

  auto missing = HttpError::not_found("this agent serves 'a', not 'b'");
  EXPECT_EQ(error_body(missing, "id-2"),
            "{\n  \"request_id\": \"id-2\",\n  \"message\": \"Not Found\"\n}");

  auto bad = HttpError::bad_request("'x' is not a path a manifest may name");
  // The text of a bad request does reach the client, so it must hold nothing internal.
  EXPECT_EQ(bad.external_message, bad.internal_message);
  EXPECT_EQ(error_body(bad, "id-3"),
            "{\n  \"request_id\": \"id-3\",\n  \"message\": \"'x' is not a path a manifest may "
            "name\"\n}");
  EXPECT_EQ(HttpError::conflict("no content").status, 409u);

  // A message that is not UTF-8 is still answered.
  auto odd = HttpError::bad_request("bad \xff byte");
  // Only the readable start is checked, which leaves open how the invalid byte is rendered.
  EXPECT_NE(error_body(odd, "id-4").find("bad "), std::string::npos);
}

TEST(RequestId, IsAFreshUuid) {
  auto a = new_request_id();
  auto b = new_request_id();
  EXPECT_NE(a, b);
  // Stops the test before the indexing below if the text is too short; 32 digits and 4 hyphens
  // make 36.
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[8], '-');
  // Groups of 8 and 4 digits with their hyphens put the third group at 8 + 1 + 4 + 1 = 14, and its
  // first digit is the UUID version.
  EXPECT_EQ(a[14], '4');
}

}  // namespace
}  // namespace platform::http
