// File: trov-agent/context.cpp
#include "trov-agent/context.hpp"

#include <fmt/format.h>

namespace trov_agent {

std::expected<void, platform::http::HttpError> Context::check_environment(
    std::string_view wanted, const platform::log::Logger& log) const {
  if (serves(wanted)) return {};
  log.warning("request for an environment this agent does not serve",
              {{"serving", environment}, {"wanted", wanted}});
  return std::unexpected(platform::http::HttpError::not_found(
      fmt::format("this agent serves '{}', not '{}'", environment, wanted)));
}

}  // namespace trov_agent
