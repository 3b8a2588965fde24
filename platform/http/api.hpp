// File: platform/http/api.hpp
// An API description: endpoints (method, path template, texts, OpenAPI pieces, handler), the
// per-request context handed to handlers, typed binding of a handler from extractors and an answer
// kind, and the OpenAPI document generated from the same table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/http/error.hpp"
#include "platform/http/message.hpp"
#include "platform/http/route.hpp"
#include "platform/http/websocket.hpp"
#include "platform/log/logger.hpp"

namespace platform::http {

/// What the server knows about the request being served, handed to every handler.
struct RequestInfo {
  std::string request_id;
  /// The server's logger with the pairs `uri`, `method`, `req_id` and `remote_addr`.
  platform::log::Logger log;
};

/// The per-request value an operation receives: the shared state and the request's logger.
template <class Ctx>
struct RequestContext {
  std::shared_ptr<Ctx> context;
  platform::log::Logger log;
  std::string request_id;
};

using Outcome = std::expected<Response, HttpError>;

/// A handler once bound to the shared state: what the server calls.
using BoundHandler = std::function<boost::asio::awaitable<Outcome>(RequestInfo&, Request&)>;

/// The OpenAPI pieces of one endpoint, filled by its extractors and its answer kind.
struct EndpointDoc {
  /// OpenAPI Parameter objects, path parameters first.
  std::vector<nlohmann::ordered_json> parameters;
  /// The OpenAPI RequestBody object, when the endpoint takes a body.
  std::optional<nlohmann::ordered_json> request_body;
  /// The success status ("200", "204", "101") and its OpenAPI Response object.
  std::string success_status = "200";
  nlohmann::ordered_json success_response = nlohmann::ordered_json::object();
  /// Whether the endpoint is a WebSocket upgrade.
  bool websocket = false;
  /// The path variables the path record fills, to check against the template.
  std::vector<std::string> path_fields;
  /// Whether the handler takes the body as it arrives (`StreamedBody`) rather than whole.
  bool streamed_body = false;
  /// The longest body the endpoint takes, when less than the server's limit. An endpoint that
  /// declares no request body is held to `small_body_limit`.
  std::optional<std::size_t> body_limit;
};

/// The body limit of endpoints whose bodies are small records, and of those that take no body:
/// such a request never needs more, and a larger one would only cost the server memory.
inline constexpr std::size_t small_body_limit = 64 * 1024;

/// The texts and routing of one endpoint.
struct EndpointInfo {
  std::string operation_id;
  Method method = Method::Get;
  std::string path;
  std::string summary;
  std::optional<std::string> description;
  /// Declared request content type (documentation; bodies are checked by their extractors).
  std::string content_type = "application/json";
  EndpointDoc doc;
};

template <class Ctx>
using Handler = std::function<boost::asio::awaitable<Outcome>(RequestContext<Ctx>&, Request&)>;

template <class Ctx>
struct Endpoint {
  EndpointInfo info;
  Handler<Ctx> handler;
};

/// One endpoint ready for the server: its routing, its texts and its bound handler.
struct BoundEndpoint {
  EndpointInfo info;
  PathTemplate path;
  BoundHandler handler;
};

/// The OpenAPI 3.0.3 document of a set of endpoints. `schemas` become components/schemas.
nlohmann::ordered_json openapi_document(
    const std::vector<EndpointInfo>& endpoints,
    const std::vector<std::pair<std::string, nlohmann::ordered_json>>& schemas,
    std::string_view title, std::string_view version);

/// Checks an endpoint before it joins a description: a path template that parses, path variables
/// that are exactly the path record's fields, and no other endpoint with the same method and path
/// or the same operation id.
std::expected<PathTemplate, ApiError> check_endpoint(const EndpointInfo& info,
                                                     const std::vector<EndpointInfo>& others);

/// The endpoints of an API for handlers that take the shared state `Ctx`.
template <class Ctx>
class ApiDescription {
 public:
  /// Adds an endpoint, or says why it cannot be added.
  std::expected<void, ApiError> register_endpoint(Endpoint<Ctx> endpoint) {
    std::vector<EndpointInfo> infos;
    for (const auto& e : endpoints_) infos.push_back(e.info);
    auto path = check_endpoint(endpoint.info, infos);
    if (!path) return std::unexpected(path.error());
    endpoints_.push_back(std::move(endpoint));
    return {};
  }

