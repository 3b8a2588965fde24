/*
 * Builds the pieces of the API's OpenAPI description and the data its endpoints are registered
 * with. Path schemas and query parameters are turned into parameter objects and appended to the
 * caller's `EndpointDoc`, so they keep the order in which they are visited. Bodies refer to
 * schemas by name, and an endpoint's method, path and texts are looked up by its operation id. The
 * finished document and lists of errors are turned into text at the end.
 */
#include "trov-sync-api/api.hpp"

namespace trov_sync_api {

using Json = nlohmann::ordered_json;

namespace internal {

void describe_path(platform::http::EndpointDoc& doc, const Json& schema) {
  std::vector<std::string> required;
  if (schema.contains("required")) required = schema["required"].get<std::vector<std::string>>();
  for (const auto& [name, property] : schema["properties"].items()) {
    Json parameter;
    parameter["in"] = "path";
    parameter["name"] = name;
    // Works on a copy, because the description moves from the property's schema up to the
    // parameter and the caller's schema has to stay as it is.
    Json property_schema = property;
    if (property_schema.contains("description")) {
      parameter["description"] = property_schema["description"];
      property_schema.erase("description");
    }
    // Every variable of a path is there by construction.
    parameter["required"] = true;
    parameter["schema"] = property_schema;
    doc.parameters.push_back(parameter);
    doc.path_fields.push_back(name);
  }
}

void describe_query(platform::http::EndpointDoc& doc,
                    const std::vector<v1::QueryParameter>& parameters) {
  for (const auto& query : parameters) {
    Json parameter;
    parameter["in"] = "query";
    parameter["name"] = query.name;
    if (query.description) parameter["description"] = *query.description;
    parameter["required"] = query.required;
    parameter["schema"] = query.schema;
    doc.parameters.push_back(parameter);
  }
}

Json json_content(std::string_view schema_name) {
  Json content;
  content["application/json"]["schema"] = {{"$ref", v1::schema_ref(schema_name)}};
  return content;
}

HttpError path_refusal(const std::string& text) {
  return HttpError::bad_request("unable to parse path: " + text);
}

}  // namespace internal

namespace trov_sync_api_mod::internal {

platform::http::EndpointInfo endpoint_info(std::string_view operation_id) {
  const auto& text = endpoint_text(operation_id);
  platform::http::EndpointInfo info;
  info.operation_id = text.operation_id;
  info.method = text.method;
  info.path = text.path;
  info.summary = text.summary;
  info.description = text.description;
  info.content_type = "application/json";
  return info;
}

}  // namespace trov_sync_api_mod::internal

std::string join_errors(const std::vector<platform::http::ApiError>& errors) {
  std::string joined;
  // The separator depends on what has been joined so far, so two errors `a` and `b` give `a; b`
  // and an empty list gives an empty string.
  for (const auto& error : errors) joined += (joined.empty() ? "" : "; ") + platform::report(error);
  return joined;
}

std::string openapi_text(const Json& document) {
  // Indents by two spaces and leaves non-ASCII characters unescaped. With `replace`, invalid UTF-8
  // becomes U+FFFD; the default handler would throw.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace trov_sync_api
