// Tests of the body records: strict reading with its fault texts, content-type rules, writing in
// declared order, the pretty S3Credentials form and the digest form test.
#include "api-types/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "api-types/json_mapping.hpp"
#include "platform/text/unicode.hpp"

namespace v1 = trov_api_types_versions::v1;

namespace {

// A record of another module that holds an S3Credentials, the way the object store's own file does.
struct StoreFile {
  v1::S3Credentials credentials;
  std::map<std::string, std::string> buckets;
};

}  // namespace

// This specialization is how the generic reader and writer find the members of StoreFile. It has
// to stand in a scope that encloses `platform::json`, so the unnamed namespace is closed before it
// and opened again after it.
template <>
struct platform::json::Record<StoreFile> {
  static constexpr std::string_view name = "StoreFile";
  // The order of this tuple is the order in which the members are written, so swapping the two
  // fields would break the exact text comparison in RecordsNestInsideOtherModulesRecords.
  static constexpr auto fields = std::make_tuple(field("credentials", &StoreFile::credentials),
                                                 field("buckets", &StoreFile::buckets));
};

namespace {

// Sixty-four lower-case hex digits make a well-formed digest, which is held as 32 bytes of 0xaa
// rather than as text.
const std::string kDigest(64, 'a');

// The two raw literals join into one line with no line break between them. The deserialize tests
// rely on that when they work out a column from `kS3.size()`.
constexpr std::string_view kS3 =
    R"({"endpoint":"http://10.0.0.5:3900","port":3900,"region":"garage","bucket":"trov-dev-vivado",)"
    R"("access_key_id":"GK1","secret_access_key":"s3cret"})";

// Reduces a read to one string, the refusal message or the marker `<accepted>`, so that a test can
// compare either outcome with a single EXPECT_EQ. The body comes first, the reverse of
// `read_body`, so that the content type can default to absent.
template <class T>
std::string body_error(std::string_view body,
                       std::optional<std::string_view> content_type = std::nullopt) {
  auto read = v1::read_body<T>(content_type, body);
  if (read) return "<accepted>";
  return read.error().message();
}

// ---- Content type
// ------------------------------------------------------------------------------------

struct ContentTypeCase {
  // An absent header and an empty one differ: nullopt is accepted as JSON, while "" is refused
  // with an empty type in the message.
  std::optional<std::string_view> header;
  std::string_view refusal;  // empty: accepted
};

// Case, parameters after the semicolon and white space around the type make no difference. Three
// refusals have wordings of their own: form and octet-stream types name the expected type and show
// the one received in lower case without parameters, other types get "unsupported content-type",
// and a header holding DEL, CR LF or a non-ASCII byte is refused before its type matters. A tab is
// the one control character let through here.
TEST(ReadBody, ContentTypeRules) {
  const ContentTypeCase cases[] = {
      {std::nullopt, ""},
      {"application/json", ""},
      {"Application/JSON; charset=utf-8", ""},
      {"application/json  ;charset=utf-8", ""},
      {"APPLICATION/JSON\t", ""},
      {"application/x-www-form-urlencoded",
       R"(expected content type "application/json", got "application/x-www-form-urlencoded")"},
      {"multipart/form-data; boundary=x",
       R"(expected content type "application/json", got "multipart/form-data")"},
      {"Application/Octet-Stream",
       R"(expected content type "application/json", got "application/octet-stream")"},
      {"text/plain", "unsupported content-type: text/plain"},
      {"", "unsupported content-type: "},
      {"application/json+x", "unsupported content-type: application/json+x"},
      {"application/json\x7f", "invalid content type: failed to convert header to a str"},
      {"application/j\xc3\xa9son", "invalid content type: failed to convert header to a str"},
      {"application/json\r\n", "invalid content type: failed to convert header to a str"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header.value_or("<absent>")));
    // The body is valid for each case, so a refusal can only come from the header.
    auto read = v1::read_body<v1::Credentials>(c.header, R"({"user":"u","token":"t"})");
    if (c.refusal.empty()) {
      // ASSERT rather than EXPECT, because it leaves the test before the next line dereferences a
      // result that holds no record. The streamed `error()` is evaluated only on failure, when an
      // error is really there.
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(read->user, "u");
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), c.refusal);
    }
  }
}

