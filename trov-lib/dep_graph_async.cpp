// File: trov-lib/dep_graph_async.cpp
// The coroutine forms of the dependency fetch: each runs its blocking form on the blocking pool,
// so that no event loop waits for git or for copying.
#include "platform/async/blocking.hpp"
#include "trov-lib/dep_graph.hpp"

namespace trov_lib {

boost::asio::awaitable<std::expected<DependencyGraph, trov_core::TrovError>> build_dependency_graph(
    std::filesystem::path root, std::optional<Credentials> credentials, bool include_test_deps,
    bool prefer_lock, GitLimits limits) {
  // The work is named before the co_await: g++ 12 destroys twice a capturing lambda written in
  // the operand of a co_await.
  auto work = [&] {
    return build_dependency_graph_blocking(root, credentials, include_test_deps, prefer_lock,
                                           limits);
  };
  co_return co_await platform::async::run_blocking(std::move(work));
}

boost::asio::awaitable<std::expected<std::vector<DependencyUpdateInfo>, trov_core::TrovError>>
fetch(std::filesystem::path root, std::optional<Credentials> credentials, bool prefer_lock,
      GitLimits limits) {
  auto work = [&] { return fetch_blocking(root, credentials, prefer_lock, limits); };
  co_return co_await platform::async::run_blocking(std::move(work));
}

boost::asio::awaitable<std::expected<std::vector<DependencyUpdateInfo>, trov_core::TrovError>>
install_locked_dependencies(std::filesystem::path root, std::optional<Credentials> credentials,
                            GitLimits limits) {
  co_return co_await fetch(std::move(root), std::move(credentials), true, limits);
}

boost::asio::awaitable<std::expected<std::string, trov_core::TrovError>> get_branch_head_commit(
    std::string url, std::string branch, std::optional<Credentials> credentials, GitLimits limits) {
  auto work = [&] { return branch_head_commit_blocking(url, branch, credentials, limits); };
  co_return co_await platform::async::run_blocking(std::move(work));
}

boost::asio::awaitable<std::expected<void, trov_core::TrovError>> download_dependency(
    std::string url, std::string commit, std::shared_ptr<SharedTempDir> dest_owner,
    std::filesystem::path dest, std::optional<Credentials> credentials, bool submodules,
    GitLimits limits) {
  auto work = [&] {
    return download_dependency_blocking(url, commit, dest_owner, dest, credentials, submodules,
                                        limits);
  };
  co_return co_await platform::async::run_blocking(std::move(work));
}

}  // namespace trov_lib
