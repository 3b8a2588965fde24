// File: platform/http/body.hpp
// A request body handed to a handler while it is still arriving, piece by piece, so that a large
// upload is never held in memory whole. Free of Beast: the server supplies the source.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <span>

#include "platform/http/error.hpp"

namespace platform::http {

/// Where the pieces of a streamed body come from (the server's connection; a test's stand-in).
class BodySource {
 public:
  virtual ~BodySource() = default;
  /// The next piece of the body (valid until the next call), an empty piece once the body has
  /// ended, or the framework's refusal when the body cannot be read whole.
  virtual boost::asio::awaitable<std::expected<std::span<const std::byte>, HttpError>> next() = 0;
};

/// A body read as it arrives. The framework reads the path, query and header first and holds the
/// body to the same limit as a body read whole: a body over the limit, a malformed chunked body or
/// a client that goes away makes `next` answer the framework's refusal, and the framework then
/// answers that refusal itself (or nothing, for a client that went away) whatever the handler
/// returns. Whatever the handler leaves unread is read and dropped by the framework before it
/// answers. Valid only while the handler runs.
class BodyStream {
 public:
  BodyStream() = default;
  explicit BodyStream(BodySource* source) : source_(source) {}

  /// See `BodySource::next`. A stream without a source is an empty body.
  boost::asio::awaitable<std::expected<std::span<const std::byte>, HttpError>> next() {
    if (!source_) co_return std::span<const std::byte>{};
    co_return co_await source_->next();
  }

  /// Reads the rest of the body and drops it; the framework's refusal when it cannot be read.
  boost::asio::awaitable<std::expected<void, HttpError>> discard() {
    while (true) {
      auto piece = co_await next();
      if (!piece) co_return std::unexpected(std::move(piece).error());
      if (piece->empty()) co_return std::expected<void, HttpError>{};
    }
  }

 private:
  BodySource* source_ = nullptr;
};

}  // namespace platform::http
