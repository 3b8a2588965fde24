// File: eda-protocol/protocol.hpp
// The records of the line protocol between the agent and the script inside the tool: one compact
// JSON object per line. The agent writes requests and answers to calls; the script writes output
// chunks, responses and calls, which the agent reads as one untagged `WireMessage`.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "eda-protocol/stream.hpp"
#include "platform/base/error.hpp"

namespace trov_eda::protocol {

/// Any JSON value, members kept in the order they were read or set.
using Value = nlohmann::ordered_json;

/// Evaluate `tcl` at the interpreter's global level.
struct EvalOp {
  std::string tcl;
  friend bool operator==(const EvalOp&, const EvalOp&) = default;
};
/// Stop the script and the tool.
struct ShutdownOp {
  friend bool operator==(const ShutdownOp&, const ShutdownOp&) = default;
};
/// The operation of a request, told apart by the member "op".
using RequestOp = std::variant<EvalOp, ShutdownOp>;

/// A request from the agent; the script answers with a response of the same id.
struct Request {
  std::uint64_t id = 0;
  RequestOp op;
  friend bool operator==(const Request&, const Request&) = default;
};

/// The body of an error answer. `code` and `info` are left out when absent.
struct ErrorPayload {
  std::string message;
  std::optional<std::string> code;
  std::optional<std::string> info;
  friend bool operator==(const ErrorPayload&, const ErrorPayload&) = default;
};

/// `ok: true` and the result value.
struct OkMarker {
  bool value = true;
  friend bool operator==(const OkMarker&, const OkMarker&) = default;
};
/// `ok: false`.
struct ErrMarker {
  bool value = false;
  friend bool operator==(const ErrMarker&, const ErrMarker&) = default;
};

/// The success outcome of a response.
struct ResponseOk {
  OkMarker ok;
  Value result;
  friend bool operator==(const ResponseOk&, const ResponseOk&) = default;
};
/// The failure outcome of a response.
struct ResponseErr {
  ErrMarker ok;
  ErrorPayload error;
  friend bool operator==(const ResponseErr&, const ResponseErr&) = default;
};
/// A response's outcome, written into the response's own object.
using ResponseResult = std::variant<ResponseOk, ResponseErr>;

/// The answer to a request (from the script) or to a call (from the agent).
struct Response {
  std::uint64_t id = 0;
  ResponseResult result;

  /// A success answer holding `result`.
  static Response ok(std::uint64_t id, Value result);
  /// A failure answer holding `error`.
  static Response err(std::uint64_t id, ErrorPayload error);
  bool is_ok() const { return std::holds_alternative<ResponseOk>(result); }
  friend bool operator==(const Response&, const Response&) = default;
};

/// One chunk of output of the request `id`.
struct StreamMessage {
  std::uint64_t id = 0;
  stream::StreamKind stream = stream::StreamKind::Stdout;
  std::string data;
  friend bool operator==(const StreamMessage&, const StreamMessage&) = default;
};

/// A question from the script while an evaluation runs; `id` is the script's own numbering.
struct RpcCall {
  std::uint64_t id = 0;
  std::string method;
  /// Null when the line had no `args`.
  Value args;
  friend bool operator==(const RpcCall&, const RpcCall&) = default;
};

/// Whatever the script sends, recognised by its shape alone.
using WireMessage = std::variant<StreamMessage, Response, RpcCall>;

/// A JSON text that could not be read as the record asked for. The text is the reader's own
/// ("missing field `id`", "data did not match any variant of untagged enum WireMessage", or the
/// JSON parser's description of malformed text).
class JsonError {
 public:
  explicit JsonError(std::string text) : text_(std::move(text)) {}
  std::string message() const { return text_; }
  const platform::Cause* cause() const { return nullptr; }

 private:
  std::string text_;
};

/// Reads one line from the script. Tries a stream chunk, then a response, then a call, and takes
/// the first shape that fits the whole object; members it does not know are ignored.
std::expected<WireMessage, JsonError> read_wire_message(std::string_view line);

/// Reads a request object (as a client sends it to a session).
std::expected<Request, JsonError> read_request(const Value& value);
/// Reads a request from JSON text.
std::expected<Request, JsonError> read_request(std::string_view text);
/// Reads a response from JSON text.
std::expected<Response, JsonError> read_response(std::string_view text);

/// Appends the request as one compact JSON object: `id`, `op`, then `tcl` for an eval.
void write_request(std::string& out, const Request& request);
/// Appends the response as one compact JSON object: `id`, `ok`, then `result` or `error`.
void write_response(std::string& out, const Response& response);
/// Sets the response's members, in the same order, on `object` (after members already there).
void write_response_members(Value& object, const Response& response);
/// The error payload as a JSON object: `message`, then `code` and `info` when present.
Value error_payload_json(const ErrorPayload& payload);

}  // namespace trov_eda::protocol