// Header and body are both unacceptable, and the message has to be that of the header. The frame
// "unable to parse JSON body" must not appear, since the body is not parsed at all.
TEST(ReadBody, ContentTypeIsCheckedBeforeTheBody) {
  EXPECT_EQ(body_error<v1::Credentials>("not json", "text/plain"),
            "unsupported content-type: text/plain");
}

// ---- Faults with exact texts
// ----------------------------------------------------------------------------

struct FaultCase {
  std::string_view name;
  std::string_view body;
  // Held without the frame "unable to parse JSON body: ", which the loops add. The manifest cases
  // leave out the position as well, because their loop compares only up to " at line ".
  std::string_view message;
};

// The column is that of the last character read when the fault is known. A missing field shows at
// the closing brace: `{"user":"u"}` has 12 characters, hence column 12. A duplicate shows at the
// closing quote of the second name, column 18, before its value is read. A number ends only when
// the next character is seen, so the `5` at column 21 is reported at 22, whereas `42` ends with
// the text and stays at 2.
TEST(ReadBody, CredentialsFaults) {
  const FaultCase cases[] = {
      {"missing token, no path", R"({"user":"u"})", "missing field `token` at line 1 column 12"},
      {"first missing in declared order", R"({})", "missing field `user` at line 1 column 2"},
      {"duplicate user", R"({"user":"a","user":"b","token":"t"})",
       "duplicate field `user` at line 1 column 18"},
      {"duplicate with equal values", R"({"token":"t","token":"t","user":"u"})",
       "duplicate field `token` at line 1 column 20"},
      {"null is a type fault", R"({"user":null,"token":"t"})",
       "user: invalid type: null, expected a string at line 1 column 12"},
      {"number for text", R"({"user":"u","token":5})",
       "token: invalid type: integer `5`, expected a string at line 1 column 22"},
      {"array of one", R"(["u"])",
       "invalid length 1, expected struct Credentials with 2 elements at line 1 column 5"},
      {"array of three", R"(["u","t","x"])",
       "invalid length 3, expected struct Credentials with 2 elements at line 1 column 13"},
      {"empty array", R"([])",
       "invalid length 0, expected struct Credentials with 2 elements at line 1 column 2"},
      {"array element of wrong type", R"(["u",true])",
       "[1]: invalid type: boolean `true`, expected a string at line 1 column 9"},
      {"string record", R"("u")",
       "invalid type: string \"u\", expected struct Credentials at line 1 column 3"},
      {"number record", "42",
       "invalid type: integer `42`, expected struct Credentials at line 1 column 2"},
      {"null record", "null", "invalid type: null, expected struct Credentials at line 1 column 4"},
      {"capitalised name is another member", R"({"User":"u","token":"t"})",
       "missing field `user` at line 1 column 24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_error<v1::Credentials>(c.body),
              "unable to parse JSON body: " + std::string(c.message));
  }
}

TEST(ReadBody, S3CredentialsPortWidth) {
  // Puts the port in as raw JSON, so a case can supply a number, a quoted string, null or an
  // array. The other five members are valid, which leaves the port as the sole possible fault.
  auto with_port = [](std::string_view port) {
    return R"({"endpoint":"e","port":)" + std::string(port) +
           R"(,"region":"r","bucket":"b","access_key_id":"k","secret_access_key":"s"})";
  };
  // Both ends of the 16-bit range and one value between them.
  for (std::string_view ok : {"0", "65535", "3900"}) {
    auto read = v1::read_body<v1::S3Credentials>(std::nullopt, with_port(ok));
    ASSERT_TRUE(read.has_value()) << ok << ": " << read.error().message();
    EXPECT_EQ(read->port, std::stoul(std::string(ok)));
  }
  // An integer that does not fit is an "invalid value", while anything that is not an integer is
  // an "invalid type". A fraction or an exponent makes a number floating point even when its value
  // is whole, as with `1e3`. An integer too long for 64 bits is also treated as floating point,
  // yet the message shows its digits as they were written.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"65536", "port: invalid value: integer `65536`, expected u16"},
      {"-1", "port: invalid value: integer `-1`, expected u16"},
      {"3900.5", "port: invalid type: floating point `3900.5`, expected u16"},
      {"1e3", "port: invalid type: floating point `1e3`, expected u16"},
      {R"("3900")", "port: invalid type: string \"3900\", expected u16"},
      {"null", "port: invalid type: null, expected u16"},
      {"[]", "port: invalid type: sequence, expected u16"},
      {"99999999999999999999999",
       "port: invalid type: floating point `99999999999999999999999`, expected u16"},
  };
  for (const auto& [port, description] : refused) {
    SCOPED_TRACE(std::string(port));
    std::string message = body_error<v1::S3Credentials>(with_port(port));
    EXPECT_TRUE(message.starts_with("unable to parse JSON body: " + std::string(description) +
                                    " at line 1 column "))
        << message;
  }
}

