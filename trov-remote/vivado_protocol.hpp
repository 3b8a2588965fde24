// File: trov-remote/vivado_protocol.hpp
// The messages of the interactive Vivado session: how it is started, what a client may ask of it
// and the events it sends back.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "eda-protocol/protocol.hpp"
#include "eda-protocol/stream.hpp"

namespace trov_remote::protocol {

/// How to start a Vivado session, from the endpoint's query.
struct SessionParams {
  std::optional<std::string> variant;
  std::optional<std::string> part;
  bool verbose = false;
  bool info_with_stack = false;
};

/// A client's message, tagged by "op": `run` carries one backend request, `interrupt` nothing.
struct SessionRequest {
  enum class Op : std::uint8_t { Run, Interrupt };
  Op op = Op::Run;
  /// The request to evaluate; meaningful for `Run` only.
  trov_eda::protocol::Request request;

  /// Reads one client message. Members beyond the ones a variant needs are ignored; anything else
  /// (not JSON, not an object, an unknown "op", a `run` without a readable request) fails with the
  /// reader's description.
  static std::expected<SessionRequest, trov_eda::protocol::JsonError> parse(std::string_view text);
};

/// A message to the client, tagged by "event": `chunk`, `response`, `note` or `fatal`.
struct SessionEvent {
  enum class Kind : std::uint8_t { Chunk, Response, Note, Fatal };
  Kind kind = Kind::Note;
  /// The output's class; for `Chunk`.
  trov_eda::stream::StreamKind stream = trov_eda::stream::StreamKind::Stdout;
  /// The output of a `Chunk`, or the message of a `Note` or a `Fatal`.
  std::string text;
  /// The answer of a `Response`.
  std::optional<trov_eda::protocol::Response> response;

  /// One piece of Vivado's output, of class `kind`.
  static SessionEvent chunk(trov_eda::stream::StreamKind kind, std::string data);
  /// The answer to a client's request.
  static SessionEvent answer(trov_eda::protocol::Response response);
  /// Progress or a warning of the session itself.
  static SessionEvent note(std::string message);
  /// The reason the session cannot go on; the connection closes after it.
  static SessionEvent fatal(std::string message);

  /// The event as one JSON object: "event" first, then the variant's members in their order
  /// (`kind` and `data`; the response's `id`, `ok`, `result` or `error`; `message`).
  nlohmann::ordered_json to_json() const;
};

}  // namespace trov_remote::protocol
