/*
 * Turns the variables of a matched path into typed records and describes those records as JSON
 * Schemas. Both `from_path` functions fetch their fields through `variable` and stop at the first
 * one missing, passing its error text on. `ordered_json` keeps keys in the order they are
 * assigned, so the order of statements in the `schema` functions is the order in the output.
 */
#include "trov-sync-api/path_params.hpp"

namespace trov_sync_api {
namespace {

using Json = nlohmann::ordered_json;

// Returns a copy, so the record does not depend on `vars` living on. A name that is present with
// empty text counts as found.
std::expected<std::string, std::string> variable(const platform::http::PathVars& vars,
                                                 std::string_view name) {
  auto it = vars.find(name);
  if (it == vars.end())
    return std::unexpected("missing path parameter `" + std::string(name) + "`");
  return it->second;
}

}  // namespace

std::expected<EnvironmentPathParam, std::string> EnvironmentPathParam::from_path(
    const platform::http::PathVars& vars) {
  auto environment = variable(vars, "environment");
  if (!environment) return std::unexpected(environment.error());
  return EnvironmentPathParam{std::move(*environment)};
}

Json EnvironmentPathParam::schema() {
  Json schema;
  schema["description"] =
      "Which environment a request is for.\n\n"
      "An agent serves exactly one, and checks this against the one it was started with. The "
      "name never becomes part of a filesystem path — the tree and content store are fixed at "
      "startup — so a request for the wrong environment is answered rather than acted on.";
  schema["properties"]["environment"] = {{"type", "string"}};
  schema["required"] = Json::array({"environment"});
  schema["type"] = "object";
  return schema;
}

std::expected<BlobPathParam, std::string> BlobPathParam::from_path(
    const platform::http::PathVars& vars) {
  // `environment` is looked up first, so when both variables are missing the error names that one.
  auto environment = variable(vars, "environment");
  if (!environment) return std::unexpected(environment.error());
  auto digest = variable(vars, "digest");
  if (!digest) return std::unexpected(digest.error());
  return BlobPathParam{std::move(*environment),
                       trov_api_types_versions::v1::Digest(std::move(*digest))};
}

Json BlobPathParam::schema() {
  Json schema;
  schema["description"] = "Which piece of content is being delivered.";
  // Properties and required names sorted by name, as for every record schema.
  schema["properties"]["digest"] = {
      {"description",
       "The digest of the content in the body, which is verified on arrival rather than taken at "
       "face value."},
      {"type", "string"}};
  schema["properties"]["environment"] = {{"type", "string"}};
  schema["required"] = Json::array({"digest", "environment"});
  schema["type"] = "object";
  return schema;
}

}  // namespace trov_sync_api