// The path names the innermost value at fault, with indices counted from zero. A missing or
// duplicate field belongs to the record around it, so the third entry without a digest gives
// `entries[2]`, while a value of the wrong type gives its own member, `entries[0].executable`. For
// an entry in array form the member is shown by position, `entries[0][2]`. A fault of the manifest
// itself has no path.
TEST(ReadBody, ManifestPathsNameTheElement) {
  const FaultCase cases[] = {
      {"third entry lacks digest",
       R"({"entries":[{"path":"a","digest":"d","executable":true},{"path":"b","digest":"d","executable":false},)"
       R"({"path":"c","executable":true}]})",
       "entries[2]: missing field `digest`"},
      {"second entry lacks executable",
       R"({"entries":[{"path":"a","digest":"d","executable":true},{"path":"b","digest":"d"}]})",
       "entries[1]: missing field `executable`"},
      {"nested member type", R"({"entries":[{"path":"a","digest":"d","executable":"yes"}]})",
       "entries[0].executable: invalid type: string \"yes\", expected a boolean"},
      {"digest must be a string",
       R"({"entries":[{"path":"a","digest":{"x":1},"executable":true}]})",
       "entries[0].digest: invalid type: map, expected a string"},
      {"entry in array form, short", R"({"entries":[["a","d"]]})",
       "entries[0]: invalid length 2, expected struct FileEntry with 3 elements"},
      {"entry in array form, bad element", R"({"entries":[["a","d",1]]})",
       "entries[0][2]: invalid type: integer `1`, expected a boolean"},
      {"entry neither object nor array", R"({"entries":["a"]})",
       "entries[0]: invalid type: string \"a\", expected struct FileEntry"},
      {"entries null", R"({"entries":null})", "entries: invalid type: null, expected a sequence"},
      {"entries missing", R"({"other":[]})", "missing field `entries`"},
      {"manifest array form, too long", R"([[],[]])",
       "invalid length 2, expected struct TreeManifest with 1 element"},
      {"manifest of wrong type", R"(true)",
       "invalid type: boolean `true`, expected struct TreeManifest"},
      {"duplicate inside an entry",
       R"({"entries":[{"path":"a","path":"b","digest":"d","executable":true}]})",
       "entries[0]: duplicate field `path`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = body_error<v1::TreeManifest>(c.body);
    EXPECT_TRUE(
        message.starts_with("unable to parse JSON body: " + std::string(c.message) + " at line "))
        << message;
  }
}

TEST(ReadBody, ReaderFaultsCarryAPosition) {
  // The JSON reader words these itself; what is fixed is the frame, the path and the position.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "unable to parse JSON body: "},
      {"   ", "unable to parse JSON body: "},
      {"{", "unable to parse JSON body: "},
      {R"({"user":)", "unable to parse JSON body: user: "},
      {R"({"user":"u",)", "unable to parse JSON body: "},
      {R"({"user" "u"})", "unable to parse JSON body: "},
      {R"({"user":"u\x"})", "unable to parse JSON body: user: "},
      {"{\"user\":\"\xff\"}", "unable to parse JSON body: user: "},
      {R"({"user":tru})", "unable to parse JSON body: user: "},
  };
  // A prefix that ends right after the frame makes no claim about a path, as it would match a
  // message with a path too. Only the cases that spell `user: ` fix one: there the fault lies in
  // the value of that member.
  for (const auto& [body, prefix] : cases) {
    SCOPED_TRACE(std::string(body));
    std::string message = body_error<v1::Credentials>(body);
    EXPECT_TRUE(message.starts_with(prefix)) << message;
    EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
    // nlohmann's exception texts begin with a tag of this form, which must be removed before the
    // text reaches a client.
    EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
    // The offending token is not echoed: it can be as long as the body and need not be UTF-8, and
    // the message goes into a JSON error body.
    EXPECT_EQ(message.find("last read"), std::string::npos) << message;
    // Lossy conversion changes only text that is not valid UTF-8, so getting the same string back
    // proves the message valid. The case with the byte 0xff is the one that puts this to the test.
    EXPECT_EQ(platform::text::to_utf8_lossy(message), message);
  }
}

