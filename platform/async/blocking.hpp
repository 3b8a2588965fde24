// File: platform/async/blocking.hpp
// The pool of threads for blocking work (git, waits on child processes, heavy file work), apart
// from the threads that run coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace platform::async {

/// The process's blocking pool, made on first use. Its size follows the number of processors, with
/// room for work that mostly waits.
boost::asio::thread_pool& blocking_pool();

/// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
/// Not a coroutine itself: g++ 12 destroys a coroutine's by-value parameter twice when a lambda
/// init-capture moves from it, so `fn` goes straight into the spawned task.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Fn fn) {
  using Result = std::invoke_result_t<Fn&>;
  return boost::asio::co_spawn(
      blocking_pool().get_executor(),
      [fn = std::move(fn)]() mutable -> boost::asio::awaitable<Result> {
        if constexpr (std::is_void_v<Result>) {
          fn();
          co_return;
        } else {
          co_return fn();
        }
      },
      boost::asio::use_awaitable);
}

}  // namespace platform::async
