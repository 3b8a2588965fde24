// File: trov-lib/workspace.cpp
// Reading `trov.toml` and checking what the record mapping cannot.
#include "trov-lib/workspace.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "platform/toml/record.hpp"
#include "trov-lib/internal/files.hpp"

namespace trov_lib {

namespace {

namespace ptoml = platform::toml;
using ptoml::assign;
using ptoml::ReadError;
using ptoml::RecordReader;
using Node = ::toml::node;

// A ReadError raised deep in a nested record can be handed up through the readers unchanged,
// because they share this error type.
template <class T>
using Result = std::expected<T, ReadError>;

// A field converter that stores the converted value into `out`.
template <class T, class Read>
RecordReader::Convert into(T& out, const ptoml::Document& doc, Read read) {
  // The lambda keeps references to the target field and the document, so it may run only while
  // both are alive. Registering a field reads nothing by itself; the callers run these converters
  // through `r.read()` before they return.
  return [&out, &doc, read](const Node& n) { return assign(out, read(doc, n)); };
}

// An array whose elements are records of one kind.
template <class T, class ReadOne>
Result<void> read_record_list(const ptoml::Document& doc, const Node& node, std::vector<T>& out,
                              ReadOne read_one) {
  // The type is checked before `out` is cleared, so a value that is not an array leaves the list
  // as it was.
  const auto* array = node.as_array();
  if (array == nullptr) return std::unexpected(ptoml::invalid_type(doc, node, "a sequence"));
  out.clear();
  for (const auto& element : *array) {
    // A fresh item for each element gives absent optional keys the struct's defaults, not the
    // values of the element before.
    T item;
    if (auto ok = read_one(doc, element, item); !ok) return ok;
    out.push_back(std::move(item));
  }
  return {};
}

// Without a `default` key the field keeps the false it was built with; a `part` key is demanded.
Result<void> read_target_part(const ptoml::Document& doc, const Node& node, TargetPart& out) {
  RecordReader r(doc, node, "struct TargetPart");
  r.required("part", into(out.part, doc, ptoml::read_string));
  r.optional("default", into(out.default_, doc, ptoml::read_bool));
  return r.read();
}

Result<void> read_variant(const ptoml::Document& doc, const Node& node, Variant& out) {
  RecordReader r(doc, node, "struct Variant");
  r.required("name", into(out.name, doc, ptoml::read_string));
  r.required("part", into(out.part, doc, ptoml::read_string));
  r.optional("default", into(out.default_, doc, ptoml::read_bool));
  r.optional("exclusive", into(out.exclusive, doc, ptoml::read_string_list));
  r.optional("top", into(out.top, doc, ptoml::read_string));
  return r.read();
}

Result<void> read_workspace_info(const ptoml::Document& doc, const Node& node, WorkspaceInfo& out) {
  RecordReader r(doc, node, "struct WorkspaceInfo");
  r.required("name", into(out.name, doc, ptoml::read_string));
  r.required("version", into(out.version, doc, ptoml::read_string));
  // List fields need a lambda in place of `into`, since read_record_list fills the vector in place
  // and returns no value to assign.
  r.optional("target-parts", [&](const Node& n) {
    return read_record_list(doc, n, out.target_parts, read_target_part);
  });
  r.optional("variants",
             [&](const Node& n) { return read_record_list(doc, n, out.variants, read_variant); });
  r.optional("top", into(out.top, doc, ptoml::read_string));
  return r.read();
}

Result<void> read_targets(const ptoml::Document& doc, const Node& node, TargetsConfig& out) {
  RecordReader r(doc, node, "struct TargetsConfig");
  r.optional("supported", into(out.supported, doc, ptoml::read_string_list));
  // The TOML key is spelled with a hyphen, whereas `sim_only` in a dependency takes an underscore.
  r.optional("not-supported", into(out.not_supported, doc, ptoml::read_string_list));
  return r.read();
}

// The keys of a dependency that belong to neither source arm.
using Entries = std::vector<std::pair<std::string, const Node*>>;

// Maps the collected entries onto one source arm; any failure only means "not this arm".
bool read_git_arm(const ptoml::Document& doc, const Entries& entries, DependencySource::Git& out) {
  bool has_repo = false;
  for (const auto& [key, node] : entries) {
    // Starts out as success, so a key this arm does not know, such as `path`, is passed over
    // without ruling the arm out.
    Result<void> ok;
    if (key == "repo") {
      ok = assign(out.repo, ptoml::read_string(doc, *node));
      has_repo = true;
    } else if (key == "branch") {
      ok = assign(out.branch, ptoml::read_string(doc, *node));
    } else if (key == "commit") {
      ok = assign(out.commit, ptoml::read_string(doc, *node));
    } else if (key == "submodules") {
      ok = assign(out.submodules, ptoml::read_bool(doc, *node));
    }
    if (!ok) return false;
  }
  // Only the presence of `repo` counts: `branch` alone does not make a git source, while an empty
  // `repo` string does.
  return has_repo;
}

bool read_path_arm(const ptoml::Document& doc, const Entries& entries,
                   DependencySource::Path& out) {
  bool has_path = false;
  for (const auto& [key, node] : entries) {
    // Other keys are not even converted here, so `{ path = "../n", repo = 5 }` fails the git arm
    // on the 5 and still yields the path "../n".
    if (key != "path") continue;
    if (!assign(out.path, ptoml::read_string(doc, *node))) return false;
    has_path = true;
  }
  return has_path;
}

Result<Dependency> read_dependency(const ptoml::Document& doc, const Node& node) {
  Dependency out;
  Entries source_entries;
  RecordReader r(doc, node, "struct Dependency");
  r.optional("src", into(out.src, doc, ptoml::read_string_list));
  r.optional("recursive", into(out.recursive, doc, ptoml::read_bool));
  r.optional("sim_only", into(out.sim_only, doc, ptoml::read_bool));
  r.optional("exclude", into(out.exclude, doc, ptoml::read_string_list));
  // The entries hold pointers into the parsed document, which must outlive them; they are used up
  // before this function returns.
  r.rest([&](const ::toml::key& key, const Node& value) {
    source_entries.emplace_back(std::string(key.str()), &value);
  });
  // Must run before the arms are tried, because reading is what fills `source_entries`. It also
  // lets a bad shared field, such as `recursive = "yes"`, report its own place and type instead of
  // the general source error below.
  if (auto ok = r.read(); !ok) return std::unexpected(std::move(ok).error());

  // The source is untagged: the first arm whose keys all convert wins.
  DependencySource::Git git;
  // Git goes first, so a dependency with both a valid `repo` and a `path` becomes a git source and
  // its `path` is dropped.
  if (read_git_arm(doc, source_entries, git)) {
    out.source.value = std::move(git);
    return out;
  }
  DependencySource::Path path;
  if (read_path_arm(doc, source_entries, path)) {
    out.source.value = std::move(path);
    return out;
  }
  // The arms return only a bool, so their own errors are gone by now and the message points at the
  // whole dependency. `{ repo = 5 }` ends here, not with a type error at the 5.
  return std::unexpected(doc.error_at(
      node.source(), "data did not match any variant of untagged enum DependencySource"));
}

Result<void> read_dependencies(const ptoml::Document& doc, const Node& node,
                               std::unordered_map<std::string, Dependency>& out) {
  return ptoml::read_map(doc, node, out,
                         [&](const Node& value) { return read_dependency(doc, value); });
}

// What loading checks beyond the mapping: one mode only, unique variant names.
std::expected<void, VariantSelectError> validate(const WorkspaceInfo& info) {
  // Tests for content, not for the key, so `target-parts = []` beside variants is accepted.
  if (!info.variants.empty() && !info.target_parts.empty())
    return std::unexpected(VariantSelectError{VariantSelectError::BothModes{}});
  // The views point into the names held by `info`, which stays unchanged during the loop, so no
  // string is copied.
  std::unordered_set<std::string_view> seen;
  for (const auto& variant : info.variants) {
    // Stops at the first name already seen: for a, b, b, a the third entry fails and `b` is
    // reported. The comparison is exact, so `A` and `a` may coexist.
    if (!seen.insert(variant.name).second)
      return std::unexpected(VariantSelectError{VariantSelectError::DuplicateName{variant.name}});
  }
  return {};
}

}  // namespace

std::expected<WorkspaceConfig, ReadError> parse_workspace_config(std::string text) {
  auto doc = ptoml::Document::parse(std::move(text));
  if (!doc) return std::unexpected(std::move(doc).error());
  WorkspaceConfig config;
  std::optional<TargetsConfig> targets;
  RecordReader r(*doc, doc->root(), "struct WorkspaceConfig");
  r.required("workspace",
             [&](const Node& n) { return read_workspace_info(*doc, n, config.workspace); });
  r.optional("dependencies",
             [&](const Node& n) { return read_dependencies(*doc, n, config.dependencies); });
  r.optional("test-dependencies",
             [&](const Node& n) { return read_dependencies(*doc, n, config.test_dependencies); });
  // The optional is set only after a successful read, so a missing table stays nullopt while an
  // empty `[targets]` gives a config with two empty lists.
  r.optional("targets", [&](const Node& n) {
    TargetsConfig t;
    auto ok = read_targets(*doc, n, t);
    if (ok) config.targets = std::move(t);
    return ok;
  });
  if (auto ok = r.read(); !ok) return std::unexpected(std::move(ok).error());
  return config;
}

std::expected<WorkspaceConfig, trov_core::TrovError> load_workspace_config(
    const std::filesystem::path& root) {
  const std::filesystem::path file = root / "trov.toml";
  // Asked before reading, so that an absent file becomes a Config error and not a FileSystem one.
  if (!internal::metadata_exists(file))
    return std::unexpected(
        trov_core::TrovError::Config{fmt::format("No trov.toml file found in {}", root.string())});
  auto text = internal::read_utf8_file(file);
  if (!text)
    return std::unexpected(trov_core::TrovError::FileSystem{
        fmt::format("Failed to read trov.toml: {}", text.error())});
  auto config = parse_workspace_config(std::move(*text));
  if (!config) return std::unexpected(trov_core::TrovError(std::move(config).error()));
  // Needs the complete lists, so it follows parsing; a file with both a mapping error and a
  // repeated variant name reports the mapping error.
  if (auto ok = validate(config->workspace); !ok)
    return std::unexpected(trov_core::TrovError::Config{ok.error().message()});
  return config;
}

}  // namespace trov_lib
