// File: platform/http/message.hpp
// The framework's own view of a request and an answer, free of Beast so that handlers and the
// API layer can include it cheaply.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs/fd.hpp"
#include "platform/http/body.hpp"
#include "platform/http/websocket.hpp"

namespace platform::http {

/// The request methods the router knows; anything else is `Other` and matches no endpoint.
enum class Method { Get, Post, Put, Delete, Patch, Head, Options, Other };

/// The method's name as it appears on the request line and in an OpenAPI document (upper case).
std::string_view method_name(Method method);

/// The variables of a matched path template, by name ("environment" -> "dev").
using PathVars = std::map<std::string, std::string, std::less<>>;

/// One request as the framework hands it to a handler: the whole body is already in memory, except
/// for an endpoint that takes its body as a stream (see `StreamedBody`), whose `body` stays empty
/// and whose `body_stream` delivers the body as it arrives.
struct Request {
  Method method = Method::Other;
  std::string target;  ///< the request target as sent: path and query
  std::string path;    ///< the target up to the first "?"
  std::string query;   ///< the text after the first "?", empty when there is none
  /// Header fields in arrival order; names lower-cased.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  BodyStream body_stream;
  /// The variables of the path template that matched (filled by the router).
  PathVars path_vars;
  /// Whether the request asks for a WebSocket upgrade (a GET with the handshake headers).
  bool websocket_upgrade = false;

  /// The value of the first header field of this name (compared case-insensitively).
  std::optional<std::string_view> header(std::string_view name) const;
};

/// An answer's body sent from an open file: the server reads it piece by piece as the client takes
/// it, so an answer holds one piece in memory however large the file. `size` bytes are sent from
/// the file's current offset; a file that ends sooner or cannot be read cuts the connection (the
/// length was promised in the header).
struct FileBody {
  std::shared_ptr<platform::fs::Fd> fd;
  std::uint64_t size = 0;
};

/// An answer. An answer with `upgrade` set is a 101 Switching Protocols: the framework completes
/// the WebSocket handshake and then runs `upgrade` in a task of its own.
struct Response {
  unsigned status = 200;
  std::string content_type;  ///< empty for an answer without a body
  std::string body;
  WebSocketOperation upgrade;
  /// When set, the body comes from this file instead of `body`.
  std::optional<FileBody> file = std::nullopt;
};

}  // namespace platform::http
