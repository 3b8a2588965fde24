// Tests of the query records: form-urlencoded reading, defaults, fault texts, and the two
// list-splitting operations.
#include "api-types/queries.hpp"

#include <gtest/gtest.h>

namespace v1 = trov_api_types_versions::v1;

namespace {

using Strings = std::vector<std::string>;

// Checks how query strings become typed records and which fault text each refusal gives. The
// helper cause reduces a parse to its fault detail, or to "<accepted>", so that tables of query
// and expected text can drive the refusal tests. Further tests cover defaults, accepted values and
// unknown parameters. The splitting tests mostly fill the records directly, without parsing, so a
// failure there points at the splitting rather than the form decoding.
template <class Q>
std::string cause(std::string_view query) {
  auto read = v1::parse_query<Q>(query);
  if (read) return "<accepted>";
  return read.error().detail;
}

// The only test here of the full message; the others compare the detail, so a change of the prefix
// shows up in this one alone.
TEST(ParseQuery, MessageFrame) {
  auto read = v1::parse_query<v1::GeneratedFileQuery>("");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().detail, "missing field `path`");
  EXPECT_EQ(read.error().message(), "unable to parse query string: missing field `path`");
}

// The views point at string literals, which outlive the tests.
struct RefusalCase {
  std::string_view query;
  std::string_view cause;
};

TEST(ParseQuery, Refusals) {
  // A bare "release" reads as an empty value, and "true%20" decodes to "true" with a trailing
  // space; the comparison is exact, so both are refused.
  const RefusalCase driver[] = {
      {"release=TRUE", "provided string was not `true` or `false`"},
      {"release=1", "provided string was not `true` or `false`"},
      {"release", "provided string was not `true` or `false`"},
      {"release=", "provided string was not `true` or `false`"},
      {"release=true%20", "provided string was not `true` or `false`"},
      {"release=true&release=true", "duplicate field `release`"},
      {"args=a&args=a", "duplicate field `args`"},
      // The first refusal ends the reading.
      {"release=no&args=a&args=b", "provided string was not `true` or `false`"},
  };
  for (const auto& c : driver) EXPECT_EQ(cause<v1::DriverBuildQuery>(c.query), c.cause) << c.query;

  // A "+" decodes to a space before the kind is looked up, which is why the expected text quotes "
  // vivado" with a leading space.
  const RefusalCase store[] = {
      {"kind=Vivado", "unknown variant `Vivado`, expected `vivado` or `talvex`"},
      {"kind=", "unknown variant ``, expected `vivado` or `talvex`"},
      {"kind", "unknown variant ``, expected `vivado` or `talvex`"},
      {"kind=artifact", "unknown variant `artifact`, expected `vivado` or `talvex`"},
      {"kind=+vivado", "unknown variant ` vivado`, expected `vivado` or `talvex`"},
      {"kind=vivado&kind=talvex", "duplicate field `kind`"},
  };
  for (const auto& c : store) EXPECT_EQ(cause<v1::ObjectStoreQuery>(c.query), c.cause) << c.query;

  // "%2B" decodes to a lone plus sign and so has no digits left, while the raw "++1" decodes to
  // two spaces and a 1 and fails at the first space. 4294967296 is one more than the largest
  // 32-bit value.
  const RefusalCase bench[] = {
      {"concurrency=", "cannot parse integer from empty string"},
      {"concurrency", "cannot parse integer from empty string"},
      {"concurrency=-1", "invalid digit found in string"},
      {"concurrency=%2B", "invalid digit found in string"},
      {"concurrency=-", "invalid digit found in string"},
      {"concurrency=++1", "invalid digit found in string"},
      {"concurrency=1.0", "invalid digit found in string"},
      {"concurrency=%208", "invalid digit found in string"},
      {"concurrency=4294967296", "number too large to fit in target type"},
      {"concurrency=99999999999999999999999", "number too large to fit in target type"},
      // Read from the left: the overflow comes before the bad character.
      {"concurrency=99999999999x", "number too large to fit in target type"},
      {"filter=a&filter=a", "duplicate field `filter`"},
      {"ignore=&ignore=", "duplicate field `ignore`"},
  };
  for (const auto& c : bench) EXPECT_EQ(cause<v1::BenchQuery>(c.query), c.cause) << c.query;

  // A second occurrence is refused whether its value differs, as for part, or is the same, as for
  // variant.
  const RefusalCase vivado[] = {
      {"verbose=yes", "provided string was not `true` or `false`"},
      {"info_with_stack=False", "provided string was not `true` or `false`"},
      {"part=a&part=b", "duplicate field `part`"},
      {"variant=a&variant=a", "duplicate field `variant`"},
  };
  for (const auto& c : vivado)
    EXPECT_EQ(cause<v1::VivadoSessionQuery>(c.query), c.cause) << c.query;

  // "Path" and "other" are unknown names and are ignored, so what gets reported is the missing
  // required field, not the strange one.
  const RefusalCase file[] = {
      {"", "missing field `path`"},
      {"Path=a", "missing field `path`"},
      {"other=1", "missing field `path`"},
      {"path=a&path=a", "duplicate field `path`"},
  };
  for (const auto& c : file) EXPECT_EQ(cause<v1::GeneratedFileQuery>(c.query), c.cause) << c.query;
}

