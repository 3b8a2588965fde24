// File: platform/async/blocking.hpp
// Awaiting blocking work from a coroutine: the work runs on a blocking pool and the coroutine
// resumes on its own executor with the result. The work can be asked to stop, and the awaiting side
// can stop waiting for it.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/async/internal/wait_list.hpp"
#include "platform/async/pool.hpp"
#include "platform/async/wait_error.hpp"

namespace platform::async {

/// What `fn` returns; `fn` is called with a `std::stop_token` when it takes one, else with nothing.
template <class Fn>
using BlockingResult = typename std::conditional_t<std::is_invocable_v<Fn&, std::stop_token>,
                                                   std::invoke_result<Fn&, std::stop_token>,
                                                   std::invoke_result<Fn&>>::type;

namespace internal {

/// The value a job hands back, with `void` stood in for by `Done`.
struct Done {};
template <class R>
using Stored = std::conditional_t<std::is_void_v<R>, Done, R>;

/// What cancelling the awaiting side does: ask the job to stop and still wait for its result, or
/// also resume the awaiting side at once and leave the job to finish alone.
enum class OnCancel { StopAndWait, StopAndLeave };

/// A wait held outside its execution context that can let go of its handler.
struct Abandonable {
  virtual ~Abandonable() = default;
  /// Drops the handler without calling it.
  virtual void abandon() = 0;
};

/// Lets go, when its execution context shuts down, of the handlers that jobs still running on a
/// pool hold for it: a job that outlives the loop it would complete on (a git operation left
/// behind at its time limit, when the runtime stops) must not post to a loop that is gone. Its
/// handler, and the coroutine frames it owns, are destroyed with the loop, as the loop's own are.
class AbandonOnShutdown : public boost::asio::execution_context::service {
 public:
  using key_type = AbandonOnShutdown;
  static inline boost::asio::execution_context::id id;
  explicit AbandonOnShutdown(boost::asio::execution_context& context) : service(context) {}

  void add(std::weak_ptr<Abandonable> wait) {
    std::lock_guard lock(mutex_);
    std::erase_if(waits_, [](const auto& w) { return w.expired(); });
    waits_.push_back(std::move(wait));
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Abandonable>> live;
    {
      std::lock_guard lock(mutex_);
      for (auto& w : waits_)
        if (auto alive = w.lock()) live.push_back(std::move(alive));
      waits_.clear();
    }
    for (auto& wait : live) wait->abandon();
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<Abandonable>> waits_;
};

/// Asks a stop source to stop; a `std::stop_callback` needs a named callable.
struct ForwardStop {
  std::stop_source target;
  void operator()() { target.request_stop(); }
};

/// Shared by the job, the awaiting side and its cancellation handler. Whoever takes `complete`
/// first completes the wait; the other finds it empty.
template <class Out>
struct JobState : Abandonable {
  using Result = std::expected<Out, WaitError>;
  explicit JobState(OnCancel mode) : mode(mode) {}

  std::mutex mutex;
  std::move_only_function<void(std::exception_ptr, Result)> complete;
  std::stop_source stop;
  std::optional<std::stop_callback<ForwardStop>> forward;
  OnCancel mode;

  std::move_only_function<void(std::exception_ptr, Result)> take() {
    std::lock_guard lock(mutex);
    return std::exchange(complete, nullptr);
  }

  void abandon() override {
    // Destroyed here, outside the lock.
    auto dropped = take();
  }