// Lines count from one and the column starts again after each line break. On the third line two
// spaces, `"token"`, the colon and a space take columns 1 to 11, so `null` fills 12 to 15 and its
// last letter gives column 15.
TEST(ReadBody, PositionCountsLines) {
  EXPECT_EQ(body_error<v1::Credentials>("{\n  \"user\": \"u\",\n  \"token\": null\n}"),
            "unable to parse JSON body: token: invalid type: null, expected a string at line 3 "
            "column 15");
}

TEST(ReadBody, NestingTooDeepIsRefusedEvenInsideIgnoredMembers) {
  // The brackets are balanced and the declared members are complete, so depth is the only thing
  // that can be refused. It lies in the unknown member `x`, which shows that skipped values count
  // towards the limit and that the path names them too.
  std::string deep =
      R"({"user":"u","token":"t","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  std::string message = body_error<v1::Credentials>(deep);
  EXPECT_TRUE(
      message.starts_with("unable to parse JSON body: x: recursion limit exceeded at line 1"))
      << message;

  // A hundred levels inside the record still pass, so the limit lies somewhere between this depth
  // and the two hundred above.
  std::string shallow =
      R"({"user":"u","token":"t","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_EQ(body_error<v1::Credentials>(shallow), "<accepted>");
}

// ---- Accepted shapes
// -----------------------------------------------------------------------------

TEST(ReadBody, UnknownMembersOfAnyShapeAreDropped) {
  // Names match exactly, so `Port` with a capital is just another unknown member, and its string
  // value is no type fault for `port`. Unknown members stand before, between and after the
  // declared ones to show that skipping one does not disturb what follows.
  auto read = v1::read_body<v1::S3Credentials>(
      std::nullopt,
      R"({"extra":[1,{"a":[null,true]},"x"],"endpoint":"e","port":1,"region":"r","bucket":"b",)"
      R"("Port":"not a port","access_key_id":"k","secret_access_key":"s","z":{"extra":{}}, "n":null})");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // Writing the record again shows that nothing of the unknown members was kept.
  EXPECT_EQ(
      v1::to_json_text(*read),
      R"({"endpoint":"e","port":1,"region":"r","bucket":"b","access_key_id":"k","secret_access_key":"s"})");
}

// The duplicate rule covers declared members only: a second `x` passes, whereas a second `user` is
// refused in CredentialsFaults.
TEST(ReadBody, UnknownMembersMayRepeat) {
  EXPECT_EQ(body_error<v1::Credentials>(R"({"x":1,"x":2,"user":"u","token":"t"})"), "<accepted>");
}

// In an object the names decide, so the order is free. In an array the position decides, and the
// elements must follow the declared order of the members.
TEST(ReadBody, MembersInAnyOrderAndArrayForm) {
  auto object = v1::read_body<v1::Credentials>(std::nullopt, R"({"token":"t","user":"u"})");
  auto array = v1::read_body<v1::Credentials>(std::nullopt, R"(["u","t"])");
  ASSERT_TRUE(object && array);
  EXPECT_EQ(*object, (v1::Credentials{"u", "t"}));
  EXPECT_EQ(*array, (v1::Credentials{"u", "t"}));

  // With mixed types the order shows: the second element has to be a number because `port` is
  // declared second.
  auto s3 = v1::read_body<v1::S3Credentials>(std::nullopt, R"(["e",3900,"r","b","k","s"])");
  ASSERT_TRUE(s3.has_value());
  EXPECT_EQ(*s3, (v1::S3Credentials{"e", 3900, "r", "b", "k", "s"}));
}

