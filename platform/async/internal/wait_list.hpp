// File: platform/async/internal/wait_list.hpp
// The queue of operations waiting on one of the asynchronous primitives, with the glue that turns
// an Asio completion handler into a plain callable and lets the caller cancel its wait.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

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

/// Wraps a completion handler so that calling the result posts the handler, with the arguments, to
/// the handler's own executor: a waiter is never resumed inside the call that releases it, and the
/// executor counts the wait as outstanding work meanwhile. `before`, when given, runs on that
/// executor with the arguments just before the handler.
template <class... Args, class Handler, class Before = std::nullptr_t>
std::move_only_function<void(Args...)> posting(Handler handler, Before before = nullptr) {
  namespace asio = boost::asio;
  auto work = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
  return [handler = std::move(handler), work = std::move(work),
          before = std::move(before)](Args... args) mutable {
    asio::post(work, [handler = std::move(handler), before = std::move(before),
                      args = std::make_tuple(std::move(args)...)]() mutable {
      if constexpr (!std::is_same_v<Before, std::nullptr_t>) std::apply(before, args);
      std::apply([&](auto&&... a) { std::move(handler)(std::move(a)...); }, std::move(args));
    });
  };
}

/// Installs on a handler's cancellation slot (taken before the handler was wrapped) a cancel
/// handler that asks the primitive's state to cancel the wait `id` (through `method`, by default
/// `State::cancel`). The state is held weakly: a wait that completed, or a primitive that is gone,
/// makes a later cancellation a no-op.
template <class State, class Slot>
void on_cancel(Slot slot, const std::shared_ptr<State>& state, std::uint64_t id,
               void (State::*method)(std::uint64_t) = &State::cancel) {
  namespace asio = boost::asio;
  if (!slot.is_connected()) return;
  struct Cancel {
    std::weak_ptr<State> state;
    std::uint64_t id;
    void (State::*method)(std::uint64_t);
    void operator()(asio::cancellation_type type) {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) == asio::cancellation_type::none) {
        return;
      }
      if (auto alive = state.lock()) ((*alive).*method)(id);
    }
  };
  slot.template emplace<Cancel>(Cancel{state, id, method});
}

}  // namespace platform::async::internal
