// File: trov-agent/artifacts/loop.cpp
#include "trov-agent/artifacts/loop.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <functional>
#include <map>

#include "platform/async/blocking.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/fd.hpp"
#include "platform/text/unicode.hpp"
#include "tree-sync/digest.hpp"

namespace trov_agent::artifacts {

namespace asio = boost::asio;
using trov_api_types_versions::v1::S3Credentials;

bool operator<(const Found& a, const Found& b) {
  if (const int order = a.path.compare(b.path); order != 0) return order < 0;
  return a.key < b.key;
}

namespace {

/// The five single-directory kinds, in the order they are examined.
struct Kind {
  const char* directory;
  const char* extension;
};
constexpr Kind kinds[] = {
    {"image", "pdi"}, {"reports", "rpt"}, {"synth", "edif"}, {"place", "edif"}, {"route", "edif"},
};

/// The extension of a file name: after its last dot, none when there is no dot or only a leading
/// one.
std::string_view extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool regular_at(int dir, const std::string& name) {
  struct stat status{};
  return ::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
}

bool directory_at(int dir, const std::string& name) {
  struct stat status{};
  return ::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

/// The entries of `rel` below the root, opened without following any link.
std::optional<std::pair<platform::fs::Fd, std::vector<platform::fs::DirEntry>>> list(
    int root, const std::string& rel) {
  auto dir = platform::fs::open_dir_beneath(root, rel);
  if (!dir) return std::nullopt;
  auto entries = platform::fs::read_directory(dir->get());
  if (!entries) return std::nullopt;
  return std::pair(std::move(*dir), std::move(*entries));
}

/// The file's path relative to the root, when it is below it.
std::optional<std::string> below_root(const std::filesystem::path& root,
                                      const std::filesystem::path& path) {
  const auto rel = path.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel.generic_string();
}

/// The status of the regular file `rel` below the root, no link followed. The directories of a
/// pass are few, so each is opened once and kept in `dirs` for the files that follow.
std::optional<struct stat> stat_beneath(int root, const std::string& rel,
                                        std::map<std::string, platform::fs::Fd>& dirs) {
  const auto slash = rel.rfind('/');
  const std::string parent = rel.substr(0, slash);
  auto dir = dirs.find(parent);
  if (dir == dirs.end()) {
    auto opened = platform::fs::open_dir_beneath(root, parent);
    if (!opened) return std::nullopt;
    dir = dirs.emplace(parent, std::move(*opened)).first;
  }
  struct stat status{};
  if (::fstatat(dir->second.get(), rel.substr(slash + 1).c_str(), &status, AT_SYMLINK_NOFOLLOW) !=
          0 ||
      !S_ISREG(status.st_mode))
    return std::nullopt;
  return status;
}

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::int64_t now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

/// How long before the hashing a status change must lie for a cached digest to be trusted: file
/// times come from a clock that can lag the system clock by a tick.
constexpr std::int64_t cache_margin_ns = 1'000'000'000;

}  // namespace

namespace {

/// The names of `entries` that pass `keep`, sorted by their bytes.
template <class Keep>
std::vector<std::string> sorted_names(const std::vector<platform::fs::DirEntry>& entries,
                                      Keep&& keep) {
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    if (platform::text::is_valid_utf8(entry.name) && keep(entry.name)) names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<Found> artifacts(const std::filesystem::path& root) {
  // The list comes out in its order without a sort of whole paths: all paths share
  // <root>/target, so the order is that of the directory names (bench first, then image, place,
  // reports, route, synth), then of the names inside them, each compared by its bytes.
  std::vector<Found> found;
  auto root_fd = platform::fs::open_directory(root.string());
  if (!root_fd) return found;
  const std::filesystem::path target = root / "target";
  if (auto benches = list(root_fd->get(), "target/bench")) {
    const int benches_fd = benches->first.get();
    for (const auto& bench : sorted_names(benches->second, [&](const std::string& name) {
           return directory_at(benches_fd, name);
         })) {
      auto outputs = platform::fs::open_dir_beneath(benches_fd, bench);
      if (!outputs) continue;
      auto entries = platform::fs::read_directory(outputs->get());
      if (!entries) continue;
      const int outputs_fd = outputs->get();
      for (const auto& name : sorted_names(*entries, [&](const std::string& name) {
             const auto ext = extension(name);
             return (ext == "fst" || ext == "prn" || ext == "png") && regular_at(outputs_fd, name);
           })) {
        found.push_back({target / "bench" / bench / name, "bench/" + bench + "/" + name});
      }
    }
  }
  std::vector<const Kind*> ordered;
  for (const Kind& kind : kinds) ordered.push_back(&kind);
  std::sort(ordered.begin(), ordered.end(), [](const Kind* a, const Kind* b) {
    return std::string_view(a->directory) < std::string_view(b->directory);
  });
  for (const Kind* kind : ordered) {
    auto listed = list(root_fd->get(), std::string("target/") + kind->directory);
    if (!listed) continue;
    const int dir_fd = listed->first.get();
    for (const auto& name : sorted_names(listed->second, [&](const std::string& name) {
           return extension(name) == kind->extension && regular_at(dir_fd, name);
         })) {
      found.push_back({target / kind->directory / name, std::string(kind->directory) + "/" + name});
    }
  }
  return found;
}

std::expected<std::string, std::error_code> digest_of(const std::filesystem::path& root,
                                                      const std::filesystem::path& path) {
  const auto rel = below_root(root, path);
  if (!rel) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto root_fd = platform::fs::open_directory(root.string());
  if (!root_fd) return std::unexpected(root_fd.error());
  auto file = platform::fs::open_file_beneath(root_fd->get(), *rel);
  if (!file) return std::unexpected(file.error());
  auto digest = trov_sync::digest_fd(file->get());
  if (!digest) return std::unexpected(digest.error());
  return std::string(digest->text());
}

void run_pass(LoopState& state, const std::filesystem::path& root, const S3Credentials& target,
              Uploader& uploader, const platform::log::Logger& log) {
  std::unordered_map<std::string, Stamp> stamps;
  std::map<std::string, platform::fs::Fd> dirs;
  auto root_fd = platform::fs::open_directory(root.string());
  // The listing never follows a link, so a `target` that is one yields nothing; said once, so
  // that an empty bucket has an explanation in the log.
  struct stat target_status{};
  if (root_fd && ::fstatat(root_fd->get(), "target", &target_status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(target_status.st_mode)) {
    if (!state.target_link_reported) {
      log.warning("the build tree's target is a symbolic link; nothing under it is uploaded",
                  {{"path", root / "target"}});
      state.target_link_reported = true;
    }
  } else {
    state.target_link_reported = false;
  }
  for (const Found& found : artifacts(root)) {
    if (!root_fd) break;
    // Every artifact lies at target/<key> below the root.
    const auto status = stat_beneath(root_fd->get(), "target/" + found.key, dirs);
    if (!status) continue;
    const Stamp stamp{.length = static_cast<std::uint64_t>(status->st_size),
                      .modified = std::pair<std::int64_t, std::int64_t>(status->st_mtim.tv_sec,
                                                                        status->st_mtim.tv_nsec)};
    const auto old = state.stamps.find(found.path.native());
    const bool stable = old != state.stamps.end() && old->second == stamp;
    stamps[found.path.native()] = stamp;
    if (!stable) continue;

    std::string digest;
    const auto cached = state.digests.find(found.path.native());
    if (cached != state.digests.end() && cached->second.device == status->st_dev &&
        cached->second.inode == status->st_ino &&
        cached->second.size == static_cast<std::uint64_t>(status->st_size) &&
        cached->second.mtime_ns == nanoseconds(status->st_mtim) &&
        cached->second.ctime_ns == nanoseconds(status->st_ctim) &&
        cached->second.ctime_ns + cache_margin_ns < cached->second.hashed_at_ns) {
      digest = cached->second.digest;
    } else {
      const std::int64_t hashed_at = now_ns();
      auto computed = digest_of(root, found.path);
      if (!computed) {
        log.warning(
            "cannot read an artifact",
            {{"error", platform::system_error_text(computed.error())}, {"path", found.path}});
        continue;
      }
      digest = std::move(*computed);
      state.digests[found.path.native()] =
          LoopState::Cached{status->st_dev,
                            status->st_ino,
                            static_cast<std::uint64_t>(status->st_size),
                            nanoseconds(status->st_mtim),
                            nanoseconds(status->st_ctim),
                            hashed_at,
                            digest};
    }
    const auto done = state.uploaded.find(found.path.native());
    if (done != state.uploaded.end() && done->second == digest) continue;
    auto put = uploader.put(target, root, found.path, found.key);
    if (!put) {
      log.warning("cannot upload an artifact",
                  {{"error", put.error().message()}, {"path", found.path}});
      continue;
    }
    log.info("uploaded an artifact",
             {{"key", found.key}, {"bucket", target.bucket}, {"path", found.path}});
    state.uploaded[found.path.native()] = std::move(digest);
  }
  // Digests of files that are no longer artifacts are not kept.
  std::erase_if(state.digests, [&](const auto& entry) { return !stamps.contains(entry.first); });
  state.stamps = std::move(stamps);
}

namespace {

/// The blocking pass for the pool; built outside the coroutine, which g++ 12 cannot give a lambda
/// with captures.
std::function<void()> pass_job(LoopState* state, const std::filesystem::path* root,
                               S3Credentials target, const platform::log::Logger* log) {
  return [state, root, target = std::move(target), log] {
    // One connection for the whole pass.
    Uploader uploader;
    run_pass(*state, *root, target, uploader, *log);
  };
}

}  // namespace

asio::awaitable<void> synchronize(
    std::filesystem::path root, platform::async::WatchReceiver<std::optional<S3Credentials>> target,
    platform::log::Logger log, std::chrono::milliseconds interval) {
  using namespace asio::experimental::awaitable_operators;
  LoopState state;
  // The wait races the channel against the timer, and a change that completes just as the timer
  // wins would be marked seen and lost with the losing branch. A second receiver that is never
  // awaited keeps its own record of what was seen, so every change clears the record of uploads.
  auto seen = target;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    if (!seen.has_changed()) {
      auto woken = co_await (target.changed() || timer.async_wait(asio::use_awaitable));
      if (woken.index() == 0 && !std::get<0>(woken)) co_return;
    }
    if (seen.has_changed()) {
      (void)seen.borrow_and_update();
      (void)target.borrow_and_update();
      state.uploaded.clear();
    }
    // Reading the value does not mark a change seen: one arriving during the pass ends the next
    // wait at once.
    std::optional<S3Credentials> current = target.borrow();
    if (!current) continue;
    co_await platform::async::run_blocking(pass_job(&state, &root, std::move(*current), &log));
  }
}

}  // namespace trov_agent::artifacts