TEST(ReadBody, OnlyWhiteSpaceMayFollowTheRecord) {
  // This text is 24 characters long, so the first character after it stands at column 25, the
  // column expected below.
  const std::string record = R"({"user":"u","token":"t"})";
  auto spaced = v1::read_body<v1::Credentials>(std::nullopt, "  \n" + record + " \r\n\t");
  ASSERT_TRUE(spaced.has_value()) << spaced.error().message();
  EXPECT_EQ(spaced->token, "t");

  // The members own their text because the bodies are built by concatenation. Views would point
  // into temporaries that are gone once the array is initialized.
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {record + "xyz", "unable to parse JSON body: trailing characters at line 1 column 25"},
      {record + R"({"user":"v","token":"w"})",
       "unable to parse JSON body: trailing characters at line 1 column 25"},
      {record + std::string("\0", 1),
       "unable to parse JSON body: trailing characters at line 1 column 25"},
      {record + "\n\n  }", "unable to parse JSON body: trailing characters at line 3 column 3"},
  };
  for (const Case& c : cases) {
    auto read = v1::read_body<v1::Credentials>(std::nullopt, c.body);
    ASSERT_FALSE(read.has_value()) << c.message;
    EXPECT_EQ(read.error().message(), c.message);
  }
}

TEST(ReadBody, TextMembersAreTakenAsTheyAre) {
  auto read = v1::read_body<v1::Credentials>(std::nullopt, R"({"user":"","token":" T\u00e9\n "})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->user, "");
  EXPECT_EQ(read->token, " T\xc3\xa9\n ");
}

TEST(ReadBody, ManifestKeepsOrderDuplicatesAndMalformedDigests) {
  const std::string body = R"({"entries":[{"path":"z","digest":"")" + std::string(63, 'a') +
                           R"(","executable":true},{"path":"a","digest":"ABC","executable":false},)"
                           R"(["z","","executable-is-next",true]]})";
  // The last entry has four elements, so it is refused; drop it and try again.
  EXPECT_NE(body_error<v1::TreeManifest>(body), "<accepted>");
  // The last entry is now a three-element array among objects, so both forms may be mixed in one
  // list.
  const std::string good =
      R"({"entries":[{"path":"z","digest":")" + std::string(63, 'a') +
      R"(","executable":true},{"path":"a","digest":"ABC","executable":false},["z","",false]]})";
  auto read = v1::read_body<v1::TreeManifest>(std::nullopt, good);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // Stops the test when the count is wrong, since the lines below index the entries.
  ASSERT_EQ(read->entries.size(), 3u);
  EXPECT_EQ(read->entries[0].path, "z");
  EXPECT_EQ(read->entries[1].digest.text(), "ABC");
  EXPECT_EQ(read->entries[2].path, "z");
  // The texts are 63 digits, upper-case `ABC` and nothing at all. Reading judges none of them, so
  // code that uses a digest to name content has to ask `is_well_formed` first.
  for (const auto& e : read->entries) EXPECT_FALSE(e.digest.is_well_formed());
}

// An empty list is a valid value, unlike a missing `entries` member, which is a fault.
TEST(ReadBody, EmptyManifestIsValid) {
  auto read = v1::read_body<v1::TreeManifest>(std::nullopt, R"({"entries":[]})");
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->entries.empty());
}

// ---- S3Credentials::deserialize
// ------------------------------------------------------------------

TEST(S3CredentialsDeserialize, WholeTextRules) {
  // The four kinds of JSON white space may all follow the record.
  auto ok = v1::S3Credentials::deserialize(std::string(kS3) + " \n\t\r ");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->bucket, "trov-dev-vivado");

  auto trailing = v1::S3Credentials::deserialize(std::string(kS3) + " {}");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().description, "trailing characters");
  EXPECT_EQ(trailing.error().path, "");
  EXPECT_EQ(trailing.error().line, 1u);
  // The record fills the whole first line up to `kS3.size()`, the space takes the next column, and
  // the opening brace the one after, hence the 2.
  EXPECT_EQ(trailing.error().column, kS3.size() + 2);
  // Errors from here carry no "unable to parse JSON body" frame, which `read_body` puts in front
  // of its own messages. With an empty path there is no leading "path: " either.
  EXPECT_EQ(trailing.error().message(),
            "trailing characters at line 1 column " + std::to_string(kS3.size() + 2));

  auto array = v1::S3Credentials::deserialize(R"(["e",1,"r","b","k","s"])");
  ASSERT_TRUE(array.has_value());

  // Several members are missing, and the one reported is the first in declared order after
  // `endpoint`. The text is 16 characters long and the fault shows at its closing brace.
  auto missing = v1::S3Credentials::deserialize(R"({"endpoint":"e"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "missing field `port` at line 1 column 16");

  // The members after `port` are missing as well, but the bad value is met first and ends the
  // reading, so it is the fault reported.
  auto port = v1::S3Credentials::deserialize(R"({"endpoint":"e","port":70000})");
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().path, "port");
  EXPECT_EQ(port.error().description, "invalid value: integer `70000`, expected u16");
}

