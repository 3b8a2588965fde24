// File: trov-remote/vivado.hpp
// The interactive Vivado session: one client, one Vivado, for as long as the WebSocket stays open.
// It brings in missing dependencies, chooses what to build, starts Vivado under the shim and then
// relays the client's requests and interrupts, and Vivado's output and answers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "eda-protocol/backend.hpp"
#include "platform/base/error.hpp"
#include "platform/http/websocket.hpp"
#include "trov-remote/vivado_protocol.hpp"

namespace trov_remote::session {

/// Why a session could not go on: Vivado did not start ("starting vivado", caused by the backend
/// error), the workspace selection was refused ("resolving what to build: {}"), or the client
/// connection failed ("talking to the client", caused by the WebSocket error).
class SessionError {
 public:
  /// Vivado did not start; the backend's error is the cause.
  struct Spawn {
    trov_eda::BackendError error;
  };
  /// The workspace selection refused the request, with its text.
  struct Selection {
    std::string text;
  };
  /// The client connection failed; the WebSocket error is the cause.
  struct Socket {
    platform::http::WebSocketError error;
  };
  using Variant = std::variant<Spawn, Selection, Socket>;

  SessionError(Variant value);

  /// The variant's own text, without its cause.
  std::string message() const;
  /// The backend or WebSocket error behind a `Spawn` or `Socket`; none for a `Selection`.
  const platform::Cause* cause() const;
  /// The variant's name with its payload: `Spawn(...)`, `Selection("...")`, `Socket(...)`.
  std::string debug() const;
  const Variant& value() const { return value_; }

 private:
  Variant value_;
  std::optional<platform::Cause> cause_;
};

/// Runs one Vivado session on the upgraded connection `ws` for the workspace at `root`. Failing to
/// start is told to the client as a `fatal` event and returned; once Vivado runs, the session ends
/// successfully when the client leaves, asks for a shutdown, or the backend fails. Returns only
/// after the last event has been written and the connection closed. `warn` receives the backend's
/// warnings for the agent's log.
boost::asio::awaitable<std::expected<void, SessionError>> serve(
    platform::http::WebSocket ws, std::filesystem::path root, protocol::SessionParams params,
    std::function<void(std::string_view)> warn = {});

}  // namespace trov_remote::session
