// File: platform/async/wait_error.hpp
// Why an asynchronous wait (for an item, a new value, room in a channel, a blocking job) ended
// without what it waited for. Waits answer it as a value, never by throwing.
#pragma once

#include <string>

#include "platform/base/error.hpp"

namespace platform::async {

/// A wait that ended empty: the other side is gone (`Closed`), or the waiting side's operation was
/// cancelled (`Cancelled`, e.g. by a timer that won a race or a connection that went away).
class WaitError {
 public:
  enum class Kind { Closed, Cancelled };

  constexpr explicit WaitError(Kind kind) : kind_(kind) {}
  static constexpr WaitError closed() { return WaitError(Kind::Closed); }
  static constexpr WaitError cancelled() { return WaitError(Kind::Cancelled); }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_closed() const { return kind_ == Kind::Closed; }
  constexpr bool is_cancelled() const { return kind_ == Kind::Cancelled; }

  /// "the other side is gone" or "the wait was cancelled".
  std::string message() const {
    return kind_ == Kind::Closed ? "the other side is gone" : "the wait was cancelled";
  }
  const Cause* cause() const { return nullptr; }

  friend constexpr bool operator==(WaitError, WaitError) = default;

 private:
  Kind kind_;
};

}  // namespace platform::async
