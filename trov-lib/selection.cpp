// File: trov-lib/selection.cpp
// Choosing a variant, a target part and the top-level entity of a workspace.
#include <fmt/format.h>

#include "platform/text/rust_debug.hpp"
#include "trov-lib/select_error.hpp"
#include "trov-lib/workspace.hpp"

namespace trov_lib {

namespace {

// Merges the call operators of several lambdas into one overload set, so that `std::visit` picks
// the handler by the type of the active alternative. An alternative that no handler accepts is a
// compile error, so adding an error kind forces a new text here. The template arguments are
// deduced from the braces without a deduction guide, which needs C++20.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

using platform::text::debug_list;

}  // namespace

std::string VariantSelectError::message() const {
  return std::visit(
      Overload{
          [](const BothModes&) {
            // `std::visit` requires one return type from all handlers. The others return
            // `std::string` from `fmt::format`, so this literal has to be wrapped.
            return std::string(
                "workspace declares both `[[target-parts]]` and `[[workspace.variants]]` \u2014 "
                "they're mutually "
                "exclusive; variants own their parts inline, so remove `[[target-parts]]`");
          },
          [](const NoDefault& e) {
            return fmt::format(
                "workspace has {} `[[workspace.variants]]` entries but none are marked `default = "
                "true`; add "
                "`default = true` to exactly one entry",
                e.count);
          },
          [](const MultipleDefaults& e) {
            // The names are printed as a quoted, escaped list: `x"1` and `c` appear as `["x\"1",
            // "c"]`.
            return fmt::format(
                "workspace has multiple `[[workspace.variants]]` entries marked `default = true` "
                "({}); only one "
                "may be default",
                debug_list(e.names));
          },
          [](const UnknownVariant& e) {
            return fmt::format("no `[[workspace.variants]]` entry named `{}`", e.name);
          },
          [](const DuplicateName& e) {
            return fmt::format(
                "duplicate variant name `{}` in `[[workspace.variants]]` \u2014 variant names must "
                "be unique",
                e.name);
          },
      },
      value);
}

std::string TargetSelectError::message() const {
  return std::visit(Overload{
                        [](const NoDefault& e) {
                          return fmt::format(
                              "workspace has {} `[[target-parts]]` entries but none are marked "
                              "`default = true`; add "
                              "`default = true` to exactly one entry",
                              e.count);
                        },
                        [](const MultipleDefaults& e) {
                          return fmt::format(
                              "workspace has multiple `[[target-parts]]` entries marked `default = "
                              "true` ({}); only one may be "
                              "default",
                              debug_list(e.parts));
                        },
                        [](const NoMatch& e) {
                          return fmt::format("no `[[target-parts]]` entry matches `{}`", e.query);
                        },
                        [](const Ambiguous& e) {
                          // The query is shown between backticks exactly as given, followed by the
                          // matching parts in the order the workspace lists them.
                          return fmt::format(
                              "`{}` matches multiple `[[target-parts]]` entries ({}); disambiguate "
                              "with a longer substring or the "
                              "full part ID",
                              e.query, debug_list(e.candidates));
                        },
                    },
                    value);
}

// Has three outcomes: a null pointer when the workspace has no variants, a pointer to the chosen
// one, or an error. The pointer refers into `variants`, so it must not outlive this record or a
// change to that list. Callers have to test for null as well as for an error.
std::expected<const Variant*, VariantSelectError> WorkspaceInfo::default_variant() const {
  if (variants.empty()) return nullptr;
  // A sole variant is the default whether or not it is marked.
  if (variants.size() == 1) return &variants.front();
  std::vector<const Variant*> marked;
  // All marks are collected instead of stopping at the first, because the error has to name every
  // marked variant.
  for (const auto& v : variants)
    if (v.default_) marked.push_back(&v);
  if (marked.empty())
    return std::unexpected(VariantSelectError{VariantSelectError::NoDefault{variants.size()}});
  if (marked.size() == 1) return marked.front();
  VariantSelectError::MultipleDefaults error;
  for (const auto* v : marked) error.names.push_back(v->name);
  return std::unexpected(VariantSelectError{std::move(error)});
}

// Without a name the default rules apply. A given name must match exactly, including case and
// spaces, and on an empty list it is an error, not the null result.
std::expected<const Variant*, VariantSelectError> WorkspaceInfo::select_variant(
    std::optional<std::string_view> name) const {
  if (!name) return default_variant();
  for (const auto& v : variants)
    if (v.name == *name) return &v;
  return std::unexpected(
      VariantSelectError{VariantSelectError::UnknownVariant{std::string(*name)}});
}

// Gives the chosen variant's own top when it has one, otherwise the workspace's, which may itself
// be absent. An unknown variant name also ends at the workspace's top and is not reported, so
// callers that must reject it need `select_variant`.
std::optional<std::string> WorkspaceInfo::resolve_top(
    std::optional<std::string_view> variant) const {
  if (variant) {
    for (const auto& v : variants) {
      if (v.name != *variant) continue;
      if (v.top) return v.top;
      // The first variant of that name decides; without its own top the search ends and the
      // fallback below applies.
      break;
    }
  }
  return top;
}

// Follows the same rules as `default_variant`, applied to `target_parts`: null for an empty list,
// a sole entry without a mark, otherwise exactly one mark. The result points at the part string
// inside the record.
std::expected<const std::string*, TargetSelectError> WorkspaceInfo::default_target_part() const {
  if (target_parts.empty()) return nullptr;
  if (target_parts.size() == 1) return &target_parts.front().part;
  std::vector<const std::string*> marked;
  for (const auto& t : target_parts)
    if (t.default_) marked.push_back(&t.part);
  if (marked.empty())
    return std::unexpected(TargetSelectError{TargetSelectError::NoDefault{target_parts.size()}});
  if (marked.size() == 1) return marked.front();
  TargetSelectError::MultipleDefaults error;
  for (const auto* p : marked) error.parts.push_back(*p);
  return std::unexpected(TargetSelectError{std::move(error)});
}

std::expected<const std::string*, TargetSelectError> WorkspaceInfo::select_target_part(
    std::optional<std::string_view> query) const {
  if (!query) return default_target_part();
  // Exact matches are tried before substrings. With `xc7a35t` and `xc7a35tcpg236-1` both listed,
  // the query `xc7a35t` would otherwise match both and the shorter part could never be selected.
  for (const auto& t : target_parts)
    if (t.part == *query) return &t.part;
  std::vector<const std::string*> candidates;
  // The substring may stand anywhere in the part and case counts. An empty query is found in every
  // part, so it selects a sole entry and is ambiguous with two or more.
  for (const auto& t : target_parts)
    if (t.part.find(*query) != std::string::npos) candidates.push_back(&t.part);
  if (candidates.size() == 1) return candidates.front();
  if (candidates.empty())
    return std::unexpected(TargetSelectError{TargetSelectError::NoMatch{std::string(*query)}});
  // Default marks play no role here: a query that fits several parts is refused even if one of
  // them is the default.
  TargetSelectError::Ambiguous error{std::string(*query), {}};
  for (const auto* p : candidates) error.candidates.push_back(*p);
  return std::unexpected(TargetSelectError{std::move(error)});
}

}  // namespace trov_lib
