// File: trov-sync-api/api.hpp
// The agent's HTTP API as an interface: the `TrovSyncApi` operations with their exact signatures,
// the extraction of path, query and body records, and `api_description`, which registers every
// operation of an implementor as an endpoint, behind the environment check when the implementor's
// shared state serves one environment (the three WebSocket operations through one adapter).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api-types/queries.hpp"
#include "api-types/records.hpp"
#include "platform/base/try.hpp"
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
/// An answer's bytes sent from an open file as the client takes them (see
/// `platform::http::FileBody`).
using FileBody = platform::http::FileBody;

/// What a request–response operation returns: its success answer or an HTTP error.
template <class T>
using HttpResult = boost::asio::awaitable<std::expected<T, HttpError>>;
/// What a WebSocket operation returns: success, or a failure the framework logs.
using SessionResult = boost::asio::awaitable<std::expected<void, HttpError>>;

/// The signature of a request–response operation of `Api` answering `T`: the request context,
/// then the path record, then the query record or the body, if any.
template <class Api, class T, class... Args>
using RestOperation = HttpResult<T> (*)(RequestContext<typename Api::Context>&, Args...);

/// The signature of a WebSocket operation of `Api` taking the query record `Q`: the request
/// context (by value: the session outlives the request), the path record, the query record and the
/// upgraded connection.
template <class Api, class Q>
using SessionOperation = SessionResult (*)(RequestContext<typename Api::Context>,
                                           EnvironmentPathParam, Q, WebSocket);

/// The API interface. An implementor has a type `Context` (the server's shared state, reached
/// through the request context) and one static operation per endpoint, in this order. `sync_blob`
/// takes its body either whole (`Bytes`) or as it arrives (`BodyStream`), so that an implementor
/// can store a large upload without holding it in memory; `generated_file` answers either the bytes
/// or an open file (`FileBody`), so that it can send a large file without holding it.
template <class Api>
concept TrovSyncApi = requires { typename Api::Context; } && requires {
  // clang-format off
  requires std::same_as<decltype(&Api::sync_plan),           RestOperation<Api, v1::SyncPlan, EnvironmentPathParam, v1::TreeManifest>>;
  requires std::same_as<decltype(&Api::sync_blob),           RestOperation<Api, NoContent, BlobPathParam, Bytes>> ||
           std::same_as<decltype(&Api::sync_blob),           RestOperation<Api, NoContent, BlobPathParam, BodyStream>>;
  requires std::same_as<decltype(&Api::sync_commit),         RestOperation<Api, v1::CommitResult, EnvironmentPathParam, v1::TreeManifest>>;
  requires std::same_as<decltype(&Api::sync_clear),          RestOperation<Api, v1::CommitResult, EnvironmentPathParam>>;
  requires std::same_as<decltype(&Api::put_credentials),     RestOperation<Api, NoContent, EnvironmentPathParam, v1::Credentials>>;
  requires std::same_as<decltype(&Api::clean_build_output),  RestOperation<Api, v1::CleanResult, EnvironmentPathParam>>;
  requires std::same_as<decltype(&Api::get_artifact_target), RestOperation<Api, v1::S3Credentials, EnvironmentPathParam>>;
  requires std::same_as<decltype(&Api::generated_manifest),  RestOperation<Api, v1::TreeManifest, EnvironmentPathParam>>;
  requires std::same_as<decltype(&Api::generated_file),      RestOperation<Api, Bytes, EnvironmentPathParam, v1::GeneratedFileQuery>> ||
           std::same_as<decltype(&Api::generated_file),      RestOperation<Api, FileBody, EnvironmentPathParam, v1::GeneratedFileQuery>>;
  requires std::same_as<decltype(&Api::get_object_store),    RestOperation<Api, v1::S3Credentials, EnvironmentPathParam, v1::ObjectStoreQuery>>;
  requires std::same_as<decltype(&Api::put_artifact_target), RestOperation<Api, NoContent, EnvironmentPathParam, v1::S3Credentials>>;
  requires std::same_as<decltype(&Api::driver_build),        SessionOperation<Api, v1::DriverBuildQuery>>;
  requires std::same_as<decltype(&Api::bench_session),       SessionOperation<Api, v1::BenchQuery>>;
  requires std::same_as<decltype(&Api::vivado_session),      SessionOperation<Api, v1::VivadoSessionQuery>>;
  // clang-format on
};

