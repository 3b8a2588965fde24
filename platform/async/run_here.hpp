// File: platform/async/run_here.hpp
// Runs a coroutine to its end on the calling thread, on a loop of its own: how a blocking form of
// an operation reuses its coroutine form. Never call it on an event loop's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace platform::async {

/// The result of `task`, run on a private loop until it ends; an exception it throws is rethrown.
template <class T>
T run_here(boost::asio::awaitable<T> task) {
  boost::asio::io_context loop(1);
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) out.emplace(std::move(value));
  });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace platform::async
