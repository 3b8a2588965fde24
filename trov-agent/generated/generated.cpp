// File: trov-agent/generated/generated.cpp
#include "trov-agent/generated/generated.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "platform/fs/beneath.hpp"
#include "platform/fs/fd.hpp"
#include "platform/text/rust_debug.hpp"
#include "platform/text/unicode.hpp"
#include "tree-sync/digest.hpp"
#include "trov-lib/ip_stubs.hpp"

namespace trov_agent::generated {

using trov_api_types_versions::v1::FileEntry;

GeneratedError GeneratedError::unsafe_path(std::string path) {
  return GeneratedError(Kind::UnsafePath, std::move(path));
}

GeneratedError GeneratedError::not_found(std::string path) {
  return GeneratedError(Kind::NotFound, std::move(path));
}

GeneratedError GeneratedError::read(std::string path, std::error_code error) {
  GeneratedError e(Kind::Read, std::move(path));
  e.cause_.emplace(error);
  return e;
}

std::string GeneratedError::message() const {
  switch (kind_) {
    case Kind::UnsafePath:
      return fmt::format("'{}' is not a path this instance will hand out", path_);
    case Kind::NotFound:
      return fmt::format("no generated file at '{}'", path_);
    case Kind::Read:
      break;
  }
  return fmt::format("reading {}", path_);
}

std::string GeneratedError::debug_string() const {
  switch (kind_) {
    case Kind::UnsafePath:
      return fmt::format("UnsafePath({})", platform::text::debug_quote(path_));
    case Kind::NotFound:
      return fmt::format("NotFound({})", platform::text::debug_quote(path_));
    case Kind::Read:
      break;
  }
  return fmt::format("Read({}, {})", platform::text::debug_quote(path_),
                     cause_ ? cause_->message() : std::string());
}

std::uint64_t prepare(const std::filesystem::path& root) {
  auto written = trov_lib::write_ip_stubs_from_templates(root);
  return written ? static_cast<std::uint64_t>(*written) : 0;
}

namespace {

/// A file's identity on disk, to recognise a directory met again through a link.
using NodeId = std::pair<dev_t, ino_t>;

/// The walk below the root: relative paths of the files to hash.
class Walk {
 public:
  Walk(int root, std::string_view suffix, std::vector<std::string>& found)
      : root_(root), suffix_(suffix), found_(found) {}

  void directory(const std::string& rel) {
    auto dir = platform::fs::open_following_beneath(root_, rel, O_RDONLY | O_DIRECTORY);
    if (!dir) return;
    struct stat status{};
    if (::fstat(dir->get(), &status) != 0) return;
    // A link back to a directory already on the way down would make the walk endless.
    const NodeId id{status.st_dev, status.st_ino};
    if (!on_path_.insert(id).second) return;
    auto entries = platform::fs::read_directory(dir->get());
    if (entries) {
      for (const auto& entry : *entries) {
        if (!platform::text::is_valid_utf8(entry.name)) continue;
        const std::string child = rel + "/" + entry.name;
        struct stat child_status{};
        // Links are followed here as everywhere in the walk, but only while they stay below the
        // root; a link that leaves it is treated as absent.
        auto node = platform::fs::open_following_beneath(root_, child, O_PATH);
        if (!node || ::fstat(node->get(), &child_status) != 0) continue;
        if (S_ISDIR(child_status.st_mode)) {
          directory(child);
        } else if (S_ISREG(child_status.st_mode) && child.ends_with(suffix_)) {
          found_.push_back(child);
        }
      }
    }
    on_path_.erase(id);
  }

