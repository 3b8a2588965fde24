// File: eda-protocol/backend.hpp
// The interface of one running EDA tool (evaluate Tcl, relay requests, stream its output, shut
// it down) and the error every operation of it reports.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "eda-protocol/protocol.hpp"
#include "eda-protocol/stream.hpp"
#include "platform/base/error.hpp"

namespace trov_eda {

/// The error of every backend operation.
class BackendError {
 public:
  /// A failure of the tool process or of the agent's supervision of it.
  struct Worker {
    std::string text;
  };
  /// A failure of the loopback socket or of a local file; `cause` is the I/O error.
  struct Io {
    platform::Cause cause;
  };
  /// A record that could not be written as JSON; `cause` is the JSON error.
  struct Protocol {
    platform::Cause cause;
  };
  /// An error answered by the interpreter, with the output captured before it.
  struct Tcl {
    std::string message;
    std::optional<std::string> code;
    std::optional<std::string> info;
    std::string stdout;
  };
  /// A ready-made message shown as it is.
  struct Other {
    std::string text;
  };
  using Variant = std::variant<Worker, Io, Protocol, Tcl, Other>;

  BackendError(Variant value) : value_(std::move(value)) {}

  static BackendError worker(std::string text) { return BackendError(Worker{std::move(text)}); }
  template <class E>
  static BackendError io(E cause) {
    return BackendError(Io{platform::Cause(std::move(cause))});
  }
  template <class E>
  static BackendError protocol(E cause) {
    return BackendError(Protocol{platform::Cause(std::move(cause))});
  }

  /// "worker process error: {}", "wire I/O error", "wire protocol error", "TCL error: {}" or the
  /// text alone; the I/O and JSON errors follow as causes, so `display()` reads
  /// "wire I/O error: <the I/O error>".
  std::string message() const;
  const platform::Cause* cause() const;
  /// The whole display text: the message and the cause.
  std::string display() const { return platform::report(*this); }
  /// "Worker(\"...\")", "Tcl { message: ..., code: ..., info: ..., stdout: ... }" and so on.
  std::string debug() const;

  const Variant& value() const { return value_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }

 private:
  Variant value_;
};

/// A receiver of tool output: the kind and the text of every chunk while the backend works. It
/// is owned by the backend and may be moved to another thread.
using Sink = std::move_only_function<void(stream::StreamKind, std::string_view)>;

/// The result of a successful evaluation: the interpreter's result and the captured output.
struct EvalOutput {
  std::string result;
  std::string stdout;
};

/// One running tool. A backend is used by one task at a time; every operation but `name` needs
/// exclusive access.
class EdaBackend {
 public:
  virtual ~EdaBackend() = default;

  /// A static text naming the tool ("vivado").
  virtual std::string_view name() const = 0;
  /// Evaluates Tcl at the interpreter's global level.
  virtual boost::asio::awaitable<std::expected<EvalOutput, BackendError>> eval(std::string tcl) = 0;
  /// Sends a whole request and answers the response as received (an error the interpreter
  /// answered is a successful send).
  virtual boost::asio::awaitable<std::expected<protocol::Response, BackendError>> send(
      protocol::Request request) = 0;
  /// Replaces (and releases) the output sink; an absent sink removes it.
  virtual void set_stdout_sink(std::optional<Sink> sink) = 0;
  /// Stops the tool.
  virtual boost::asio::awaitable<std::expected<void, BackendError>> shutdown() = 0;
};

}  // namespace trov_eda