TEST(S3CredentialsDeserialize, RoundTripsThePrettyForm) {
  // The quote, the backslash and the line break in the values come back only if the writer escapes
  // them, and the port is the largest that fits.
  v1::S3Credentials c{"http://10.1.2.3:3900", 65535, "garage", "b\"q", "GK\\1", "s\n"};
  auto back = v1::S3Credentials::deserialize(c.serialize_pretty());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, c);
}

// ---- Writing
// ---------------------------------------------------------------------------------------

TEST(Write, CompactInDeclaredOrder) {
  // Counts of zero are written like any other, so a client finds the same four members in each
  // answer.
  EXPECT_EQ(v1::to_json_text(v1::CommitResult{1, 0, 2, 5}),
            R"({"created":1,"updated":0,"deleted":2,"unchanged":5})");
  // The largest 64-bit value must be written as an integer. Passing through a double would round
  // it and change the digits.
  EXPECT_EQ(v1::to_json_text(v1::CleanResult{true, 18446744073709551615ull}),
            R"({"existed":true,"bytes":18446744073709551615})");
  EXPECT_EQ(v1::to_json_text(v1::CleanResult{}), R"({"existed":false,"bytes":0})");
  // The list keeps the order it was given and is not sorted.
  EXPECT_EQ(v1::to_json_text(v1::SyncPlan{{v1::Digest("b"), v1::Digest("a")}}),
            R"({"missing":["b","a"]})");
  EXPECT_EQ(v1::to_json_text(v1::SyncPlan{}), R"({"missing":[]})");
  EXPECT_EQ(v1::to_json_text(v1::Credentials{"u", "t"}), R"({"user":"u","token":"t"})");
  // One digest is held as bytes and the other as text, and both are written as plain strings.
  EXPECT_EQ(v1::to_json_text(v1::TreeManifest{
                {{"z/b", v1::Digest(kDigest), true}, {"a", v1::Digest("x"), false}}}),
            R"({"entries":[{"path":"z/b","digest":")" + kDigest +
                R"(","executable":true},{"path":"a","digest":"x","executable":false}]})");
  EXPECT_EQ(
      v1::to_json_text(v1::S3Credentials{"e", 3900, "r", "b", "k", "s"}),
      R"({"endpoint":"e","port":3900,"region":"r","bucket":"b","access_key_id":"k","secret_access_key":"s"})");
  EXPECT_EQ(v1::to_json_text(v1::Digest("abc")), R"("abc")");
}

TEST(Write, EscapesTextAndReplacesInvalidUtf8) {
  EXPECT_EQ(v1::to_json_text(v1::Credentials{"a\"b\\c\n\x01", "\xc3\xa9"}),
            "{\"user\":\"a\\\"b\\\\c\\n\\u0001\",\"token\":\"\xc3\xa9\"}");
  // A file name that is not UTF-8 cannot make the answer invalid JSON.
  std::string text = v1::to_json_text(v1::FileEntry{"bad\xff", v1::Digest("d"), false});
  // The single byte 0xff becomes EF BF BD, the UTF-8 form of U+FFFD. By default nlohmann's `dump`
  // throws on invalid UTF-8, so the writer has to ask for replacement.
  EXPECT_EQ(text, "{\"path\":\"bad\xef\xbf\xbd\",\"digest\":\"d\",\"executable\":false}");
}

TEST(Write, PrettyS3Credentials) {
  v1::S3Credentials c{"http://10.0.0.5:3900", 3900, "garage", "trov-dev-vivado", "GK1", "s3cret"};
  EXPECT_EQ(c.serialize_pretty(),
            "{\n"
            "  \"endpoint\": \"http://10.0.0.5:3900\",\n"
            "  \"port\": 3900,\n"
            "  \"region\": \"garage\",\n"
            "  \"bucket\": \"trov-dev-vivado\",\n"
            "  \"access_key_id\": \"GK1\",\n"
            "  \"secret_access_key\": \"s3cret\"\n"
            "}");
}

