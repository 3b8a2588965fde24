// File: trov-remote/vivado_protocol.cpp
// Reading the Vivado session's client messages and writing its events.
#include "trov-remote/vivado_protocol.hpp"

namespace trov_remote::protocol {

namespace {

using trov_eda::protocol::JsonError;
using trov_eda::protocol::Value;

std::unexpected<JsonError> fault(std::string text) {
  return std::unexpected(JsonError(std::move(text)));
}

}  // namespace

std::expected<SessionRequest, JsonError> SessionRequest::parse(std::string_view text) {
  Value value;
  try {
    // Malformed text makes the library throw. The catch below turns that into the error result
    // with the library's own wording, so the caller has one way to handle a bad message.
    value = Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& error) {
    return fault(error.what());
  }
  // `null` and `[1]` are valid JSON and get this far. On a non-object `find` returns `end()`, so
  // without this test the client would be told that `op` is missing.
  if (!value.is_object())
    return fault("invalid type: expected internally tagged enum SessionRequest");
  auto op = value.find("op");
  if (op == value.end()) return fault("missing field `op`");
  if (!op->is_string()) return fault("invalid type: expected a string for `op`");
  const std::string& name = op->get_ref<const std::string&>();
  // Returns before `request` is looked up, so an interrupt needs no request, and one sent along is
  // ignored even if it is unreadable.
  if (name == "interrupt") return SessionRequest{Op::Interrupt, {}};
  if (name != "run") {
    return fault("unknown variant `" + name + "`, expected `run` or `interrupt`");
  }
  auto request = value.find("request");
  if (request == value.end()) return fault("missing field `request`");
  auto read = trov_eda::protocol::read_request(*request);
  if (!read) return std::unexpected(std::move(read).error());
  return SessionRequest{Op::Run, std::move(*read)};
}

SessionEvent SessionEvent::chunk(trov_eda::stream::StreamKind kind, std::string data) {
  SessionEvent event;
  event.kind = Kind::Chunk;
  event.stream = kind;
  event.text = std::move(data);
  return event;
}

SessionEvent SessionEvent::answer(trov_eda::protocol::Response response) {
  SessionEvent event;
  event.kind = Kind::Response;
  event.response = std::move(response);
  return event;
}

SessionEvent SessionEvent::note(std::string message) {
  SessionEvent event;
  event.kind = Kind::Note;
  event.text = std::move(message);
  return event;
}

SessionEvent SessionEvent::fatal(std::string message) {
  SessionEvent event;
  event.kind = Kind::Fatal;
  event.text = std::move(message);
  return event;
}

nlohmann::ordered_json SessionEvent::to_json() const {
  // The ordered type keeps insertion order, so the assignments below fix the order of the members;
  // plain `nlohmann::json` would sort the keys and put `data` before `event`.
  nlohmann::ordered_json out;
  switch (kind) {
    case Kind::Chunk:
      out["event"] = "chunk";
      out["kind"] = std::string(trov_eda::stream::json_text(stream));
      // Bytes that are not UTF-8 are stored unchanged. The library checks them only when the
      // object is dumped, so the dump has to choose how to treat them.
      out["data"] = text;
      break;
    case Kind::Response:
      out["event"] = "response";
      if (response) trov_eda::protocol::write_response_members(out, *response);
      break;
    case Kind::Note:
      out["event"] = "note";
      out["message"] = text;
      break;
    case Kind::Fatal:
      out["event"] = "fatal";
      out["message"] = text;
      break;
  }
  return out;
}

}  // namespace trov_remote::protocol