TEST(ParseQuery, DefaultsWhenAbsent) {
  EXPECT_EQ(*v1::parse_query<v1::ObjectStoreQuery>(""), v1::ObjectStoreQuery{});
  EXPECT_EQ(*v1::parse_query<v1::DriverBuildQuery>(""), v1::DriverBuildQuery{});
  EXPECT_EQ(*v1::parse_query<v1::VivadoSessionQuery>(""), v1::VivadoSessionQuery{});
  EXPECT_EQ(*v1::parse_query<v1::BenchQuery>(""), v1::BenchQuery{});
  // Comparing with a default-constructed record would still pass if a default itself changed, so
  // the members are also checked one by one.
  auto bench = *v1::parse_query<v1::BenchQuery>("");
  EXPECT_FALSE(bench.filter || bench.standard || bench.concurrency || bench.ignore);
  auto driver = *v1::parse_query<v1::DriverBuildQuery>("");
  EXPECT_FALSE(driver.release);
  EXPECT_FALSE(driver.args);
}

TEST(ParseQuery, Values) {
  auto store = v1::parse_query<v1::ObjectStoreQuery>("kind=talvex");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->kind, v1::TargetKind::Talvex);
  EXPECT_EQ(v1::parse_query<v1::ObjectStoreQuery>("kind=vivado")->kind, v1::TargetKind::Vivado);

  // "%2F" decodes to a slash and "+" to a space, and the unknown x does not disturb the result.
  auto file = v1::parse_query<v1::GeneratedFileQuery>("path=target%2Ftrov-project%2Fa+b.vhdl&x=1");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->path, "target/trov-project/a b.vhdl");
  // Presence alone satisfies a required field: both forms mark path as seen and store an empty
  // string.
  EXPECT_EQ(v1::parse_query<v1::GeneratedFileQuery>("path=")->path, "");
  EXPECT_EQ(v1::parse_query<v1::GeneratedFileQuery>("path")->path, "");
  EXPECT_EQ(v1::parse_query<v1::GeneratedFileQuery>("path=a/b/c")->path, "a/b/c");

  // The plus sign becomes a space, and args is kept as one string; splitting is left to
  // arguments().
  auto driver = v1::parse_query<v1::DriverBuildQuery>("release=true&args=--features+foo");
  ASSERT_TRUE(driver.has_value());
  EXPECT_TRUE(driver->release);
  EXPECT_EQ(driver->args, "--features foo");
  EXPECT_FALSE(v1::parse_query<v1::DriverBuildQuery>("release=false")->release);

  auto vivado = v1::parse_query<v1::VivadoSessionQuery>(
      "part=xc7a&variant=&verbose=true&info_with_stack=false");
  ASSERT_TRUE(vivado.has_value());
  EXPECT_EQ(vivado->part, "xc7a");
  EXPECT_EQ(vivado->variant, "");  // present and empty, not absent
  EXPECT_TRUE(vivado->verbose);
  EXPECT_FALSE(vivado->info_with_stack);

  // "%2B8" decodes to "+8", and the reader drops the one leading plus sign before reading the
  // digits.
  auto bench =
      v1::parse_query<v1::BenchQuery>("filter=%20tb_&standard=&concurrency=%2B8&ignore=a,b");
  ASSERT_TRUE(bench.has_value());
  EXPECT_EQ(bench->filter, " tb_");  // not trimmed
  EXPECT_EQ(bench->standard, "");
  EXPECT_EQ(bench->concurrency, 8u);
  EXPECT_EQ(bench->ignore, "a,b");
  // Zero is a present value, not an absent one; 4294967295 is the largest accepted number, and
  // leading zeros do not count towards the limit.
  EXPECT_EQ(v1::parse_query<v1::BenchQuery>("concurrency=0")->concurrency, 0u);
  EXPECT_EQ(v1::parse_query<v1::BenchQuery>("concurrency=4294967295")->concurrency, 4294967295u);
  EXPECT_EQ(v1::parse_query<v1::BenchQuery>("concurrency=0004")->concurrency, 4u);
}

