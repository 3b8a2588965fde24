/*
 * Turns the pieces an endpoint declares into its OpenAPI description. The describe functions write
 * into one EndpointDoc, which typed_endpoint passes to the extractors first and the answer kind
 * last, so a later writer of the same field replaces the earlier one. check_endpoint then compares
 * a new endpoint with those already registered, and openapi_document renders the resulting table.
 * The JSON type keeps insertion order, so the order of assignments is the order of keys in the
 * output.
 */
#include "platform/http/api.hpp"

#include <algorithm>
#include <cctype>

namespace platform::http {
namespace {

using json = nlohmann::ordered_json;

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, which a plain char may hold, hence
  // the detour through unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

json error_schema() {
  json schema;
  schema["description"] = "Error information from a response.";
  schema["type"] = "object";
  json properties;
  properties["error_code"] = {{"type", "string"}};
  properties["message"] = {{"type", "string"}};
  properties["request_id"] = {{"type", "string"}};
  schema["properties"] = properties;
  // error_code is not listed because error_body leaves it out when the error has none.
  schema["required"] = json::array({"message", "request_id"});
  return schema;
}

}  // namespace

void RawBody::describe(EndpointDoc& doc) {
  json media;
  media["schema"] = {{"type", "string"}, {"format", "binary"}};
  json body;
  body["content"]["application/octet-stream"] = media;
  body["required"] = true;
  // Setting a request body also keeps typed_endpoint from applying small_body_limit to the
  // endpoint.
  doc.request_body = body;
}

void StreamedBody::describe(EndpointDoc& doc) {
  RawBody::describe(doc);
  doc.streamed_body = true;
}

std::expected<WebSocketUpgrade, HttpError> Upgrade::extract(Request& request) {
  if (!request.websocket_upgrade)
    return std::unexpected(HttpError::bad_request("expected a websocket upgrade request"));
  // The handle carries nothing; the operation to run is attached later by switching_protocols.
  return WebSocketUpgrade{};
}

void Upgrade::describe(EndpointDoc& doc) { doc.websocket = true; }

void NoContentAnswer::describe(EndpointDoc& doc) {
  doc.success_status = "204";
  doc.success_response = {{"description", "successful operation, no content"}};
}

void BytesAnswer::describe(EndpointDoc& doc) {
  doc.success_status = "200";
  json media;
  media["schema"] = {{"type", "string"}, {"format", "binary"}};
  json response;
  response["description"] = "successful operation";
  response["content"]["application/octet-stream"] = media;
  doc.success_response = response;
}

void SwitchingProtocolsAnswer::describe(EndpointDoc& doc) {
  doc.success_status = "101";
  doc.success_response = {
      {"description", "switching protocols: the connection continues as a websocket"}};
}

std::expected<PathTemplate, ApiError> check_endpoint(const EndpointInfo& info,
                                                     const std::vector<EndpointInfo>& others) {
  // Every refusal but a repeated operation id names the operation first, its cause after it.
  auto refused = [&](std::string cause) {
    return std::unexpected(ApiError(info.operation_id, ApiError(std::move(cause))));
  };
  auto path = PathTemplate::parse(info.path);
  if (!path) return std::unexpected(ApiError(info.operation_id, std::move(path).error()));
  auto variables = path->variables();
  for (const auto& field : info.doc.path_fields) {
    if (std::ranges::find(variables, field) == variables.end())
      return refused("path parameter '" + field + "' is not a variable of '" + info.path + "'");
  }
  if (info.method == Method::Other) return refused("unsupported method");
  for (const auto& other : others) {
    // Tested before method and path, so an entry that matches in both is reported as a repeated
    // id.
    if (other.operation_id == info.operation_id)
      return std::unexpected(
          ApiError("operation id '" + info.operation_id + "' is registered twice"));
    if (other.method == info.method && other.path == info.path)
      return refused(std::string(method_name(info.method)) + " " + info.path + " is already '" +
                     other.operation_id + "'");
  }
  // ApiDescription::bind parses the same template again and dereferences the result unchecked,
  // relying on this success.
  return path;
}

json openapi_document(const std::vector<EndpointInfo>& endpoints,
                      const std::vector<std::pair<std::string, json>>& schemas,
                      std::string_view title, std::string_view version) {
  json doc;
  doc["openapi"] = "3.0.3";
  doc["info"] = {{"title", title}, {"version", version}};
  // An explicit object, so that an empty table yields {} and not null.
  json paths = json::object();
  for (const auto& endpoint : endpoints) {
    json operation;
    operation["summary"] = endpoint.summary;
    if (endpoint.description) operation["description"] = *endpoint.description;
    operation["operationId"] = endpoint.operation_id;
    if (!endpoint.doc.parameters.empty()) operation["parameters"] = endpoint.doc.parameters;
    if (endpoint.doc.request_body) operation["requestBody"] = *endpoint.doc.request_body;
    json responses;
    responses[endpoint.doc.success_status] = endpoint.doc.success_response;
    responses["4XX"] = {{"$ref", "#/components/responses/Error"}};
    responses["5XX"] = {{"$ref", "#/components/responses/Error"}};
    operation["responses"] = responses;
    // OpenAPI 3.0 has no websocket operations; keys starting with x- are its place for extensions.
    if (endpoint.doc.websocket) operation["x-websocket"] = json::object();
    // Operations on one path share its object: GET and PUT on /a become two keys under /a. No
    // operation overwrites another as long as the endpoints passed check_endpoint, which admits a
    // method and path once.
    paths[endpoint.path][lower(method_name(endpoint.method))] = operation;
  }
  doc["paths"] = paths;

  json components;
  json error_response;
  error_response["description"] = "Error";
  error_response["content"]["application/json"]["schema"] = {
      {"$ref", "#/components/schemas/Error"}};
  components["responses"]["Error"] = error_response;
  json component_schemas = json::object();
  component_schemas["Error"] = error_schema();
  // Assigned after the built-in Error, so a schema of that name replaces it, and of two equal
  // names the last wins.
  for (const auto& [name, schema] : schemas) component_schemas[name] = schema;
  components["schemas"] = component_schemas;
  doc["components"] = components;
  return doc;
}

}  // namespace platform::http