 private:
  int root_;
  std::string_view suffix_;
  std::vector<std::string>& found_;
  std::set<NodeId> on_path_;
};

/// The digest of the regular file `rel` below the root; nothing when it cannot be read. Opened
/// without blocking, so a FIFO put in a file's place never holds the caller.
std::optional<std::string> digest_of(int root, const std::string& rel) {
  auto file = platform::fs::open_following_beneath(root, rel, O_RDONLY | O_NONBLOCK);
  if (!file) return std::nullopt;
  struct stat status{};
  if (::fstat(file->get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  auto digest = trov_sync::digest_fd(file->get());
  if (!digest) return std::nullopt;
  return std::string(digest->text());
}

/// The relative text of `directory` below `root`, or nothing when it is not below it.
std::optional<std::string> below(const std::filesystem::path& root,
                                 const std::filesystem::path& directory) {
  const auto rel = directory.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel.generic_string();
}

/// Hashes the files on up to eight threads; each result keeps its file's place.
std::vector<std::optional<std::string>> digest_all(int root, const std::vector<std::string>& rels) {
  std::vector<std::optional<std::string>> digests(rels.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < rels.size(); i = next++) digests[i] = digest_of(root, rels[i]);
  };
  const std::size_t threads = std::min<std::size_t>(
      {8, std::max(1u, std::thread::hardware_concurrency()), (rels.size() + 15) / 16});
  std::vector<std::jthread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  return digests;
}

}  // namespace

void collect(const std::filesystem::path& root, const std::filesystem::path& directory,
             std::string_view suffix, std::vector<FileEntry>& list) {
  const auto rel = below(root, directory);
  if (!rel) return;
  auto root_fd = platform::fs::open_directory(root.string());
  if (!root_fd) return;
  std::vector<std::string> files;
  Walk(root_fd->get(), suffix, files).directory(*rel);
  const auto digests = digest_all(root_fd->get(), files);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!digests[i]) continue;
    list.push_back(FileEntry{.path = files[i],
                             .digest = trov_api_types_versions::v1::Digest(*digests[i]),
                             .executable = false});
  }
}

std::vector<FileEntry> manifest(const std::filesystem::path& root) {
  std::vector<FileEntry> list;
  collect(root, root / "target/ip", ".vhd", list);
  collect(root, root / "target/trov-project", "_stub.vhdl", list);
  std::sort(list.begin(), list.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
  return list;
}

namespace {

bool safe(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos)
    return false;
  for (;;) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

bool listed_shape(std::string_view path) {
  return (path.starts_with("target/ip/") && path.ends_with(".vhd")) ||
         (path.starts_with("target/trov-project/") && path.ends_with("_stub.vhdl"));
}

}  // namespace

std::expected<OpenedFile, GeneratedError> open(const std::filesystem::path& root,
                                               const std::string& path) {
  if (!safe(path) || !listed_shape(path)) return std::unexpected(GeneratedError::unsafe_path(path));
  auto root_fd = platform::fs::open_directory(root.string());
  if (!root_fd) return std::unexpected(GeneratedError::not_found(path));
  // What is there is looked at first, without opening it for reading: a file that exists but
  // cannot be read is a failure of this instance (500), not an absent file (404).
  auto node = platform::fs::open_following_beneath(root_fd->get(), path, O_PATH);
  struct stat status{};
  if (!node || ::fstat(node->get(), &status) != 0 || !S_ISREG(status.st_mode))
    return std::unexpected(GeneratedError::not_found(path));
  // Opened without blocking: a FIFO put in the file's place meanwhile is refused below instead of
  // holding the request until somebody writes to it.
  auto file = platform::fs::open_following_beneath(root_fd->get(), path, O_RDONLY | O_NONBLOCK);
  if (!file) return std::unexpected(GeneratedError::read((root / path).string(), file.error()));
  if (::fstat(file->get(), &status) != 0 || !S_ISREG(status.st_mode))
    return std::unexpected(GeneratedError::not_found(path));
  return OpenedFile{.fd = std::move(*file), .size = static_cast<std::uint64_t>(status.st_size)};
}

std::expected<std::string, GeneratedError> read(const std::filesystem::path& root,
                                                const std::string& path) {
  auto file = open(root, path);
  if (!file) return std::unexpected(std::move(file).error());
  std::string content;
  content.reserve(static_cast<std::size_t>(file->size));
  std::array<std::byte, 65536> buffer{};
  for (;;) {
    auto got = platform::fs::read_some(file->fd.get(), buffer);
    if (!got) return std::unexpected(GeneratedError::read((root / path).string(), got.error()));
    if (*got == 0) break;
    content.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  return content;
}

}  // namespace trov_agent::generated
