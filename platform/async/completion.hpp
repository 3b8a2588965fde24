// File: platform/async/completion.hpp
// The glue for writing an asynchronous wait of one's own: an Asio completion handler turned into a
// plain callable that resumes its waiter on the waiter's executor, and a cancellation that reaches
// the waited-on state only while it lives.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace platform::async {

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

}  // namespace platform::async