/// A shared state that serves one environment. For such a state the interface checks every
/// request's environment before its operation runs, so that no operation repeats the check:
/// `serves` says whether a request for `environment` is served (and logs nothing);
/// `check_environment` answers the same and, for a request that is not served, logs why and
/// returns the refusal to answer with.
template <class Ctx>
concept ServesOneEnvironment =
    requires(const Ctx& context, std::string_view environment, const platform::log::Logger& log) {
      { context.serves(environment) } -> std::convertible_to<bool>;
      {
        context.check_environment(environment, log)
      } -> std::same_as<std::expected<void, HttpError>>;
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

/// Whether bodies of the record `T` may be large: a manifest lists a whole tree and is held to the
/// server's limit; every other record is a few short members and is held to
/// `platform::http::small_body_limit`.
template <class T>
inline constexpr bool large_body_record = std::same_as<T, v1::TreeManifest>;

/// A body record read as JSON under the strict rules, after the content-type check. The body is
/// read as it arrives, so that what is held is the record being filled, never the whole body; the
/// framework reads and drops what is left after a refusal.
template <class T>
struct JsonBodyOf {
  using Value = T;
  static boost::asio::awaitable<std::expected<T, HttpError>> extract(
      platform::http::Request& request) {
    auto reader = v1::BodyReader<T>::start(request.header("content-type"));
    if (!reader) co_return std::unexpected(HttpError::bad_request(reader.error().message()));
    for (;;) {
      auto piece = co_await request.body_stream.next();
      if (!piece) co_return std::unexpected(std::move(piece).error());
      if (piece->empty()) break;
      const std::string_view text(reinterpret_cast<const char*>(piece->data()), piece->size());
      if (!reader->feed(text)) break;
    }
    auto value = reader->finish();
    if (!value) co_return std::unexpected(HttpError::bad_request(value.error().message()));
    co_return std::move(*value);
  }
  static void describe(platform::http::EndpointDoc& doc) {
    auto body = nlohmann::ordered_json::object();
    body["content"] = internal::json_content(v1::schema_name<T>());
    body["required"] = true;
    doc.request_body = body;
    doc.streamed_body = true;
    if constexpr (!large_body_record<T>) doc.body_limit = platform::http::small_body_limit;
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

/// The operation `Op`, run once the request's environment is one the shared state serves (when it
/// serves one, see `ServesOneEnvironment`; otherwise `Op` runs at once). The check comes after
/// extraction, so a malformed request is answered 400 whatever its environment. A body handed over
/// as it arrives is read to its end before a request for another environment is refused, for the
/// same reason.
template <auto Op>
struct EnvironmentChecked;

template <class T, class Ctx, class Path, class... Args,
          HttpResult<T> (*Op)(RequestContext<Ctx>&, Path, Args...)>
struct EnvironmentChecked<Op> {
  static HttpResult<T> call(RequestContext<Ctx>& rqctx, Path path, Args... args) {
    if constexpr (ServesOneEnvironment<Ctx>) {
      const Ctx& context = *rqctx.context;
      if constexpr (sizeof...(Args) == 1 && (std::same_as<Args, BodyStream> && ...)) {
        if (!context.serves(path.environment)) {
          BodyStream& body = (args, ...);
          // Awaited apart from CO_TRY: g++ 12 cannot compile a co_await inside its statement
          // expression.
          auto read = co_await body.discard();
          CO_TRY(read);
        }
      }
      CO_TRY(context.check_environment(path.environment, rqctx.log));
    }
    co_return co_await Op(rqctx, std::move(path), std::move(args)...);
  }
};

/// The WebSocket operation `Op` once upgraded, run after the environment check; a request for
/// another environment is dropped without any frame.
template <class Api, class Q, SessionOperation<Api, Q> Op>
SessionResult checked_session(Rq<Api> rqctx, EnvironmentPathParam path, Q query, WebSocket ws) {
  if constexpr (ServesOneEnvironment<typename Api::Context>) {
    if (auto checked = rqctx.context->check_environment(path.environment, rqctx.log); !checked) {
      ws.drop();
      co_return std::unexpected(std::move(checked).error());
    }
  }
  co_return co_await Op(std::move(rqctx), std::move(path), std::move(query), std::move(ws));
}

/// The handler registered for every WebSocket operation: answers 101 and runs the operation once
/// the connection is upgraded.
template <class Api, class Q, SessionOperation<Api, Q> Op>
HttpResult<platform::http::Response> session_adapter(Rq<Api>& rqctx, EnvironmentPathParam path,
                                                     Q query, WebSocketUpgrade upgrade) {
  co_return std::move(upgrade).switching_protocols(
      [rqctx = rqctx, path = std::move(path), query = std::move(query)](WebSocket ws) {
        return checked_session<Api, Q, Op>(rqctx, path, query, std::move(ws));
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

  // One row per operation: its answer, its extractors in argument order, and the operation.
  // clang-format off
  add<Ctx, JsonAnswerOf<v1::SyncPlan>, Env, JsonBodyOf<v1::TreeManifest>>(
      api, errors, "sync_plan", &EnvironmentChecked<&Api::sync_plan>::call);
  if constexpr (std::same_as<decltype(&Api::sync_blob), RestOperation<Api, NoContent, BlobPathParam, BodyStream>>) {
    add<Ctx, NoContentAnswer, PathOf<BlobPathParam>, StreamedBody>(
        api, errors, "sync_blob", &EnvironmentChecked<&Api::sync_blob>::call);
  } else {
    add<Ctx, NoContentAnswer, PathOf<BlobPathParam>, RawBody>(
        api, errors, "sync_blob", &EnvironmentChecked<&Api::sync_blob>::call);
  }
  add<Ctx, JsonAnswerOf<v1::CommitResult>, Env, JsonBodyOf<v1::TreeManifest>>(
      api, errors, "sync_commit", &EnvironmentChecked<&Api::sync_commit>::call);
  add<Ctx, JsonAnswerOf<v1::CommitResult>, Env>(
      api, errors, "sync_clear", &EnvironmentChecked<&Api::sync_clear>::call);
  add<Ctx, NoContentAnswer, Env, JsonBodyOf<v1::Credentials>>(
      api, errors, "put_credentials", &EnvironmentChecked<&Api::put_credentials>::call);
  add<Ctx, JsonAnswerOf<v1::CleanResult>, Env>(
      api, errors, "clean_build_output", &EnvironmentChecked<&Api::clean_build_output>::call);
  add<Ctx, JsonAnswerOf<v1::S3Credentials>, Env>(
      api, errors, "get_artifact_target", &EnvironmentChecked<&Api::get_artifact_target>::call);
  add<Ctx, JsonAnswerOf<v1::TreeManifest>, Env>(
      api, errors, "generated_manifest", &EnvironmentChecked<&Api::generated_manifest>::call);
  if constexpr (std::same_as<decltype(&Api::generated_file), RestOperation<Api, FileBody, EnvironmentPathParam, v1::GeneratedFileQuery>>) {
    add<Ctx, FileAnswer, Env, QueryOf<v1::GeneratedFileQuery>>(
        api, errors, "generated_file", &EnvironmentChecked<&Api::generated_file>::call);
  } else {
    add<Ctx, BytesAnswer, Env, QueryOf<v1::GeneratedFileQuery>>(
        api, errors, "generated_file", &EnvironmentChecked<&Api::generated_file>::call);
  }
  add<Ctx, JsonAnswerOf<v1::S3Credentials>, Env, QueryOf<v1::ObjectStoreQuery>>(
      api, errors, "get_object_store", &EnvironmentChecked<&Api::get_object_store>::call);
  add<Ctx, NoContentAnswer, Env, JsonBodyOf<v1::S3Credentials>>(
      api, errors, "put_artifact_target", &EnvironmentChecked<&Api::put_artifact_target>::call);
  add<Ctx, SwitchingProtocolsAnswer, Env, QueryOf<v1::DriverBuildQuery>, Upgrade>(
      api, errors, "driver_build", &session_adapter<Api, v1::DriverBuildQuery, &Api::driver_build>);
  add<Ctx, SwitchingProtocolsAnswer, Env, QueryOf<v1::BenchQuery>, Upgrade>(
      api, errors, "bench_session", &session_adapter<Api, v1::BenchQuery, &Api::bench_session>);
  add<Ctx, SwitchingProtocolsAnswer, Env, QueryOf<v1::VivadoSessionQuery>, Upgrade>(
      api, errors, "vivado_session", &session_adapter<Api, v1::VivadoSessionQuery, &Api::vivado_session>);
  // clang-format on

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
