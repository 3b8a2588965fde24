// File: trov-agent/context.cpp
#include "trov-agent/context.hpp"

#include <fmt/format.h>

namespace trov_agent {

// Makes the checks a request needs before it can work on this agent: that it names the environment
// served here, and that the tree's root can be opened at this moment. Both log a refusal through
// the caller's logger and return it as an HttpError, and neither changes the context.
std::expected<void, platform::http::HttpError> Context::check_environment(
    std::string_view wanted, const platform::log::Logger& log) const {
  if (serves(wanted)) return {};
  log.warning("request for an environment this agent does not serve",
              {{"serving", environment}, {"wanted", wanted}});
  return std::unexpected(platform::http::HttpError::not_found(
      fmt::format("this agent serves '{}', not '{}'", environment, wanted)));
}

std::expected<trov_sync::scan::Root, platform::http::HttpError> Context::open_tree(
    const platform::log::Logger& log) const {
  const std::string path = root.string();
  auto opened = trov_sync::scan::Root::open_unfollowed(path);
  if (opened) return std::move(*opened);
  const std::error_code error = opened.error();
  std::string text;
  // The first three conditions describe what stands at the path, so they share the conflict answer
  // at the end; other errors return early as internal errors.
  if (error == std::errc::no_such_file_or_directory) {
    text = fmt::format("the tree's root {} does not exist", path);
  } else if (error == std::errc::too_many_symbolic_link_levels) {
    text = fmt::format("the tree's root {} is reached through a symbolic link, which it may not be",
                       path);
  } else if (error == std::errc::not_a_directory) {
    text = fmt::format("the tree's root {} is not a directory", path);
  } else {
    // Not the shape of the root but the agent's own trouble (no descriptor left, no permission).
    text = fmt::format("opening the tree's root {}: {}", path, platform::system_error_text(error));
    // Logged before the return, because the next statement moves `text` into the answer.
    log.error("the tree's root cannot be used", {{"error", text}, {"root", path}});
    return std::unexpected(platform::http::HttpError::internal_error(std::move(text)));
  }
  log.warning("the tree's root cannot be used", {{"error", text}, {"root", path}});
  return std::unexpected(platform::http::HttpError::conflict(std::move(text)));
}

}  // namespace trov_agent