  /// Named schemas the document lists under components/schemas.
  void add_schemas(std::vector<std::pair<std::string, nlohmann::ordered_json>> schemas) {
    for (auto& s : schemas) schemas_.push_back(std::move(s));
  }

  const std::vector<Endpoint<Ctx>>& endpoints() const { return endpoints_; }

  nlohmann::ordered_json openapi(std::string_view title, std::string_view version) const {
    std::vector<EndpointInfo> infos;
    for (const auto& e : endpoints_) infos.push_back(e.info);
    return openapi_document(infos, schemas_, title, version);
  }

  /// The endpoints with their handlers bound to the shared state, for the server.
  std::vector<BoundEndpoint> bind(std::shared_ptr<Ctx> context) const {
    std::vector<BoundEndpoint> out;
    for (const auto& e : endpoints_) {
      BoundHandler bound = [context, handler = e.handler](RequestInfo& info, Request& request) {
        return call_bound(context, handler, info, request);
      };
      out.push_back(BoundEndpoint{e.info, *PathTemplate::parse(e.info.path), std::move(bound)});
    }
    return out;
  }

 private:
  // A coroutine of its own so that its frame holds copies of what it needs, not references into
  // a lambda that may be gone by the time it resumes.
  static boost::asio::awaitable<Outcome> call_bound(std::shared_ptr<Ctx> context,
                                                    Handler<Ctx> handler, RequestInfo& info,
                                                    Request& request) {
    RequestContext<Ctx> rqctx{std::move(context), info.log, info.request_id};
    co_return co_await handler(rqctx, request);
  }

