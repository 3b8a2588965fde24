// File: trov-sync-api/api.hpp
// The agent's HTTP API as an interface: the `TrovSyncApi` operations with their exact signatures,
// the extraction of path, query and body records, and `api_description`, which registers every
// operation of an implementor as an endpoint (the three WebSocket operations through adapters).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <expected>
#include <string>
#include <type_traits>
#include <vector>

#include "api-types/queries.hpp"
#include "api-types/records.hpp"
#include "platform/http/api.hpp"
#include "trov-sync-api/endpoints.hpp"
#include "trov-sync-api/path_params.hpp"

namespace trov_sync_api {

namespace v1 = trov_api_types_versions::v1;
using platform::http::HttpError;
using platform::http::RequestContext;
using platform::http::WebSocket;

/// The success value of an operation that answers 204 without a body.
using NoContent = platform::http::NoContentAnswer::Value;
/// The raw bytes of a body or an answer.
using Bytes = std::string;
/// A body handed over as it arrives (see `platform::http::BodyStream`).
using BodyStream = platform::http::BodyStream;

/// What a request–response operation returns: its success answer or an HTTP error.
template <class T>
using HttpResult = boost::asio::awaitable<std::expected<T, HttpError>>;
/// What a WebSocket operation returns: success, or a failure the framework logs.
using SessionResult = boost::asio::awaitable<std::expected<void, HttpError>>;

/// The API interface. An implementor has a type `Context` (the server's shared state, reached
/// through the request context) and one static operation per endpoint, in this order:
///   sync_plan, sync_blob, sync_commit, sync_clear, put_credentials, clean_build_output,
///   get_artifact_target, generated_manifest, generated_file, get_object_store,
///   put_artifact_target, driver_build, bench_session, vivado_session.
/// Request–response operations take the request context, the path record and then the query
/// record or the body; WebSocket operations take the request context (by value: they outlive the
/// request), the path record, the query record and the upgraded connection. `sync_blob` takes its
/// body either whole (`Bytes`) or as it arrives (`BodyStream`), so that an implementor can store a
/// large upload without holding it in memory.
template <class Api>
concept TrovSyncApi = requires { typename Api::Context; } && requires {
  requires std::same_as<decltype(&Api::sync_plan),
                        HttpResult<v1::SyncPlan> (*)(RequestContext<typename Api::Context>&,
                                                     EnvironmentPathParam, v1::TreeManifest)>;
  requires std::same_as<decltype(&Api::sync_blob),
                        HttpResult<NoContent> (*)(RequestContext<typename Api::Context>&,
                                                  BlobPathParam, Bytes)> ||
               std::same_as<decltype(&Api::sync_blob),
                            HttpResult<NoContent> (*)(RequestContext<typename Api::Context>&,
                                                      BlobPathParam, BodyStream)>;
  requires std::same_as<decltype(&Api::sync_commit),
                        HttpResult<v1::CommitResult> (*)(RequestContext<typename Api::Context>&,
                                                         EnvironmentPathParam, v1::TreeManifest)>;
  requires std::same_as<decltype(&Api::sync_clear),
                        HttpResult<v1::CommitResult> (*)(RequestContext<typename Api::Context>&,
                                                         EnvironmentPathParam)>;
  requires std::same_as<decltype(&Api::put_credentials),
                        HttpResult<NoContent> (*)(RequestContext<typename Api::Context>&,
                                                  EnvironmentPathParam, v1::Credentials)>;
  requires std::same_as<decltype(&Api::clean_build_output),
                        HttpResult<v1::CleanResult> (*)(RequestContext<typename Api::Context>&,
                                                        EnvironmentPathParam)>;
  requires std::same_as<decltype(&Api::get_artifact_target),
                        HttpResult<v1::S3Credentials> (*)(RequestContext<typename Api::Context>&,
                                                          EnvironmentPathParam)>;
  requires std::same_as<decltype(&Api::generated_manifest),
                        HttpResult<v1::TreeManifest> (*)(RequestContext<typename Api::Context>&,
                                                         EnvironmentPathParam)>;
  requires std::same_as<decltype(&Api::generated_file),
                        HttpResult<Bytes> (*)(RequestContext<typename Api::Context>&,
                                              EnvironmentPathParam, v1::GeneratedFileQuery)>;
  requires std::same_as<decltype(&Api::get_object_store),
                        HttpResult<v1::S3Credentials> (*)(RequestContext<typename Api::Context>&,
                                                          EnvironmentPathParam,
                                                          v1::ObjectStoreQuery)>;
  requires std::same_as<decltype(&Api::put_artifact_target),
                        HttpResult<NoContent> (*)(RequestContext<typename Api::Context>&,
                                                  EnvironmentPathParam, v1::S3Credentials)>;
  requires std::same_as<decltype(&Api::driver_build),
                        SessionResult (*)(RequestContext<typename Api::Context>,
                                          EnvironmentPathParam, v1::DriverBuildQuery, WebSocket)>;
  requires std::same_as<decltype(&Api::bench_session),
                        SessionResult (*)(RequestContext<typename Api::Context>,
                                          EnvironmentPathParam, v1::BenchQuery, WebSocket)>;
  requires std::same_as<decltype(&Api::vivado_session),
                        SessionResult (*)(RequestContext<typename Api::Context>,
                                          EnvironmentPathParam, v1::VivadoSessionQuery, WebSocket)>;
};

// ---- Extraction ---------------------------------------------------------------------------------

namespace internal {

/// OpenAPI parameters of a path record, from its schema's properties.
void describe_path(platform::http::EndpointDoc& doc, const nlohmann::ordered_json& schema);
/// OpenAPI parameters of a query record.
void describe_query(platform::http::EndpointDoc& doc,
                    const std::vector<v1::QueryParameter>& parameters);
/// The OpenAPI request body or answer content of a named JSON schema.
nlohmann::ordered_json json_content(std::string_view schema_name);
/// The 400 answer for a path record that cannot be filled.
HttpError path_refusal(const std::string& text);

}  // namespace internal

/// A path record (EnvironmentPathParam, BlobPathParam) filled from the matched path.
template <class P>
struct PathOf {
  using Value = P;
  static std::expected<P, HttpError> extract(platform::http::Request& request) {
    auto value = P::from_path(request.path_vars);
    if (!value) return std::unexpected(internal::path_refusal(value.error()));
    return std::move(*value);
  }
  static void describe(platform::http::EndpointDoc& doc) {
    internal::describe_path(doc, P::schema());
  }
};

/// A query record read from the form-urlencoded query string.
template <class Q>
struct QueryOf {
  using Value = Q;
  static std::expected<Q, HttpError> extract(platform::http::Request& request) {
    auto value = v1::parse_query<Q>(request.query);
    if (!value) return std::unexpected(HttpError::bad_request(value.error().message()));
    return std::move(*value);
  }
  static void describe(platform::http::EndpointDoc& doc) {
    internal::describe_query(doc, v1::query_parameters<Q>());
  }
};

/// A body record read as JSON under the strict rules, after the content-type check.
template <class T>
struct JsonBodyOf {
  using Value = T;
  static std::expected<T, HttpError> extract(platform::http::Request& request) {
    auto value = v1::read_body<T>(request.header("content-type"), request.body);
    if (!value) return std::unexpected(HttpError::bad_request(value.error().message()));
    return std::move(*value);
  }
  static void describe(platform::http::EndpointDoc& doc) {
    auto body = nlohmann::ordered_json::object();
    body["content"] = internal::json_content(v1::schema_name<T>());
    body["required"] = true;
    doc.request_body = body;
  }
};

/// An answer record sent as compact JSON with status 200.
template <class T>
struct JsonAnswerOf {
  using Value = T;
  static platform::http::Response respond(T&& value) {
    return platform::http::Response{200, "application/json", v1::to_json_text(value), {}};
  }
  static void describe(platform::http::EndpointDoc& doc) {
    doc.success_status = "200";
    doc.success_response = {{"description", "successful operation"}};
    doc.success_response["content"] = internal::json_content(v1::schema_name<T>());
  }
};

// ---- The description ----------------------------------------------------------------------------

namespace trov_sync_api_mod {

using platform::http::ApiDescription;
using platform::http::WebSocketUpgrade;

template <TrovSyncApi Api>
using Rq = RequestContext<typename Api::Context>;

/// The handler registered for driver_build: answers 101 and runs the operation once upgraded.
template <TrovSyncApi Api>
HttpResult<platform::http::Response> driver_build_adapter(Rq<Api>& rqctx, EnvironmentPathParam path,
                                                          v1::DriverBuildQuery query,
                                                          WebSocketUpgrade upgrade) {
  co_return std::move(upgrade).switching_protocols(
      [rqctx = rqctx, path = std::move(path), query = std::move(query)](WebSocket ws) {
        return Api::driver_build(rqctx, path, query, std::move(ws));
      });
}

/// The handler registered for bench_session.
template <TrovSyncApi Api>
HttpResult<platform::http::Response> bench_session_adapter(Rq<Api>& rqctx,
                                                           EnvironmentPathParam path,
                                                           v1::BenchQuery query,
                                                           WebSocketUpgrade upgrade) {
  co_return std::move(upgrade).switching_protocols(
      [rqctx = rqctx, path = std::move(path), query = std::move(query)](WebSocket ws) {
        return Api::bench_session(rqctx, path, query, std::move(ws));
      });
}

/// The handler registered for vivado_session.
template <TrovSyncApi Api>
HttpResult<platform::http::Response> vivado_session_adapter(Rq<Api>& rqctx,
                                                            EnvironmentPathParam path,
                                                            v1::VivadoSessionQuery query,
                                                            WebSocketUpgrade upgrade) {
  co_return std::move(upgrade).switching_protocols(
      [rqctx = rqctx, path = std::move(path), query = std::move(query)](WebSocket ws) {
        return Api::vivado_session(rqctx, path, query, std::move(ws));
      });
}

namespace internal {

platform::http::EndpointInfo endpoint_info(std::string_view operation_id);

template <class Ctx, class Answer, class... Extractors, class Fn>
void add(ApiDescription<Ctx>& api, std::vector<platform::http::ApiError>& errors,
         std::string_view operation_id, Fn fn) {
  auto registered = api.register_endpoint(
      platform::http::typed_endpoint<Ctx, Answer, Extractors...>(endpoint_info(operation_id), fn));
  if (!registered) errors.push_back(registered.error());
}

}  // namespace internal

/// The API description of an implementor: every operation registered in the interface's order.
/// Registration errors are collected, and all of them returned together.
template <TrovSyncApi Api>
std::expected<ApiDescription<typename Api::Context>, std::vector<platform::http::ApiError>>
api_description() {
  using Ctx = typename Api::Context;
  using namespace platform::http;
  using internal::add;
  using Env = PathOf<EnvironmentPathParam>;
  ApiDescription<Ctx> api;
  std::vector<ApiError> errors;

  add<Ctx, JsonAnswerOf<v1::SyncPlan>, Env, JsonBodyOf<v1::TreeManifest>>(api, errors, "sync_plan",
                                                                          &Api::sync_plan);
  if constexpr (std::same_as<decltype(&Api::sync_blob),
                             HttpResult<NoContent> (*)(Rq<Api>&, BlobPathParam, BodyStream)>) {
    add<Ctx, NoContentAnswer, PathOf<BlobPathParam>, StreamedBody>(api, errors, "sync_blob",
                                                                   &Api::sync_blob);
  } else {
    add<Ctx, NoContentAnswer, PathOf<BlobPathParam>, RawBody>(api, errors, "sync_blob",
                                                              &Api::sync_blob);
  }
  add<Ctx, JsonAnswerOf<v1::CommitResult>, Env, JsonBodyOf<v1::TreeManifest>>(
      api, errors, "sync_commit", &Api::sync_commit);
  add<Ctx, JsonAnswerOf<v1::CommitResult>, Env>(api, errors, "sync_clear", &Api::sync_clear);
  add<Ctx, NoContentAnswer, Env, JsonBodyOf<v1::Credentials>>(api, errors, "put_credentials",
                                                              &Api::put_credentials);
  add<Ctx, JsonAnswerOf<v1::CleanResult>, Env>(api, errors, "clean_build_output",
                                               &Api::clean_build_output);
  add<Ctx, JsonAnswerOf<v1::S3Credentials>, Env>(api, errors, "get_artifact_target",
                                                 &Api::get_artifact_target);
  add<Ctx, JsonAnswerOf<v1::TreeManifest>, Env>(api, errors, "generated_manifest",
                                                &Api::generated_manifest);
  add<Ctx, BytesAnswer, Env, QueryOf<v1::GeneratedFileQuery>>(api, errors, "generated_file",
                                                              &Api::generated_file);
  add<Ctx, JsonAnswerOf<v1::S3Credentials>, Env, QueryOf<v1::ObjectStoreQuery>>(
      api, errors, "get_object_store", &Api::get_object_store);
  add<Ctx, NoContentAnswer, Env, JsonBodyOf<v1::S3Credentials>>(api, errors, "put_artifact_target",
                                                                &Api::put_artifact_target);
  add<Ctx, SwitchingProtocolsAnswer, Env, QueryOf<v1::DriverBuildQuery>, Upgrade>(
      api, errors, "driver_build", &driver_build_adapter<Api>);
  add<Ctx, SwitchingProtocolsAnswer, Env, QueryOf<v1::BenchQuery>, Upgrade>(
      api, errors, "bench_session", &bench_session_adapter<Api>);
  add<Ctx, SwitchingProtocolsAnswer, Env, QueryOf<v1::VivadoSessionQuery>, Upgrade>(
      api, errors, "vivado_session", &vivado_session_adapter<Api>);

  if (!errors.empty()) return std::unexpected(std::move(errors));
  api.add_schemas(v1::component_schemas());
  return api;
}

}  // namespace trov_sync_api_mod

/// The OpenAPI document's title and version.
inline constexpr std::string_view openapi_title = "TROV agent API";
inline constexpr std::string_view openapi_version = "1.0.0";

/// The OpenAPI document as `emit-spec` prints it: pretty JSON with two-space indentation and
/// exactly one trailing newline.
std::string openapi_text(const nlohmann::ordered_json& document);

/// The registration errors of a description, each reported whole, joined by "; ".
std::string join_errors(const std::vector<platform::http::ApiError>& errors);

/// The document of an implementor's API, or the registration errors joined by "; ".
template <TrovSyncApi Api>
std::expected<std::string, platform::http::ApiError> openapi_spec_text() {
  auto api = trov_sync_api_mod::api_description<Api>();
  if (!api) return std::unexpected(platform::http::ApiError(join_errors(api.error())));
  return openapi_text(api->openapi(openapi_title, openapi_version));
}

}  // namespace trov_sync_api
