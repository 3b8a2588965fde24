// File: trov-vivado/rpc.hpp
// How the backend gets answers to the shim's RPC calls: an interface with one asynchronous
// operation, and an implementation over a function object.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "eda-protocol/protocol.hpp"

namespace trov_vivado::rpc {

/// The answer to one call: a JSON value, or the error message sent back to the shim.
using RpcResult = std::expected<trov_eda::protocol::Value, std::string>;

/// Answers the shim's calls. Called from the task that runs an evaluation; may be shared between
/// threads.
class RpcHandler {
 public:
  virtual ~RpcHandler() = default;
  /// Answers the call of `method` with `args` (null when the shim sent none).
  virtual boost::asio::awaitable<RpcResult> call(std::string method,
                                                 trov_eda::protocol::Value args) = 0;
};

/// An `RpcHandler` over one function object that takes the method and the arguments.
class FnHandler final : public RpcHandler {
 public:
  using Fn =
      std::function<boost::asio::awaitable<RpcResult>(std::string, trov_eda::protocol::Value)>;
  explicit FnHandler(Fn fn) : fn_(std::move(fn)) {}
  boost::asio::awaitable<RpcResult> call(std::string method,
                                         trov_eda::protocol::Value args) override {
    co_return co_await fn_(std::move(method), std::move(args));
  }

 private:
  Fn fn_;
};

}  // namespace trov_vivado::rpc
