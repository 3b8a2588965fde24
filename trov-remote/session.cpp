// File: trov-remote/session.cpp
// The dependency fetch shared by the testbench and Vivado sessions.
#include "trov-remote/session.hpp"

#include "platform/async/blocking.hpp"
#include "trov-lib/dep_cache.hpp"
#include "trov-lib/dep_graph.hpp"

namespace trov_remote::session {

boost::asio::awaitable<void> fetch_dependencies(std::filesystem::path root,
                                                std::function<void(std::string)> note) {
  // Reading the manifest and the lock file, and looking into the cache, touch the disk.
  const bool present =
      co_await platform::async::run_blocking([&] { return trov_lib::dependencies_present(root); });
  if (present) co_return;
  note("fetching missing dependencies");
  auto credentials = co_await platform::async::run_blocking(
      [&] { return trov_lib::get_access_credentials_from_netrc(trov_lib::git_web_host); });
  std::optional<trov_lib::Credentials> offered;
  if (credentials && *credentials)
    offered = **credentials;
  else
    note("no github credentials on this instance; a private dependency will not be fetchable");
  auto installed = co_await trov_lib::install_locked_dependencies(root, offered);
  if (!installed) note("could not fetch dependencies: " + installed.error().message());
}

}  // namespace trov_remote::session
