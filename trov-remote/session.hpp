// File: trov-remote/session.hpp
// What the testbench and Vivado sessions share before their work: bringing in the workspace's
// missing git dependencies, reported as notes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <string>

namespace trov_remote::session {

/// Fetches the missing git dependencies of the workspace at `root` into the dependency cache and
/// locks them in `trov.lock`, telling `note` what it does. Sends nothing when every dependency is
/// there. Never fails: a failure becomes a note, and the caller goes on.
boost::asio::awaitable<void> fetch_dependencies(std::filesystem::path root,
                                                std::function<void(std::string)> note);

}  // namespace trov_remote::session