TEST(Write, NestsOneLevelDeeperForTheStoreFile) {
  // The object store's credentials file puts the record one level deeper.
  nlohmann::ordered_json file;
  // `ordered_json` keeps the members in the order they were added. The plain `json` type would
  // sort them by name and change the text expected below.
  file["credentials"] = v1::to_json(v1::S3Credentials{"e", 1, "r", "b", "k", "s"});
  EXPECT_EQ(file.dump(2),
            "{\n  \"credentials\": {\n    \"endpoint\": \"e\",\n    \"port\": 1,\n    \"region\": "
            "\"r\",\n"
            "    \"bucket\": \"b\",\n    \"access_key_id\": \"k\",\n    \"secret_access_key\": "
            "\"s\"\n  }\n}");
}

TEST(S3Credentials, CloneIsIndependent) {
  v1::S3Credentials original{"e", 1, "r", "b", "k", "s"};
  v1::S3Credentials copy = original.clone();
  // Overwrites all six members after the copy was taken, so any storage shared between the two
  // would show in the comparison.
  original = v1::S3Credentials{"e2", 2, "r2", "b2", "k2", "s2"};
  EXPECT_EQ(copy, (v1::S3Credentials{"e", 1, "r", "b", "k", "s"}));
}

// ---- Digest
// ----------------------------------------------------------------------------------------

TEST(Digest, FormTest) {
  // Most of the malformed texts are 64 bytes long, so that one wrong character alone decides. The
  // slash is the character just before '0', which together with the colon, the backquote and 'g'
  // covers both edges of each accepted range.
  const std::pair<std::string, bool> cases[] = {
      {std::string(64, '0'), true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {"", false},
      {"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", false},
      {std::string(63, 'a') + "g", false},
      {"g" + std::string(63, 'a'), false},
      {std::string(32, 'a') + "/" + std::string(31, 'a'), false},
      {std::string(32, 'a') + ":" + std::string(31, 'a'), false},  // just past '9'
      {std::string(32, 'a') + "`" + std::string(31, 'a'), false},  // just before 'a'
      {std::string(63, 'a') + std::string(1, '\0'), false},
      {std::string(63, 'a') + "\xff", false},
      {std::string(31, 'a') + "\xe0" + std::string(32, 'a'), false},
  };
  for (const auto& [text, well_formed] : cases) {
    EXPECT_EQ(v1::Digest(text).is_well_formed(), well_formed) << text;
    // Whatever its form, a digest reads back as the text it was made from.
    EXPECT_EQ(v1::Digest(text).text(), text) << text;
    EXPECT_EQ(v1::Digest::is_well_formed(text), well_formed) << text;
  }
}

TEST(Digest, OrderEqualityAndForms) {
  EXPECT_EQ(v1::Digest("ab"), v1::Digest("ab"));
  // '0' is 0x30 and 'a' is 0x61, so the plain byte order of the texts is also the numeric order of
  // the hex digits.
  EXPECT_LT(v1::Digest("0f"), v1::Digest("a0"));
  EXPECT_LT(v1::Digest("a"), v1::Digest("ab"));
  // Bytes compare unsigned: a byte above 0x7f orders after ASCII.
  EXPECT_LT(v1::Digest("z"), v1::Digest("\xc3\xa9"));
  EXPECT_EQ(v1::Digest("ab").text(), "ab");
  EXPECT_EQ(v1::Digest("ab").debug_string(), "Digest(\"ab\")");
  std::ostringstream shown;
  shown << v1::Digest("ab");
  EXPECT_EQ(shown.str(), "ab");
  EXPECT_EQ(v1::Digest("a\"b\\").debug_string(), "Digest(\"a\\\"b\\\\\")");
  // Fixes the hash of a text that is not well formed to that of the equal `std::string`.
  EXPECT_EQ(std::hash<v1::Digest>{}(v1::Digest("x")), std::hash<std::string>{}("x"));
}

// A well-formed digest is held as its bytes and any other text as it came: each comes back as the
// same text, and order and equality are those of the texts, whichever forms meet.
TEST(Digest, EveryTextComesBackUnchangedAndComparesAsText) {
  // Sixteen chosen digits and 48 times 'a' make 64, a well-formed digest whose first bytes all
  // differ, so a swapped byte or half-byte would show.
  const std::string hex = "00ff10ef2389abcd" + std::string(48, 'a');
  const std::string texts[] = {
      "",
      hex,
      std::string(64, 'f'),
      std::string(64, '0'),
      "00FF10EF2389ABCD" + std::string(48, 'a'),  // upper case: kept as text, not well formed
      std::string(63, '0'),
      std::string(65, '0'),
      "0",
      "g",
      "~",
      std::string("a\0b", 3),
      "\xc3\xa9",
  };
  for (const std::string& t : texts) {
    const v1::Digest d(t);
    EXPECT_EQ(d.text(), t);
    EXPECT_EQ(v1::to_json_text(d), nlohmann::json(t).dump());
    // The text of a malformed digest sits behind a `unique_ptr`, so a copy has to allocate its own
    // string. Comparing the copy's text and hash checks that for both ways of holding a digest.
    const v1::Digest copy = d;
    EXPECT_EQ(copy, d);
    EXPECT_EQ(copy.text(), t);
    EXPECT_EQ(std::hash<v1::Digest>{}(copy), std::hash<v1::Digest>{}(d));
    // Each text meets each other one, itself included, so bytes are compared with bytes, text with
    // text, and one with the other. For example, 64 zeros are held as bytes and 65 zeros as text,
    // yet the shorter must still order first, as a prefix does among strings.
    for (const std::string& u : texts) {
      EXPECT_EQ(d == v1::Digest(u), t == u) << t << " vs " << u;
      // `std::string` compares its characters as unsigned bytes, which makes it the reference for
      // the digest's own order.
      EXPECT_EQ(d <=> v1::Digest(u), t <=> u) << t << " vs " << u;
    }
  }
  const v1::Digest well_formed(hex);
  // Each pair of digits gives one byte with the first digit as its high half, so "10" is 0x10 and
  // "ef" is 0xef.
  EXPECT_EQ(well_formed.bytes()[0], 0x00);
  EXPECT_EQ(well_formed.bytes()[1], 0xff);
  EXPECT_EQ(well_formed.bytes()[2], 0x10);
  EXPECT_EQ(well_formed.bytes()[3], 0xef);
  EXPECT_EQ(v1::Digest(well_formed.bytes()), well_formed);
  EXPECT_EQ(v1::Digest(well_formed.bytes()).text(), hex);
  // A default digest has all-zero bytes, just like the digest of 64 zeros, but it is not well
  // formed and its text is empty. `bytes()` alone therefore cannot tell the two apart.
  EXPECT_FALSE(v1::Digest().is_well_formed());
  EXPECT_EQ(v1::Digest().text(), "");
}

TEST(Digest, ReadAsABareString) {
  // The raw literal holds just two quotes, which is the JSON empty string and not an empty body.
  auto read = v1::read_json<v1::Digest>(R"("")", true);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->text(), "");
  auto object = v1::read_json<v1::Digest>(R"({"text":"a"})", true);
  ASSERT_FALSE(object.has_value());
  EXPECT_EQ(object.error().description, "invalid type: map, expected a string");
}

