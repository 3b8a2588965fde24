// File: trov-sync-api/endpoints.hpp
// The fourteen endpoints of the agent's API in the interface's order: operation id, method, path,
// summary and description, as the server routes them and the OpenAPI document repeats them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.hpp"

namespace trov_sync_api {

struct EndpointText {
  std::string operation_id;
  platform::http::Method method;
  std::string path;
  std::string summary;
  /// Paragraphs separated by one empty line; absent for `generated_file`.
  std::optional<std::string> description;
};

/// The endpoints in the interface's order (sync_plan first, vivado_session last).
const std::vector<EndpointText>& endpoint_texts();

/// The endpoint of an operation id; the id must be one of the fourteen.
const EndpointText& endpoint_text(std::string_view operation_id);

}  // namespace trov_sync_api