  std::vector<Endpoint<Ctx>> endpoints_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> schemas_;
};

// ---------------------------------------------------------------------------------------------
// Typed binding. An extractor `E` reads one argument of an operation from the request:
//   using Value = ...;
//   static std::expected<Value, HttpError> extract(Request&);
//     (or boost::asio::awaitable<std::expected<Value, HttpError>>, e.g. to read a body as it
//     arrives: such an extractor's describe sets `streamed_body`)
//   static void describe(EndpointDoc&);
// An answer kind `A` turns an operation's success value into the answer:
//   using Value = ...;
//   static Response respond(Value&&);
//   static void describe(EndpointDoc&);

/// The raw bytes of the body, whatever its content type.
struct RawBody {
  using Value = std::string;
  static std::expected<Value, HttpError> extract(Request& request) {
    return std::move(request.body);
  }
  static void describe(EndpointDoc& doc);
};

/// The raw bytes of the body, whatever its content type, handed over as they arrive instead of
/// whole: for uploads too large to hold in memory. Documented like `RawBody`.
struct StreamedBody {
  using Value = BodyStream;
  static std::expected<Value, HttpError> extract(Request& request) {
    return std::move(request.body_stream);
  }
  static void describe(EndpointDoc& doc);
};

/// The handle of a WebSocket upgrade. An adapter hands it the operation to run once the
/// connection is upgraded and returns the resulting 101 answer.
class WebSocketUpgrade {
 public:
  Response switching_protocols(WebSocketOperation operation) && {
    Response response;
    response.status = 101;
    response.upgrade = std::move(operation);
    return response;
  }
};

/// Extracts a WebSocketUpgrade; a request that does not ask for an upgrade is refused.
struct Upgrade {
  using Value = WebSocketUpgrade;
  static std::expected<Value, HttpError> extract(Request& request);
  static void describe(EndpointDoc& doc);
};

/// Answer kinds.
struct NoContentAnswer {  // 204, no body
  struct Value {};
  static Response respond(Value&&) { return Response{204, {}, {}, {}}; }
  static void describe(EndpointDoc& doc);
};
struct BytesAnswer {  // 200, the bytes as application/octet-stream
  using Value = std::string;
  static Response respond(Value&& bytes) {
    return Response{200, "application/octet-stream", std::move(bytes), {}};
  }
  static void describe(EndpointDoc& doc);
};
struct FileAnswer {  // 200, the file's bytes as application/octet-stream, read as they are sent
  using Value = FileBody;
  static Response respond(Value&& file) {
    Response response{200, "application/octet-stream", {}, {}};
    response.file = std::move(file);
    return response;
  }
  static void describe(EndpointDoc& doc) { BytesAnswer::describe(doc); }
};
struct SwitchingProtocolsAnswer {  // 101, made by WebSocketUpgrade
  using Value = Response;
  static Response respond(Value&& response) { return std::move(response); }
  static void describe(EndpointDoc& doc);
};

namespace internal {

/// Whether `E` extracts its value asynchronously (e.g. reading a body as it arrives).
template <class E>
concept AsyncExtractor = requires(Request& request) {
  {
    E::extract(request)
  } -> std::same_as<boost::asio::awaitable<std::expected<typename E::Value, HttpError>>>;
};

/// Keeps an extracted value, or the refusal.
template <class V>
void keep(std::expected<V, HttpError>& value, std::optional<V>& slot,
          std::optional<HttpError>& refusal) {
  if (value) {
    slot.emplace(std::move(value).value());
  } else {
    refusal = std::move(value).error();
  }
}

/// Extracts the value of `E` into `slot` unless an earlier extractor refused.
template <class E>
boost::asio::awaitable<void> extract_one(Request& request, std::optional<typename E::Value>& slot,
                                         std::optional<HttpError>& refusal) {
  if (refusal) co_return;
  if constexpr (AsyncExtractor<E>) {
    auto value = co_await E::extract(request);
    keep(value, slot, refusal);
  } else {
    auto value = E::extract(request);
    keep(value, slot, refusal);
  }
}

template <class Ctx, class Answer, class... Extractors, class Fn, std::size_t... I>
boost::asio::awaitable<Outcome> run_typed(Fn fn, RequestContext<Ctx>& rqctx, Request& request,
                                          std::index_sequence<I...>) {
  std::tuple<std::optional<typename Extractors::Value>...> values;
  std::optional<HttpError> refusal;
  // In declaration order; the first refusal wins and nothing later is looked at.
  (co_await extract_one<Extractors>(request, std::get<I>(values), refusal), ...);
  if (refusal) co_return std::unexpected(std::move(*refusal));
  auto result = co_await fn(rqctx, std::move(*std::get<I>(values))...);
  if (!result) co_return std::unexpected(std::move(result).error());
  co_return Answer::respond(std::move(result).value());
}

}  // namespace internal

/// Builds an endpoint whose handler extracts `Extractors...` in order (answering 400 at the first
/// refusal, before the operation runs), calls `fn(rqctx, values...)` and answers with `Answer`.
/// `fn` returns awaitable<std::expected<Answer::Value, HttpError>>.
template <class Ctx, class Answer, class... Extractors, class Fn>
Endpoint<Ctx> typed_endpoint(EndpointInfo info, Fn fn) {
  (Extractors::describe(info.doc), ...);
  Answer::describe(info.doc);
  if (!info.doc.request_body && !info.doc.body_limit) info.doc.body_limit = small_body_limit;
  Handler<Ctx> handler = [fn](RequestContext<Ctx>& rqctx, Request& request) {
    return internal::run_typed<Ctx, Answer, Extractors...>(
        fn, rqctx, request, std::index_sequence_for<Extractors...>{});
  };
  return Endpoint<Ctx>{std::move(info), std::move(handler)};
}

}  // namespace platform::http
