// File: trov-agent/artifacts/loop.hpp
// The upload loop of a vivado instance: about once a second it looks at the images, reports,
// netlists and bench outputs under the tree's `target`, and uploads each one to the artifact
// target once it has stood unchanged across a wait, and again whenever its content changes.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "api-types/records.hpp"
#include "platform/async/watch.hpp"
#include "platform/log/logger.hpp"
#include "trov-agent/artifacts/upload.hpp"

namespace trov_agent::artifacts {

/// One artifact file and the object key it goes up under.
struct Found {
  std::filesystem::path path;
  std::string key;

  /// By path (component by component, each by its bytes), then by key.
  friend bool operator<(const Found& a, const Found& b);
  friend bool operator==(const Found&, const Found&) = default;
};

/// What a pass compares with the previous one: the size and, when the file system gives it, the
/// modification time to the nanosecond.
struct Stamp {
  std::uint64_t length = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> modified;

  friend bool operator==(const Stamp&, const Stamp&) = default;
};

/// The artifacts below `<root>/target`, sorted: bench outputs (fst, prn, png directly inside a
/// directory of `bench`), then image/*.pdi, place/*.edif, reports/*.rpt, route/*.edif,
/// synth/*.edif. Only regular files reached without following any link count. Never fails.
std::vector<Found> artifacts(const std::filesystem::path& root);

/// The BLAKE3 digest text of the regular file at `path` below `root`, opened without following a
/// link; or the error that stopped the reading.
std::expected<std::string, std::error_code> digest_of(const std::filesystem::path& root,
                                                      const std::filesystem::path& path);

/// What the loop remembers between passes.
struct LoopState {
  // Keyed by the path's text: the tables are only looked up, never walked in order.

  /// The stamps of the last pass that had a target.
  std::unordered_map<std::string, Stamp> stamps;
  /// Path to the digest last uploaded from it to the current target.
  std::unordered_map<std::string, std::string> uploaded;

  /// A digest computed earlier, with the identity and times of the file it came from. It is used
  /// only while all of them are unchanged and the file's status change was well before the
  /// hashing began, so a rewrite that restores the size and time is hashed again.
  struct Cached {
    dev_t device;
    ino_t inode;
    std::uint64_t size;
    std::int64_t mtime_ns;
    std::int64_t ctime_ns;
    std::int64_t hashed_at_ns;
    std::string digest;
  };
  std::unordered_map<std::string, Cached> digests;

  /// Whether the warning that `target` is a symbolic link has been written since it became one.
  bool target_link_reported = false;
};

/// One pass with `target`: when the build tree's `target` is a symbolic link nothing is listed
/// (links are never followed) and one warning says so until it is a directory again. Otherwise
/// stamps every artifact, and uploads each stable one whose content
/// differs from what was last uploaded from its path. Blocking (listing, status, hashing and the
/// transfers); uploads go one after the other over `uploader`'s connection.
void run_pass(LoopState& state, const std::filesystem::path& root,
              const trov_api_types_versions::v1::S3Credentials& target, Uploader& uploader,
              const platform::log::Logger& log);

/// The loop: waits for a change of the target or one second, whichever comes first (a change
/// clears the record of uploads), then runs a pass on the blocking pool when there is a target.
/// Returns once the target's sending side is gone.
boost::asio::awaitable<void> synchronize(
    std::filesystem::path root,
    platform::async::WatchReceiver<std::optional<trov_api_types_versions::v1::S3Credentials>>
        target,
    platform::log::Logger log, std::chrono::milliseconds interval = std::chrono::seconds(1));

}  // namespace trov_agent::artifacts