  /// Called by the awaiting side's cancellation slot (see `on_cancel`).
  void cancel(std::uint64_t) {
    stop.request_stop();
    if (mode != OnCancel::StopAndLeave) return;
    if (auto done = take()) done(nullptr, std::unexpected(WaitError::cancelled()));
  }
};

template <class Fn>
decltype(auto) invoke_job(Fn& fn, std::stop_token token) {
  if constexpr (std::is_invocable_v<Fn&, std::stop_token>) {
    return fn(std::move(token));
  } else {
    return fn();
  }
}

/// Starts `fn` on `pool`; completes with `(exception_ptr, expected<Stored<R>, WaitError>)`. The
/// job's stop token is asked to stop when `outside` is, and when the awaiting side is cancelled.
template <class Fn, class Token>
auto async_run_blocking(BlockingPool& pool, std::stop_token outside, OnCancel mode, Fn fn,
                        Token&& token) {
  using Out = Stored<BlockingResult<Fn>>;
  using Result = std::expected<Out, WaitError>;
  return boost::asio::async_initiate<Token, void(std::exception_ptr, Result)>(
      [&pool, mode](auto handler, std::stop_token outside, Fn fn) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto state = std::make_shared<JobState<Out>>(mode);
        boost::asio::use_service<AbandonOnShutdown>(
            boost::asio::query(boost::asio::get_associated_executor(handler),
                               boost::asio::execution::context))
            .add(state);
        state->complete = posting<std::exception_ptr, Result>(std::move(handler));
        if (outside.stop_possible()) state->forward.emplace(outside, ForwardStop{state->stop});
        // Before the job is posted: once it may complete, the slot must not be touched again.
        on_cancel(slot, state, 0);
        pool.post([state, fn = std::move(fn)]() mutable {
          std::exception_ptr failure;
          std::optional<Result> out;
          try {
            if constexpr (std::is_void_v<BlockingResult<Fn>>) {
              invoke_job(fn, state->stop.get_token());
              out.emplace(Done{});
            } else {
              out.emplace(invoke_job(fn, state->stop.get_token()));
            }
          } catch (...) {
            failure = std::current_exception();
          }
          // An abandoned wait finds nobody to complete: the result is dropped here.
          auto done = state->take();
          if (!done) return;
          if (failure) {
            done(failure, std::unexpected(WaitError::cancelled()));
          } else {
            done(nullptr, std::move(*out));
          }
        });
      },
      token, std::move(outside), std::move(fn));
}

}  // namespace internal

/// Runs `fn` on `pool` and resumes the caller on its own executor with what `fn` returned (an
/// exception `fn` throws is rethrown to the caller). `fn` may take a `std::stop_token`: it is asked
/// to stop when `stop` is, or when the awaiting coroutine is cancelled; long work checks it (a git
/// fetch's progress callback, a loop over files) and ends early. The caller waits for `fn` to
/// return either way.
template <class Fn>
boost::asio::awaitable<BlockingResult<Fn>> run_blocking(BlockingPool& pool, std::stop_token stop,
                                                        Fn fn) {
  auto out =
      co_await internal::async_run_blocking(pool, std::move(stop), internal::OnCancel::StopAndWait,
                                            std::move(fn), boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<BlockingResult<Fn>>) co_return std::move(*out);
}

/// `run_blocking` on `pool`, with no outside stop request.
template <class Fn>
boost::asio::awaitable<BlockingResult<Fn>> run_blocking(BlockingPool& pool, Fn fn) {
  return run_blocking(pool, std::stop_token(), std::move(fn));
}

/// `run_blocking` on the process's current pool (`blocking_pool()`).
template <class Fn>
boost::asio::awaitable<BlockingResult<Fn>> run_blocking(std::stop_token stop, Fn fn) {
  return run_blocking(blocking_pool(), std::move(stop), std::move(fn));
}

/// `run_blocking` on the process's current pool (`blocking_pool()`), with no outside stop request.
template <class Fn>
boost::asio::awaitable<BlockingResult<Fn>> run_blocking(Fn fn) {
  return run_blocking(blocking_pool(), std::stop_token(), std::move(fn));
}

/// Like `run_blocking`, except that the awaiting side need not wait: cancelling the awaiting
/// coroutine (a timer that wins a race, a closed connection) resumes it at once with
/// `WaitError::Kind::Cancelled`, asks `fn` to stop, and leaves `fn` to finish on the pool; its
/// result is then dropped.
template <class Fn>
boost::asio::awaitable<std::expected<BlockingResult<Fn>, WaitError>> run_blocking_or_cancel(
    BlockingPool& pool, Fn fn) {
  auto out = co_await internal::async_run_blocking(pool, std::stop_token(),
                                                   internal::OnCancel::StopAndLeave, std::move(fn),
                                                   boost::asio::use_awaitable);
  if (!out) co_return std::unexpected(out.error());
  if constexpr (std::is_void_v<BlockingResult<Fn>>) {
    co_return std::expected<void, WaitError>();
  } else {
    co_return std::move(*out);
  }
}

/// `run_blocking_or_cancel` on the process's current pool (`blocking_pool()`).
template <class Fn>
boost::asio::awaitable<std::expected<BlockingResult<Fn>, WaitError>> run_blocking_or_cancel(Fn fn) {
  return run_blocking_or_cancel(blocking_pool(), std::move(fn));
}

}  // namespace platform::async
