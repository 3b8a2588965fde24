/*
 * Checks how a workspace picks its variant, its target part and its top-level entity, using
 * records built in memory without any files. Small builders fill either the variants or the target
 * parts. The `outcome` overloads turn a selection result into one string, so tables of cases can
 * compare chosen names, the null result and full error texts alike. Rows without a name or query
 * are also run through the matching default function, which must agree. The error texts are
 * compared in full, so a change of wording in the messages has to be made here too.
 */
#include <gtest/gtest.h>

#include "trov-lib/workspace.hpp"

namespace trov_lib {
namespace {

// The selection errors take part in the common error shape.
static_assert(platform::ChainedError<VariantSelectError>);
static_assert(platform::ChainedError<TargetSelectError>);

// Leaves the target parts empty, so the record describes a workspace that uses variants only. The
// members are filled by position, so reordering them in `WorkspaceInfo` affects this builder.
WorkspaceInfo with_variants(std::vector<Variant> variants,
                            std::optional<std::string> top = std::nullopt) {
  WorkspaceInfo info{"ws", "1", {}, std::move(variants), std::move(top)};
  return info;
}

// The counterpart for target parts: variants and the workspace's top stay empty.
WorkspaceInfo with_parts(std::vector<TargetPart> parts) {
  return WorkspaceInfo{"ws", "1", std::move(parts), {}, {}};
}

Variant variant(std::string name, bool is_default = false,
                std::optional<std::string> top = std::nullopt) {
  return Variant{std::move(name), "part-" + name, is_default, {}, std::move(top)};
}

// The chosen variant's name, "<none>", or the error text.
std::string outcome(const std::expected<const Variant*, VariantSelectError>& r) {
  if (!r) return r.error().message();
  // Success may still carry a null pointer, when there was nothing to choose from, so it is tested
  // before it is followed.
  return *r ? (*r)->name : "<none>";
}

// The value is a pointer to a string inside an expected object, hence the two dereferences on
// success.
std::string outcome(const std::expected<const std::string*, TargetSelectError>& r) {
  if (!r) return r.error().message();
  return *r ? **r : "<none>";
}

TEST(VariantSelection, DefaultAndByName) {
  const auto none = with_variants({});
  const auto one = with_variants({variant("solo")});
  const auto two_unmarked = with_variants({variant("a"), variant("b")});
  // The mark is on the middle entry, so picking simply the first or the last one would fail the
  // test.
  const auto marked = with_variants({variant("a"), variant("b", true), variant("c")});
  // The quote inside the first name checks the escaping in the message, and the unmarked `b`
  // between the two marks must not be listed.
  const auto twice = with_variants({variant("x\"1", true), variant("b"), variant("c", true)});
  struct Case {
    // Cases only point at the records above, which therefore have to stay alive until the loop is
    // done.
    const WorkspaceInfo* info;
    std::optional<std::string_view> name;
    std::string expected;
  };
  const Case cases[] = {
      {&none, std::nullopt, "<none>"},
      {&none, "a", "no `[[workspace.variants]]` entry named `a`"},
      {&one, std::nullopt, "solo"},
      {&two_unmarked, std::nullopt,
       "workspace has 2 `[[workspace.variants]]` entries but none are marked `default = true`; add "
       "`default = true` "
       "to exactly one entry"},
      {&two_unmarked, "b", "b"},
      {&marked, std::nullopt, "b"},
      {&marked, "c", "c"},
      {&marked, "C", "no `[[workspace.variants]]` entry named `C`"},
      {&marked, " c", "no `[[workspace.variants]]` entry named ` c`"},
      {&twice, std::nullopt,
       "workspace has multiple `[[workspace.variants]]` entries marked `default = true` "
       "([\"x\\\"1\", \"c\"]); only "
       "one may be default"},
  };
  for (const auto& c : cases) {
    // The failure text names the row by its input, since all rows share this one assertion.
    EXPECT_EQ(outcome(c.info->select_variant(c.name)), c.expected) << c.name.value_or("<no name>");
    if (!c.name) {
      EXPECT_EQ(outcome(c.info->default_variant()), c.expected);
    }
  }
}

TEST(VariantSelection, ResolveTop) {
  const auto info = with_variants({variant("a", false, "a_top"), variant("b")}, "ws_top");
  EXPECT_EQ(info.resolve_top("a"), "a_top");
  // Variant `b` exists but has no top of its own, so it inherits `ws_top`.
  EXPECT_EQ(info.resolve_top("b"), "ws_top");
  // An unknown name is not an error for this lookup and gives the same result as no name.
  EXPECT_EQ(info.resolve_top("unknown"), "ws_top");
  EXPECT_EQ(info.resolve_top(std::nullopt), "ws_top");
  // With no top on the variant or the workspace, the answer is absent.
  EXPECT_EQ(with_variants({variant("b")}).resolve_top("b"), std::nullopt);
}

TEST(TargetSelection, DefaultExactAndSubstring) {
  const auto none = with_parts({});
  const auto one = with_parts({{"xc7a35tcpg236-1", false}});
  // The two parts share the prefix `xc7a`, so that query is ambiguous, while `100t` occurs only in
  // the second one.
  const auto two = with_parts({{"xc7a35tcpg236-1", false}, {"xc7a100tcsg324-1", false}});
  // The first part is a prefix of the second, and the mark is on the longer one. The query
  // `xc7a35t` must still give the shorter part, because an exact match beats both substrings and
  // marks.
  const auto nested = with_parts({{"xc7a35t", false}, {"xc7a35tcpg236-1", true}});
  const auto twice = with_parts({{"p1", true}, {"p2", false}, {"p3", true}});
  // Equal parts with the mark on the second show that an exact query stops at the first entry
  // instead of reporting ambiguity or following the mark.
  const auto same = with_parts({{"p", false}, {"p", true}});
  struct Case {
    const WorkspaceInfo* info;
    std::optional<std::string_view> query;
    std::string expected;
  };
  const Case cases[] = {
      {&none, std::nullopt, "<none>"},
      {&none, "x", "no `[[target-parts]]` entry matches `x`"},
      {&none, "", "no `[[target-parts]]` entry matches ``"},
      {&one, std::nullopt, "xc7a35tcpg236-1"},
      {&one, "", "xc7a35tcpg236-1"},
      {&two, std::nullopt,
       "workspace has 2 `[[target-parts]]` entries but none are marked `default = true`; add "
       "`default = true` to "
       "exactly one entry"},
      {&two, "100t", "xc7a100tcsg324-1"},
      {&two, "xc7a",
       "`xc7a` matches multiple `[[target-parts]]` entries ([\"xc7a35tcpg236-1\", "
       "\"xc7a100tcsg324-1\"]); "
       "disambiguate with a longer substring or the full part ID"},
      {&two, "",
       "`` matches multiple `[[target-parts]]` entries ([\"xc7a35tcpg236-1\", "
       "\"xc7a100tcsg324-1\"]); disambiguate "
       "with a longer substring or the full part ID"},
      {&two, "XC7A", "no `[[target-parts]]` entry matches `XC7A`"},
      {&nested, "xc7a35t", "xc7a35t"},
      {&nested, std::nullopt, "xc7a35tcpg236-1"},
      {&twice, std::nullopt,
       "workspace has multiple `[[target-parts]]` entries marked `default = true` ([\"p1\", "
       "\"p3\"]); only one may "
       "be default"},
      {&same, "p", "p"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.info->select_target_part(c.query)), c.expected)
        << c.query.value_or("<no query>");
    if (!c.query) {
      EXPECT_EQ(outcome(c.info->default_target_part()), c.expected);
    }
  }
  // Equal parts: the first entry's, as a reference into the record.
  EXPECT_EQ(*same.select_target_part("p"), &same.target_parts[0].part);
}

// Target part selection reads `target_parts` only. In a workspace with variants the default is
// therefore null, not an error, while an explicit query fails as having no match.
TEST(TargetSelection, VariantsModeHasNoParts) {
  const auto info = with_variants({variant("a")});
  EXPECT_EQ(outcome(info.select_target_part(std::nullopt)), "<none>");
  EXPECT_EQ(outcome(info.select_target_part("part-a")),
            "no `[[target-parts]]` entry matches `part-a`");
}

}  // namespace
}  // namespace trov_lib
