// File: platform/async/internal/wait_list.hpp
// The queue of operations waiting on one of the asynchronous primitives.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <utility>

#include "platform/async/completion.hpp"

namespace platform::async::internal {

/// Waiting operations in arrival order. Each entry completes exactly once: by the primitive, or by
/// cancellation. The owner guards the list with its own mutex.
template <class... Args>
class WaitList {
 public:
  using Completion = std::move_only_function<void(Args...)>;
  struct Entry {
    std::uint64_t id;
    Completion complete;
  };

  std::uint64_t push(Completion complete) {
    const std::uint64_t id = next_id_++;
    entries_.push_back(Entry{id, std::move(complete)});
    return id;
  }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  std::optional<Entry> pop_front() {
    if (entries_.empty()) return std::nullopt;
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    return entry;
  }
  /// Removes the entry `id` if it is still waiting.
  std::optional<Entry> take(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id != id) continue;
      Entry entry = std::move(*it);
      entries_.erase(it);
      return entry;
    }
    return std::nullopt;
  }
  std::list<Entry> take_all() { return std::exchange(entries_, {}); }

 private:
  // A list, not a deque: an empty list allocates nothing, and most lists stay empty or hold one
  // waiter (a long-lived session holds a dozen of them).
  std::list<Entry> entries_;
  std::uint64_t next_id_ = 0;
};

// The glue every primitive uses, public since primitives written elsewhere use it too.
using platform::async::on_cancel;
using platform::async::posting;

}  // namespace platform::async::internal
