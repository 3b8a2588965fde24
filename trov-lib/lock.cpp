// File: trov-lib/lock.cpp
#include "trov-lib/lock.hpp"

#include <fmt/format.h>

#include "platform/base/error.hpp"
#include "platform/text/unicode.hpp"
#include "platform/toml/record.hpp"
#include "trov-lib/internal/files.hpp"

namespace trov_lib {

namespace {

namespace ptoml = platform::toml;
using ptoml::assign;
using ptoml::ReadError;
using ptoml::RecordReader;
using Node = ::toml::node;

// The string is stored as it stands, with no normalising, no check that it exists and no joining
// with the cache directory. A node of any other type is an error, so `path = 7` reports "expected
// path string".
std::expected<std::filesystem::path, ReadError> read_path(const ptoml::Document& doc,
                                                          const Node& node) {
  if (const auto* s = node.as_string()) return std::filesystem::path(s->get());
  return std::unexpected(ptoml::invalid_type(doc, node, "path string"));
}

// The readers write straight into `out`, which is returned only once `r.read()` has succeeded. An
// absent optional field leaves the member's default: no branch, empty lists, false flags.
std::expected<LockedDependency, ReadError> read_entry(const ptoml::Document& doc,
                                                      const Node& node) {
  LockedDependency out;
  RecordReader r(doc, node, "struct LockedDependency");
  // Generic because it fills both a plain string and the optional `branch`. The returned reader
  // keeps a reference to the member, so `out` has to outlive the `r.read()` call.
  auto str = [&](auto& field) {
    return [&doc, &field](const Node& n) { return assign(field, ptoml::read_string(doc, n)); };
  };
  auto boolean = [&](bool& field) {
    return [&doc, &field](const Node& n) { return assign(field, ptoml::read_bool(doc, n)); };
  };
  auto list = [&](std::vector<std::string>& field) {
    return [&doc, &field](const Node& n) { return assign(field, ptoml::read_string_list(doc, n)); };
  };
  r.required("repo", str(out.repo));
  r.optional("branch", str(out.branch));
  r.required("commit", str(out.commit));
  r.optional("src", list(out.src));
  r.required("path", [&](const Node& n) { return assign(out.path, read_path(doc, n)); });
  r.optional("recursive", boolean(out.recursive));
  r.optional("sim_only", boolean(out.sim_only));
  r.optional("submodules", boolean(out.submodules));
  r.optional("exclude", list(out.exclude));
  if (auto ok = r.read(); !ok) return std::unexpected(std::move(ok).error());
  return out;
}

// `key` is written unquoted, so it must be a valid bare TOML key. Nothing or one item stays on one
// line, as in `src = ["hdl"]`; from two items on, each gets its own indented line with a trailing
// comma.
void write_list(std::string& out, std::string_view key, const std::vector<std::string>& items) {
  out += key;
  out += " = [";
  if (items.size() <= 1) {
    if (!items.empty()) out += ptoml::quote_string(items.front());
    out += "]\n";
    return;
  }
  out += '\n';
  for (const auto& item : items) {
    out += "    ";
    out += ptoml::quote_string(item);
    out += ",\n";
  }
  out += "]\n";
}

}  // namespace

// `doc` owns the parsed tree that the readers look into, so it stays alive until `r.read()` is
// done.
std::expected<LockFile, ReadError> parse_lock_file(std::string text) {
  auto doc = ptoml::Document::parse(std::move(text));
  if (!doc) return std::unexpected(std::move(doc).error());
  LockFile lock;
  RecordReader r(*doc, doc->root(), "struct LockFile");
  // The key itself is required: an empty text is refused, while a bare `[dependencies]` gives an
  // empty map.
  r.required("dependencies", [&](const Node& n) {
    return ptoml::read_map(*doc, n, lock.dependencies,
                           [&](const Node& v) { return read_entry(*doc, v); });
  });
  if (auto ok = r.read(); !ok) return std::unexpected(std::move(ok).error());
  return lock;
}

std::expected<std::string, ptoml::WriteError> render_lock_file(const LockFile& lock) {
  // The loop below would produce an empty text here, which `parse_lock_file` refuses for want of
  // `dependencies`.
  if (lock.dependencies.empty()) return std::string("[dependencies]\n");
  std::string out;
  bool first = true;
  for (const auto& [name, dep] : lock.dependencies) {
    const std::string& path = dep.path.native();
    // Checked apart from the whole text below so that the error can name the path as the culprit.
    if (!platform::text::is_valid_utf8(path))
      return std::unexpected(ptoml::WriteError{"path contains invalid UTF-8 characters"});
    if (!first) out += '\n';
    first = false;
    // The name may need quoting: `a.b c` becomes `[dependencies."a.b c"]`, since a bare dot would
    // open a nested table.
    out += fmt::format("[dependencies.{}]\n", ptoml::key_text(name));
    out += fmt::format("repo = {}\n", ptoml::quote_string(dep.repo));
    // TOML has no null, so leaving the line out is what reads back as an absent branch.
    if (dep.branch) out += fmt::format("branch = {}\n", ptoml::quote_string(*dep.branch));
    out += fmt::format("commit = {}\n", ptoml::quote_string(dep.commit));
    write_list(out, "src", dep.src);
    out += fmt::format("path = {}\n", ptoml::quote_string(path));
    out += fmt::format("recursive = {}\n", dep.recursive);
    out += fmt::format("sim_only = {}\n", dep.sim_only);
    out += fmt::format("submodules = {}\n", dep.submodules);
    write_list(out, "exclude", dep.exclude);
  }
  // Records built in memory may carry any bytes; a lock that is not UTF-8 could not be read back.
  if (!platform::text::is_valid_utf8(out))
    return std::unexpected(ptoml::WriteError{"string contains invalid UTF-8 characters"});
  return out;
}

std::expected<LockFile, trov_core::TrovError> load_lock_file(const std::filesystem::path& root) {
  const std::filesystem::path file = root / "trov.lock";
  // Only a missing file is a Config error. A directory of that name passes this test and fails in
  // the read below as FileSystem.
  if (!internal::metadata_exists(file))
    return std::unexpected(
        trov_core::TrovError::Config{fmt::format("No trov.lock file found in {}", root.string())});
  auto text = internal::read_utf8_file(file);
  if (!text)
    return std::unexpected(trov_core::TrovError::FileSystem{
        fmt::format("Failed to read trov.lock: {}", text.error())});
  auto lock = parse_lock_file(std::move(*text));
  if (!lock) return std::unexpected(trov_core::TrovError(std::move(lock).error()));
  return lock;
}

std::expected<void, trov_core::TrovError> write_lock_file(const std::filesystem::path& root,
                                                          const LockFile& lock) {
  // The whole text is rendered before the disk is touched, so a record that cannot be written
  // leaves the existing lock file as it was.
  auto text = render_lock_file(lock);
  if (!text) return std::unexpected(trov_core::TrovError(std::move(text).error()));
  if (auto ok = internal::write_file_atomically(root / "trov.lock", *text); !ok)
    return std::unexpected(trov_core::TrovError::FileSystem{fmt::format(
        "Failed to write trov.lock file: {}", platform::system_error_text(ok.error()))});
  return {};
}

}  // namespace trov_lib