TEST(ParseQuery, UnknownParametersAndShapes) {
  // Any other name, any value, repeated: ignored. Names are case-sensitive.
  auto bench = v1::parse_query<v1::BenchQuery>(
      "x=1&x=2&Filter=a&FILTER=b&%zz=%&&&filter=f&=v&release=maybe");
  // The value "maybe" for release causes no fault because BenchQuery has no such field, so no
  // reader ever sees it.
  ASSERT_TRUE(bench.has_value()) << bench.error().detail;
  EXPECT_EQ(bench->filter, "f");
  // A value holding "=" keeps it; the name ends at the first "=".
  EXPECT_EQ(v1::parse_query<v1::BenchQuery>("filter=a=b")->filter, "a=b");
  // Percent-escapes decode; a malformed one stays as it is; bytes that are not UTF-8 become U+FFFD.
  EXPECT_EQ(v1::parse_query<v1::BenchQuery>("filter=%41%2b%zz%4")->filter, "A+%zz%4");
  // The three bytes are U+FFFD in UTF-8, put in place of the single byte 0xFF.
  EXPECT_EQ(v1::parse_query<v1::BenchQuery>("filter=%FF")->filter, "\xef\xbf\xbd");
  // An escaped name counts as the field.
  EXPECT_EQ(cause<v1::BenchQuery>("filter=a&%66ilter=b"), "duplicate field `filter`");
}

TEST(BenchQueryIgnored, Splitting) {
  // Only commas separate names, so "my dir" stays whole. Pieces left empty by trimming vanish, as
  // between the two commas of " a , b ,, c ", while the repeated x is kept.
  const std::pair<std::optional<std::string>, Strings> cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {",,,", {}},
      {" a , b ,, c ", {"a", "b", "c"}},
      {"x,x", {"x", "x"}},
      {"my dir", {"my dir"}},
      {"\t a\u00a0,\u3000b\u2003", {"a", "b"}},  // Unicode white space is trimmed
      {",a,", {"a"}},
      {"\xc3\xa9t\xc3\xa9", {"\xc3\xa9t\xc3\xa9"}},
  };
  for (const auto& [ignore, expected] : cases) {
    v1::BenchQuery q;
    q.ignore = ignore;
    // Prints the input with a failure and shows an absent list as "<absent>", which tells it apart
    // from an empty one.
    EXPECT_EQ(q.ignored(), expected) << ignore.value_or("<absent>");
  }
}

TEST(DriverBuildQueryArguments, Splitting) {
  // No shell syntax applies: quotes and backslashes stay in the pieces, and the space inside 'a b'
  // still splits. The line separator U+2028, the control U+0085 and the no-break space U+00A0
  // split just as a plain space does.
  const std::pair<std::optional<std::string>, Strings> cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"   ", {}},
      {"--features  foo\t--locked", {"--features", "foo", "--locked"}},
      {"--cfg 'a b'", {"--cfg", "'a", "b'"}},
      {" --x=\"1\"\\ y ", {"--x=\"1\"\\", "y"}},
      {"a\u2028b\u0085c\u00a0d", {"a", "b", "c", "d"}},
      {"\xc3\xa9 \xe2\x82\xac", {"\xc3\xa9", "\xe2\x82\xac"}},
  };
  for (const auto& [args, expected] : cases) {
    v1::DriverBuildQuery q;
    q.args = args;
    EXPECT_EQ(q.arguments(), expected) << args.value_or("<absent>");
  }
}

// Joins the two steps that are otherwise tested apart: decoding turns the plus sign into a space,
// and arguments() then splits there.
TEST(DriverBuildQueryArguments, PlusInTheQueryIsASpace) {
  auto q = v1::parse_query<v1::DriverBuildQuery>("args=--features+foo");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->arguments(), (Strings{"--features", "foo"}));
}

// The lookup neither trims nor guesses: a leading space is enough to give no kind.
TEST(TargetKind, TextForms) {
  EXPECT_EQ(v1::to_string(v1::TargetKind::Vivado), "vivado");
  EXPECT_EQ(v1::to_string(v1::TargetKind::Talvex), "talvex");
  EXPECT_EQ(v1::target_kind_from_string("talvex"), v1::TargetKind::Talvex);
  EXPECT_EQ(v1::target_kind_from_string("artifact"), std::nullopt);
  EXPECT_EQ(v1::target_kind_from_string(" vivado"), std::nullopt);
}

}  // namespace
