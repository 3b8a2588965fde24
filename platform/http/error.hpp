// File: platform/http/error.hpp
// The error answer of an HTTP request: a status, an optional error code, the message the client
// receives and the message that only the server's request log sees.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace platform::http {

/// An HTTP error answer. `external_message` is what the client reads in the error body;
/// `internal_message` is what the request log records. The two differ for 404 and 500 answers,
/// whose real text must never reach the client.
struct HttpError {
  unsigned status = 500;
  std::optional<std::string> error_code;
  std::string external_message;
  std::string internal_message;

  /// 400: the text goes to the client and to the log.
  static HttpError bad_request(std::string text);
  /// 409: the text goes to the client and to the log.
  static HttpError conflict(std::string text);
  /// 404: the client reads "Not Found"; the text goes only to the log.
  static HttpError not_found(std::string text);
  /// 500 with the code "Internal": the client reads "Internal Server Error"; the text goes only
  /// to the log.
  static HttpError internal_error(std::string text);
  /// Any other status chosen by the framework itself (405, 413, ...): the text goes to both.
  static HttpError with_status(unsigned status, std::string text);
};

/// Why an endpoint cannot join an API description: a path template that does not parse, a path
/// record that does not fit it, or a method and path or an operation id already taken. A fault of
/// the program, met while the description is built.
struct ApiError : platform::SimpleError {
  using SimpleError::SimpleError;
};

/// Why a server cannot start ("binding 127.0.0.1:80", caused by the system's text) or stopped
/// accepting connections.
struct ServerError : platform::SimpleError {
  using SimpleError::SimpleError;
};

/// The error body sent to the client: pretty JSON (two-space indent) with `request_id`,
/// `error_code` (left out when there is none) and `message` (the external message).
std::string error_body(const HttpError& error, std::string_view request_id);

}  // namespace platform::http