TEST(JsonMapping, RecordsNestInsideOtherModulesRecords) {
  // Serves both as the input and as the expected output. The bucket names stand in sorted order
  // because `buckets` is a `std::map`, which writes them that way whatever order was read.
  const std::string text =
      "{\n  \"credentials\": {\n    \"endpoint\": \"e\",\n    \"port\": 3900,\n    \"region\": "
      "\"r\",\n"
      "    \"bucket\": \"\",\n    \"access_key_id\": \"k\",\n    \"secret_access_key\": \"s\"\n  "
      "},\n"
      "  \"buckets\": {\n    \"talvex\": \"t-b\",\n    \"vivado\": \"v-b\"\n  }\n}";
  auto read = platform::json::read<StoreFile>(text, platform::json::Trailing::WhiteSpaceOnly);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->credentials.port, 3900);
  EXPECT_EQ(read->buckets.at("vivado"), "v-b");
  EXPECT_EQ(platform::json::dump_pretty(platform::json::write(*read)), text);

  auto bad = platform::json::read<StoreFile>(R"({"credentials":{"endpoint":"e"},"buckets":{}})",
                                             platform::json::Trailing::WhiteSpaceOnly);
  ASSERT_FALSE(bad.has_value());
  // The path leads through the outer record to the one that lacks the field. The outer brace, the
  // name, the colon and the 16 characters of the inner record add up to 31, the column of the
  // inner closing brace.
  EXPECT_EQ(bad.error().message(), "credentials: missing field `port` at line 1 column 31");
}

}  // namespace
