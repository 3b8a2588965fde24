// File: trov-lib/git_transport.hpp
// The two network operations of dependency fetching, on libgit2: the commit at the head of a
// remote branch, and one commit fetched into a directory and checked out with a detached HEAD.
// Each runs on a pool of its own under a time limit; the awaiting coroutine stops waiting at the
// limit, and the late work is told to stop and left to end alone, its result dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/fd.hpp"
#include "trov-core/error.hpp"
#include "trov-lib/dep_cache.hpp"

namespace trov_lib {

/// How long each git operation may take; the time-out messages name these values.
struct GitLimits {
  std::chrono::seconds ls_remote{30};
  std::chrono::seconds clone{120};
};

/// A directory made for one fetch, removed with everything in it when the last holder lets go
/// (the caller, or a git operation that outlived its time limit).
class SharedTempDir {
 public:
  /// Makes a fresh directory in the system's location for temporary files, held by this process.
  /// Error: FileSystem "Failed to create temporary directory: <os error>".
  static std::expected<std::shared_ptr<SharedTempDir>, trov_core::TrovError> create();
  ~SharedTempDir();
  SharedTempDir(const SharedTempDir&) = delete;
  SharedTempDir& operator=(const SharedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  /// Removes the directories of fetches that ended without removing theirs (a process killed
  /// part-way): those that no running process holds.
  static void remove_leftovers();

 private:
  static constexpr std::string_view kWorkPrefix = "trov-git-";
  static constexpr std::string_view kStagingPrefix = "trov-git.new-";
  static std::filesystem::path location();
  explicit SharedTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  /// Held while the directory is in use: it tells a running fetch's directory from a leftover.
  platform::fs::Fd lock_;
};

/// The URL as the network sees it: with ".git" appended when it names `web_host` anywhere and does
/// not end in ".git" already.
std::string normalize_repo_url(std::string_view url, std::string_view web_host = git_web_host);

/// Makes libgit2 trust the certificates in `file` (a PEM bundle) besides nothing else; for tests
/// that serve https with a certificate of their own. Loads libgit2 when it is not yet.
void trust_git_certificates_for_tests(const std::filesystem::path& file);

/// One request of libgit2 for a credential: the URL, the user name the URL carries, and the
/// allowed credential types (GIT_CREDENTIAL_* bits).
struct CredentialRequest {
  std::string url;
  std::optional<std::string> user;
  unsigned int allowed_types = 0;
};

/// The credential type (a GIT_CREDENTIAL_* bit) that the credential callback of one operation
/// answers to each request in turn, or the negative libgit2 error it answers; for tests of the
/// callback's choice.
std::vector<int> credential_answers(const std::vector<CredentialRequest>& requests,
                                    const std::optional<Credentials>& credentials);

/// The commit at the head of `refs/heads/<branch>` on the remote, as 40 lower-case hexadecimal
/// digits. The git work runs on the git pool; the caller waits at most `limits.ls_remote`. Errors:
/// Git "Failed to connect to remote: ...", "Branch '<branch>' not found in remote repository", "Git
/// ls-remote timed out after N seconds", and the other failures of its steps.
boost::asio::awaitable<std::expected<std::string, trov_core::TrovError>> get_branch_head_commit(
    std::string url, std::string branch, std::optional<Credentials> credentials,
    GitLimits limits = {});

/// Fetches `commit` from the remote into the empty directory `dest` (which `dest_owner` keeps
/// alive for a late operation), checks its tree out with a detached HEAD and, with `submodules`,
/// every submodule whose URL is https or ssh. The git work runs on the git pool; the caller waits
/// at most `limits.clone`. Errors: Git "Invalid commit SHA ...", "Failed to fetch commit ...",
/// "Commit '<c>' is not in <url>. ...", "Git clone timed out after N seconds", the submodule
/// failures, and the other failures of its steps.
boost::asio::awaitable<std::expected<void, trov_core::TrovError>> download_dependency(
    std::string url, std::string commit, std::shared_ptr<SharedTempDir> dest_owner,
    std::filesystem::path dest, std::optional<Credentials> credentials, bool submodules,
    GitLimits limits = {});

/// `get_branch_head_commit` waited for on the calling thread (never an event loop's).
std::expected<std::string, trov_core::TrovError> branch_head_commit_blocking(
    std::string_view url, std::string_view branch, const std::optional<Credentials>& credentials,
    const GitLimits& limits = {});

/// `download_dependency` waited for on the calling thread (never an event loop's).
std::expected<void, trov_core::TrovError> download_dependency_blocking(
    std::string_view url, std::string_view commit, std::shared_ptr<SharedTempDir> dest_owner,
    const std::filesystem::path& dest, const std::optional<Credentials>& credentials,
    bool submodules, const GitLimits& limits = {});

}  // namespace trov_lib
