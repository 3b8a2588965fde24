// File: platform/async/async_test.cpp
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/blocking.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/async/watch.hpp"
#include "platform/testing/allocator.hpp"

namespace platform::async {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Tests of the coroutine primitives: locks, watches, channels, semaphores, blocking pools and the
// runtime. This helper starts a coroutine and rethrows what escapes it, so that an exception
// leaves `run` or `poll` and fails the test instead of being lost. Many tests drive one
// `io_context` by hand on their own thread, with `poll` as the step between two checks; a context
// that has run out of work stays stopped until `restart`. Where real threads take part, latches
// and joins fix the order, and plain variables are read only after them. Coroutines get references
// to the test's locals as arguments, so those locals must outlive them.
void spawn(asio::io_context& io, awaitable<void> body) {
  asio::co_spawn(io, std::move(body), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

TEST(FifoMutex, GrantsTheLockInArrivalOrderAndNeverTwice) {
  asio::io_context io;
  FifoMutex mutex;
  std::vector<std::string> events;
  // The lock is taken outside the loop, so all three coroutines have to queue before any of them
  // can enter.
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  EXPECT_FALSE(mutex.try_lock());

  for (int i = 0; i < 3; ++i) {
    spawn(io, [](FifoMutex& m, std::vector<std::string>& ev, int i) -> awaitable<void> {
      auto guard = co_await m.lock();
      ev.push_back("in " + std::to_string(i));
      // Let the others run while this one holds the lock.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      ev.push_back("out " + std::to_string(i));
    }(mutex, events, i));
  }
  io.run_one();  // starts the waiters, who queue behind the holder
  io.poll();
  EXPECT_TRUE(events.empty());
  // Nobody can overtake the queue while ownership passes on.
  holder->release();
  // `release` passes ownership straight to the first waiter, although its coroutine has not
  // resumed yet. The lock is therefore still taken here, and a newcomer cannot slip in.
  EXPECT_FALSE(mutex.try_lock());
  io.restart();
  io.run();
  // Each coroutine yields once while it holds the lock. Were two let in together, "in 1" would
  // stand before "out 0".
  EXPECT_EQ(events, (std::vector<std::string>{"in 0", "out 0", "in 1", "out 1", "in 2", "out 2"}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(FifoMutex, ACancelledWaitLeavesTheQueue) {
  asio::io_context io;
  FifoMutex mutex;
  auto holder = mutex.try_lock();
  asio::cancellation_signal signal;
  boost::system::error_code cancelled_with;
  bool got_guard = false;
  // The callback gets an error code and a guard in either outcome; after a cancelled wait the
  // guard owns nothing, which is what `got_guard` records.
  mutex.async_lock(asio::bind_cancellation_slot(
      signal.slot(),
      asio::bind_executor(io, [&](boost::system::error_code ec, FifoMutex::Guard guard) {
        cancelled_with = ec;
        got_guard = guard.owns_lock();
      })));
  bool second = false;
  mutex.async_lock(
      asio::bind_executor(io, [&](boost::system::error_code ec, FifoMutex::Guard guard) {
        second = !ec && guard.owns_lock();
      }));
  // The first of two waiters is cancelled while the lock is still held, so the later release has
  // to pass over it and reach the second.
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(cancelled_with, asio::error::operation_aborted);
  EXPECT_FALSE(got_guard);
  holder->release();
  // The poll above can leave the context stopped for want of work, and a stopped context would run
  // nothing in the next poll.
  io.restart();
  io.poll();
  EXPECT_TRUE(second);
  // The second callback took its guard by value, so the lock was released when that callback
  // returned.
  EXPECT_FALSE(mutex.is_locked());
}

TEST(FifoMutex, SerialisesCoroutinesOnManyThreads) {
  asio::io_context io;
  FifoMutex mutex;
  int inside = 0;
  int most_inside = 0;
  long total = 0;
  // The coroutine takes what it uses as arguments: a capturing lambda would be gone before its
  // coroutine resumes.
  for (int i = 0; i < 400; ++i) {
    spawn(io, [](FifoMutex& mutex, int& inside, int& most_inside, long& total) -> awaitable<void> {
      auto guard = co_await mutex.lock();
      // Two holders at once would raise `inside` to 2 and leave that in `most_inside`. These are
      // plain integers shared by four threads: the mutex alone orders the accesses to them.
      most_inside = std::max(most_inside, ++inside);
      // The rest may resume on another of the four threads, so the lock is held across a change of
      // thread and cannot be tied to the one that took it.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      ++total;
      --inside;
    }(mutex, inside, most_inside, total));
  }
  std::vector<std::thread> threads;
  // All 400 coroutines are spawned before a thread enters `run`; with no work in the context,
  // `run` would return at once.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(total, 400);
  EXPECT_EQ(most_inside, 1);
}

TEST(Watch, ReceiversSeeTheLatestValueAndTheSenderGoing) {
  asio::io_context io;
  // The initial value counts as already seen, so a new receiver reports no change until the first
  // send.
  auto [sender, receiver] = make_watch<std::optional<std::string>>(std::nullopt);
  EXPECT_FALSE(receiver.has_changed());
  EXPECT_EQ(sender.receiver_count(), 1u);

  std::vector<std::string> seen;
  bool ended = false;
  spawn(io,
        [](WatchReceiver<std::optional<std::string>> rx, std::vector<std::string>& seen,
           bool& ended) -> awaitable<void> {
          // Not `while (co_await ...)`: g++ 12 then miscompiles the copy of a by-value parameter.
          for (;;) {
            auto changed = co_await rx.changed();
            if (!changed) {
              EXPECT_TRUE(changed.error().is_closed());
              break;
            }
            seen.push_back(rx.borrow().value_or("none"));
          }
          ended = true;
        }(std::move(receiver), seen, ended));
  // This poll brings the receiver to its first wait. Nothing is recorded, because the initial
  // value is not a change.
  io.poll();
  sender.send("a");
  io.poll();
  // Two sends before the receiver looks again: it sees only the latest.
  sender.send("b");
  sender.send("c");
  io.poll();
  // Three sends leave two entries: "a" had a poll of its own, while "b" was replaced by "c" before
  // the receiver ran again.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));

  // A late subscriber starts from the current value and counts it as seen, so it can read "c" at
  // once but would wait for the next send.
  auto late = sender.subscribe();
  EXPECT_EQ(late.borrow(), std::optional<std::string>("c"));
  EXPECT_FALSE(late.has_changed());
  // One receiver lives in the coroutine and the other is `late`; the moved-from `receiver` no
  // longer counts.
  EXPECT_EQ(sender.receiver_count(), 2u);
  {
    // Moving into a local of this block destroys the sender at the closing brace. The moved-from
    // `sender` still in scope does not keep the watch open.
    auto gone = std::move(sender);
  }
  io.poll();
  EXPECT_TRUE(ended);
  // The last value stays readable after the sender is gone.
  EXPECT_EQ(late.borrow(), std::optional<std::string>("c"));
}

TEST(Watch, ValueSentWithoutAWaiterIsNotMissed) {
  asio::io_context io;
  auto [sender, receiver] = make_watch(0);
  // The send comes before anyone waits, so the wait below must find the unseen value by itself; no
  // later send will wake it.
  sender.send(7);
  bool changed = false;
  receiver.async_changed(
      asio::bind_executor(io, [&](boost::system::error_code ec) { changed = !ec; }));
  io.run();
  EXPECT_TRUE(changed);
  EXPECT_EQ(receiver.borrow(), 7);
  // Completing the wait is what marked 7 as seen, since `borrow` was only called to read it.
  EXPECT_FALSE(receiver.has_changed());
}

TEST(Watch, ACancelledWaitCompletesAborted) {
  asio::io_context io;
  auto [sender, receiver] = make_watch(0);
  asio::cancellation_signal signal;
  boost::system::error_code result;
  receiver.async_changed(asio::bind_cancellation_slot(
      signal.slot(), asio::bind_executor(io, [&](boost::system::error_code ec) { result = ec; })));
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(result, asio::error::operation_aborted);
  // The cancelled wait did not consume the next value.
  sender.send(1);
  EXPECT_TRUE(receiver.has_changed());

  // A coroutine's wait answers the same as a value.
  receiver.borrow_and_update();
  // The value 1 has just been marked as seen, so the next wait really suspends; with an unseen
  // value it would complete at once. The outer optional stays empty until the coroutine has an
  // answer, which tells a pending wait from a finished one.
  std::optional<std::expected<void, WaitError>> changed;
  asio::co_spawn(
      io,
      [](WatchReceiver<int>& rx, std::optional<std::expected<void, WaitError>>& out)
          -> awaitable<void> { out = co_await rx.changed(); }(receiver, changed),
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  io.restart();
  io.poll();
  EXPECT_FALSE(changed);
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, std::unexpected(WaitError::cancelled()));
}

TEST(Channel, DeliversInOrderAndEndsWhenEverySenderIsGone) {
  asio::io_context io;
  auto [sender, receiver] = make_channel<std::string>();
  std::vector<std::string> got;
  bool ended = false;
  // Sent before the receiving coroutine exists: the item waits in the queue and is the first one
  // delivered.
  EXPECT_TRUE(sender.send("early"));
  spawn(io,
        [](ChannelReceiver<std::string> rx, std::vector<std::string>& got,
           bool& ended) -> awaitable<void> {
          for (;;) {
            auto item = co_await rx.receive();
            if (!item) break;
            got.push_back(*item);
          }
          ended = true;
        }(std::move(receiver), got, ended));
  io.poll();
  // A copy is a sender in its own right. The channel ends only when both are gone, which the two
  // blocks below show one at a time.
  auto second = sender;
  EXPECT_TRUE(second.send("from a copy"));
  EXPECT_TRUE(sender.send("late"));
  io.poll();
  EXPECT_EQ(got, (std::vector<std::string>{"early", "from a copy", "late"}));
  {
    auto gone = std::move(sender);
  }
  io.poll();
  EXPECT_FALSE(ended);
  {
    auto gone = std::move(second);
  }
  io.poll();
  EXPECT_TRUE(ended);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_channel<int>();
  EXPECT_TRUE(sender.send(1));
  EXPECT_EQ(receiver.try_receive(), std::optional<int>(1));
  {
    auto gone = std::move(receiver);
  }
  EXPECT_TRUE(sender.is_closed());
  // Sending to a closed channel answers false; it does not throw.
  EXPECT_FALSE(sender.send(2));
}

TEST(Channel, CarriesItemsFromManyThreads) {
  asio::io_context io;
  auto [sender, receiver] = make_channel<int>();
  long sum = 0;
  int count = 0;
  spawn(io, [](ChannelReceiver<int> rx, long& sum, int& count) -> awaitable<void> {
    for (;;) {
      auto item = co_await rx.receive();
      if (!item) break;
      sum += *item;
      ++count;
    }
  }(std::move(receiver), sum, count));
  // The coroutine waiting for items counts as work, so `run` does not return before the channel
  // ends.
  std::thread runner([&] { io.run(); });
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    // Each producer owns a copy of the sender, which goes when its thread ends.
    producers.emplace_back([tx = sender]() mutable {
      for (int i = 1; i <= 1000; ++i) tx.send(i);
    });
  }
  for (auto& p : producers) p.join();
  {
    // The last sender has to go before `runner` is joined. Otherwise the receiver would wait for
    // more items, `run` would not return and the join would block for ever.
    auto gone = std::move(sender);
  }
  runner.join();
  EXPECT_EQ(count, 4000);
  // The sum of 1 to 1000 is 500500, once for each of four producers. A lost or doubled item would
  // show in the count or here.
  EXPECT_EQ(sum, 4 * 500500);
}

TEST(Semaphore, LimitsHoldersAndHandsPermitsOutInOrder) {
  asio::io_context io;
  Semaphore semaphore(2);
  std::vector<int> started;
  std::vector<Semaphore::Permit> held;
  for (int i = 0; i < 4; ++i) {
    // Four requests meet two permits: 0 and 1 get theirs, 2 and 3 queue. A permit stays taken for
    // as long as it lives in `held`.
    semaphore.async_acquire(
        asio::bind_executor(io, [&, i](boost::system::error_code ec, Semaphore::Permit permit) {
          ASSERT_FALSE(ec);
          started.push_back(i);
          held.push_back(std::move(permit));
        }));
  }
  io.poll();
  EXPECT_EQ(started, (std::vector<int>{0, 1}));
  EXPECT_EQ(semaphore.available(), 0u);
  EXPECT_FALSE(semaphore.try_acquire());
  // Destroying one permit gives it back, and it goes to request 2, the oldest still waiting.
  held.erase(held.begin());
  io.restart();
  io.poll();
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));
  // This returns the permits of 1 and 2, but only request 3 is waiting, so one permit stays free.
  // The last `clear` returns the other, which makes two.
  held.clear();
  io.restart();
  io.poll();
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3}));
  held.clear();
  EXPECT_EQ(semaphore.available(), 2u);
}

TEST(Semaphore, ACancelledWaitGivesUpItsPlace) {
  asio::io_context io;
  Semaphore semaphore(1);
  auto first = semaphore.try_acquire();
  asio::cancellation_signal signal;
  boost::system::error_code cancelled;
  semaphore.async_acquire(asio::bind_cancellation_slot(
      signal.slot(), asio::bind_executor(io, [&](boost::system::error_code ec, Semaphore::Permit) {
        cancelled = ec;
      })));
  bool next = false;
  semaphore.async_acquire(asio::bind_executor(
      io, [&](boost::system::error_code ec, Semaphore::Permit p) { next = !ec && p.holds(); }));
  // The permit is released with no poll in between, so it must pass over the cancelled request
  // even before that request's callback has run.
  signal.emit(asio::cancellation_type::terminal);
  first->release();
  io.poll();
  EXPECT_EQ(cancelled, asio::error::operation_aborted);
  EXPECT_TRUE(next);
  // The second callback took its permit by value and gave it back on returning.
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(FifoMutexAndSemaphore, ACancelledCoroutineWaitIsAValue) {
  asio::io_context io;
  FifoMutex mutex;
  Semaphore semaphore(1);
  // Both are taken up front, so each coroutine has to suspend and there is a wait to cancel.
  auto held = mutex.try_lock();
  auto permit = semaphore.try_acquire();
  asio::cancellation_signal lock_signal;
  asio::cancellation_signal acquire_signal;
  std::optional<WaitError> lock_error;
  std::optional<WaitError> acquire_error;
  asio::co_spawn(
      io,
      [](FifoMutex& m, std::optional<WaitError>& out) -> awaitable<void> {
        // The awaited result holds either a guard or an error, so a cancelled wait arrives here as
        // a value to test and not as an exception.
        auto guard = co_await m.lock();
        if (!guard) out = guard.error();
      }(mutex, lock_error),
      asio::bind_cancellation_slot(lock_signal.slot(), asio::detached));
  asio::co_spawn(
      io,
      [](Semaphore& s, std::optional<WaitError>& out) -> awaitable<void> {
        auto got = co_await s.acquire();
        if (!got) out = got.error();
      }(semaphore, acquire_error),
      asio::bind_cancellation_slot(acquire_signal.slot(), asio::detached));
  io.poll();
  EXPECT_FALSE(lock_error);
  EXPECT_FALSE(acquire_error);
  lock_signal.emit(asio::cancellation_type::terminal);
  acquire_signal.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(lock_error, WaitError::cancelled());
  EXPECT_EQ(acquire_error, WaitError::cancelled());

  // The cancelled waits took nothing: once released, both are free again.
  held->release();
  permit->release();
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Channel, AClosedOrCancelledReceiveIsAValue) {
  asio::io_context io;
  auto [sender, receiver] = make_channel<int>();
  asio::cancellation_signal signal;
  // Three states are told apart: no answer yet, an item, or an error saying why there is none.
  std::optional<std::expected<int, WaitError>> cancelled;
  asio::co_spawn(
      io,
      [](ChannelReceiver<int>& rx, std::optional<std::expected<int, WaitError>>& out)
          -> awaitable<void> { out = co_await rx.receive(); }(receiver, cancelled),
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  io.poll();
  EXPECT_FALSE(cancelled);
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, std::unexpected(WaitError::cancelled()));

  // The cancelled wait took nothing: a later receive gets the item, then learns the channel closed.
  sender.send(5);
  {
    auto gone = std::move(sender);
  }
  std::vector<std::expected<int, WaitError>> got;
  spawn(io,
        [](ChannelReceiver<int>& rx,
           std::vector<std::expected<int, WaitError>>& got) -> awaitable<void> {
          // The sender is already gone, yet 5 is still delivered: a closed channel is emptied
          // first, and only the second receive learns that it is closed.
          got.push_back(co_await rx.receive());
          got.push_back(co_await rx.receive());
        }(receiver, got));
  io.restart();
  io.run();
  EXPECT_EQ(got,
            (std::vector<std::expected<int, WaitError>>{5, std::unexpected(WaitError::closed())}));
}

TEST(BoundedChannel, SendsWaitForRoomAndKeepTheirOrder) {
  asio::io_context io;
  auto [sender, receiver] = make_bounded_channel<int>(2);
  std::vector<int> sent;
  bool producer_done = false;
  // With room for two items, a send completes when its item is queued, not when it is received, so
  // `sent` shows how far the producer got.
  spawn(io, [](BoundedSender<int> tx, std::vector<int>& sent, bool& done) -> awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      auto queued = co_await tx.send(i);
      EXPECT_TRUE(queued);
      sent.push_back(i);
    }
    done = true;
  }(std::move(sender), sent, producer_done));
  io.poll();
  // Two fit; the third waits for the receiver.
  EXPECT_EQ(sent, (std::vector<int>{0, 1}));
  // Taking 0 makes room for exactly one more, so 2 goes in and the send of 3 waits.
  EXPECT_EQ(receiver.try_receive(), std::optional<int>(0));
  io.restart();
  io.poll();
  EXPECT_EQ(sent, (std::vector<int>{0, 1, 2}));
  std::vector<int> got;
  // Each pass takes one item and then lets the producer refill the room. The queue starts as 1, 2;
  // taking 1 admits 3, taking 2 admits 4, and the last two passes only drain it.
  while (got.size() < 4) {
    auto item = receiver.try_receive();
    if (item) got.push_back(*item);
    io.restart();
    io.poll();
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(producer_done);
}

TEST(BoundedChannel, AWaitingSendEndsWhenTheReceiverGoesOrTheWaitIsCancelled) {
  asio::io_context io;
  {
    auto [sender, receiver] = make_bounded_channel<int>(1);
    boost::system::error_code first, waiting;
    sender.async_send(1,
                      asio::bind_executor(io, [&](boost::system::error_code ec) { first = ec; }));
    sender.async_send(2,
                      asio::bind_executor(io, [&](boost::system::error_code ec) { waiting = ec; }));
    io.poll();
    EXPECT_FALSE(first);
    // A default error code reads as no error, so this rules out a failure so far; the `eof` below
    // shows that the send was still pending.
    EXPECT_FALSE(waiting);
    {
      auto gone = std::move(receiver);
    }
    io.restart();
    io.poll();
    // The callback form reports a vanished receiver as `eof`, while the coroutine form below
    // reports the same state as `WaitError::closed()`.
    EXPECT_EQ(waiting, asio::error::eof);
    std::optional<std::expected<void, WaitError>> later;
    spawn(io,
          [](BoundedSender<int>& tx, std::optional<std::expected<void, WaitError>>& out)
              -> awaitable<void> { out = co_await tx.send(3); }(sender, later));
    io.restart();
    io.run();
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, std::unexpected(WaitError::closed()));
  }
  {
    auto [sender, receiver] = make_bounded_channel<int>(1);
    asio::cancellation_signal signal;
    std::optional<std::expected<void, WaitError>> result;
    // Fills the only place, so the coroutine's send of 2 has to wait and can be cancelled.
    sender.async_send(1, asio::bind_executor(io, [](boost::system::error_code) {}));
    asio::co_spawn(
        io,
        [](BoundedSender<int>& tx, std::optional<std::expected<void, WaitError>>& out)
            -> awaitable<void> { out = co_await tx.send(2); }(sender, result),
        asio::bind_cancellation_slot(signal.slot(), asio::detached));
    // The first block ran this context until its work was done, which left it stopped; without the
    // restart the poll would start nothing.
    io.restart();
    io.poll();
    EXPECT_FALSE(result);
    signal.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::unexpected(WaitError::cancelled()));
    // The cancelled item never reaches the queue.
    EXPECT_EQ(receiver.try_receive(), std::optional<int>(1));
    EXPECT_EQ(receiver.try_receive(), std::nullopt);
  }
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  asio::io_context io;
  std::thread::id worker;
  bool resumed_on_io = false;
  int result = 0;
  bool rethrown = false;
  spawn(io,
        [](asio::io_context& io, std::thread::id& worker, bool& resumed_on_io, int& result,
           bool& rethrown) -> awaitable<void> {
          result = co_await run_blocking([&worker] {
            // Written on a pool thread and read by the test after `run`; the job's completion,
            // which resumes the coroutine, puts the two in order.
            worker = std::this_thread::get_id();
            return 42;
          });
          // True only on a thread that is running this context, so it would be false had the
          // coroutine been resumed on the pool thread.
          resumed_on_io = io.get_executor().running_in_this_thread();
          co_await run_blocking([] {});
          try {
            // An exception thrown on the pool thread is carried back and thrown again from the
            // `co_await`, where the caller can catch it.
            co_await run_blocking([]() -> int { throw std::runtime_error("from the job"); });
          } catch (const std::runtime_error& e) {
            rethrown = std::string(e.what()) == "from the job";
          }
        }(io, worker, resumed_on_io, result, rethrown));
  io.run();
  EXPECT_EQ(result, 42);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_TRUE(resumed_on_io);
  EXPECT_TRUE(rethrown);
}

// Blocks until `token` is asked to stop; answers whether it was.
bool wait_for_stop(std::stop_token token) {
  // The predicate is never true, so only the token can end the wait; a token already asked to stop
  // ends it at once. `condition_variable_any` is needed because `std::condition_variable` has no
  // wait that takes a stop token.
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait(lock, token, [] { return false; });
  return token.stop_requested();
}

TEST(RunBlocking, AStopRequestReachesTheJobWhichStillAnswers) {
  // Asked from outside through a stop token, or by cancelling the awaiting coroutine: either way
  // the job sees it and the caller gets what the job answered.
  for (const bool by_cancelling : {false, true}) {
    SCOPED_TRACE(by_cancelling ? "cancelling the caller" : "an outside stop token");
    asio::io_context io;
    // Holds the stop request back until the job is running, so that the request reaches a job in
    // progress and not one still queued.
    std::latch started(1);
    std::stop_source outside;
    asio::cancellation_signal signal;
    std::optional<bool> stopped;
    BlockingPool pool(2);
    asio::co_spawn(
        io,
        [](BlockingPool& pool, std::stop_token stop, std::latch& started,
           std::optional<bool>& out) -> awaitable<void> {
          out = co_await run_blocking(pool, std::move(stop), [&started](std::stop_token token) {
            started.count_down();
            return wait_for_stop(std::move(token));
          });
        }(pool, outside.get_token(), started, stopped),
        asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        }));
    std::thread runner([&] { io.run(); });
    started.wait();
    if (by_cancelling) {
      // A cancellation signal is not thread-safe, so it is emitted on the loop's own thread. A
      // `stop_source` may be used from any thread, hence the direct call in the other branch.
      asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
    } else {
      outside.request_stop();
    }
    runner.join();
    // Even a cancelled caller gets the job's own answer: this form waits for the job to return and
    // does not abandon it.
    EXPECT_EQ(stopped, std::optional<bool>(true));
  }
}

TEST(RunBlocking, AnAbandonedWaitResumesAtOnceWhileTheJobFinishesAlone) {
  asio::io_context io;
  std::latch started(1);
  std::latch release(1);
  std::latch finished(1);
  bool job_saw_stop = false;
  asio::cancellation_signal signal;
  std::optional<std::expected<int, WaitError>> result;
  // Last, so that it is destroyed first: its threads are joined before what the job refers to goes.
  BlockingPool pool(1);
  asio::co_spawn(
      io,
      [](BlockingPool& pool, std::latch& started, std::latch& release, std::latch& finished,
         bool& saw_stop, std::optional<std::expected<int, WaitError>>& out) -> awaitable<void> {
        out = co_await run_blocking_or_cancel(pool, [&](std::stop_token token) {
          started.count_down();
          release.wait();
          // The job reads the token only after `release`, which the test opens once the caller has
          // been cancelled, so the request must already be visible.
          saw_stop = token.stop_requested();
          finished.count_down();
          return 7;
        });
      }(pool, started, release, finished, job_saw_stop, result),
      asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      }));
  std::thread runner([&] { io.run(); });
  started.wait();
  asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
  // The loop runs out of work although the job still blocks: the caller did not wait for it.
  runner.join();
  // The job is still blocked on `release`, so the result checked next cannot have come from it.
  EXPECT_FALSE(finished.try_wait());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::unexpected(WaitError::cancelled()));
  // The job counts `finished` down after writing `job_saw_stop`, so waiting for that latch makes
  // the plain bool readable here.
  release.count_down();
  finished.wait();
  EXPECT_TRUE(job_saw_stop);

  // Not cancelled, the same form answers the job's value.
  std::optional<std::expected<int, WaitError>> answered;
  spawn(
      io,
      [](BlockingPool& pool, std::optional<std::expected<int, WaitError>>& out) -> awaitable<void> {
        // The job may also be a callable that takes no stop token.
        out = co_await run_blocking_or_cancel(pool, [] { return 9; });
      }(pool, answered));
  io.restart();
  io.run();
  EXPECT_EQ(answered, (std::optional<std::expected<int, WaitError>>(9)));
}

TEST(RunBlocking, ATimerThatWinsTheRaceLeavesTheJobBehind) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::io_context io;
  std::latch release(1);
  std::latch finished(1);
  std::optional<std::size_t> winner;
  BlockingPool pool(1);
  spawn(io,
        [](BlockingPool& pool, std::latch& release, std::latch& finished,
           std::optional<std::size_t>& winner) -> awaitable<void> {
          // Already expired: the timer completes first while the job still blocks.
          asio::steady_timer timer(co_await asio::this_coro::executor,
                                   asio::steady_timer::time_point::min());
          // The `||` operator cancels the loser and then waits for it to end as well. The job
          // stays blocked until `run` has returned, so a wait that could not be abandoned would
          // hang the test here.
          auto raced = co_await (run_blocking_or_cancel(pool,
                                                        [&] {
                                                          release.wait();
                                                          finished.count_down();
                                                        }) ||
                                 timer.async_wait(asio::use_awaitable));
          winner = raced.index();
        }(pool, release, finished, winner));
  io.run();
  // The index follows the order of the operands: 0 would be the job, 1 is the timer.
  EXPECT_EQ(winner, std::optional<std::size_t>(1));
  EXPECT_FALSE(finished.try_wait());
  release.count_down();
  finished.wait();
}

TEST(RunBlocking, AJobThatOutlivesItsLoopCompletesIntoNothing) {
  // The pool outlives the loop, as a pool of jobs left behind outlives a runtime that stops.
  BlockingPool pool(2);
  std::latch started(2);
  std::latch release(1);
  std::latch finished(2);
  bool resumed = false;
  {
    asio::io_context io;
    // One coroutine uses the form that can be abandoned and the other the form that waits for its
    // job; neither may touch the destroyed loop.
    for (bool leave : {true, false}) {
      spawn(io,
            [](BlockingPool& pool, std::latch& started, std::latch& release, std::latch& finished,
               bool& resumed, bool leave) -> awaitable<void> {
              auto job = [&] {
                started.count_down();
                release.wait();
                finished.count_down();
                return 1;
              };
              if (leave) {
                auto out = co_await run_blocking_or_cancel(pool, job);
                resumed = out.has_value();
              } else {
                co_await run_blocking(pool, job);
                resumed = true;
              }
            }(pool, started, release, finished, resumed, leave));
    }
    // Runs both coroutines up to their jobs. The latch then waits until both jobs are on pool
    // threads, which takes a pool of two because each job blocks its thread.
    io.poll();
    started.wait();
    // The loop goes while both jobs block.
  }
  // Opened only after the context and its suspended coroutines are destroyed, so both completions
  // come too late to resume anyone.
  release.count_down();
  finished.wait();
  // The jobs complete without a loop to complete on (the pool is joined at the end of the test);
  // nobody was resumed.
  EXPECT_FALSE(resumed);
}

TEST(Helpers, LendPoolThreadsToWorkTheCallerSharesIn) {
  BlockingPool pool(3);
  // Three pool threads and the caller make four; with fewer taking part at once, nobody would get
  // past this latch.
  std::latch all_in(4);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  auto work = [&] {
    {
      // The inner block frees the mutex before the latch. Held any longer, it would keep the
      // others from arriving and all would wait for ever.
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    // Returns only once the caller and three helpers all take part at the same time.
    all_in.arrive_and_wait();
  };
  {
    // Leaving this block joins the helpers, so `threads` can be read afterwards without the mutex.
    Helpers helpers(pool, 3, work);
    work();
  }
  EXPECT_EQ(threads.size(), 4u);
}

TEST(Helpers, NeverWaitForAPoolThreadThatIsNotFree) {
  BlockingPool pool(1);
  std::latch release(1);
  pool.post([&] { release.wait(); });  // holds the only thread
  int calls = 0;
  {
    // Both helpers are queued behind the blocked job. Leaving the block must withdraw them instead
    // of waiting for them, as `release` is opened only later.
    Helpers helpers(pool, 2, [&] { ++calls; });
    ++calls;  // the caller's own share: all the work there is
  }
  EXPECT_EQ(calls, 1);
  // Helpers that start after the join find nothing to do.
  release.count_down();
  // Posted last to a pool of one thread: with jobs started in the order they were posted, the late
  // helpers have had their turn once this one runs.
  std::latch drained(1);
  pool.post([&] { drained.count_down(); });
  drained.wait();
  EXPECT_EQ(calls, 1);
}

TEST(BlockingPool, AForkedChildRunsJobsOnThreadsOfItsOwn) {
#ifdef TROV_SANITIZER_ALLOCATOR
  // The sanitizer's allocator keeps locks of its own that it does not take around fork(): a child
  // forked while another thread allocates can wait for ever on one, whatever the pool does.
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe in a threaded process";
#endif
  BlockingPool pool(2);
  // Threads that ran jobs and now wait for more: in the child they are gone.
  std::latch ran(2);
  pool.post([&] { ran.count_down(); });
  pool.post([&] { ran.count_down(); });
  // Both jobs must have run before the fork, so that the pool has already started threads which
  // the child will not inherit.
  ran.wait();
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(60);  // a child that hangs ends instead of holding up the test
    // One count is for the helper and one for the posted job. In the child it reaches zero only if
    // the pool starts new threads there.
    std::latch done(2);
    {
      Helpers helpers(pool, 1, [&] { done.count_down(); });
      pool.post([&] { done.count_down(); });
      // Waiting inside the block matters: once `helpers` is joined, a helper that has not started
      // would no longer run its share.
      done.wait();
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by the alarm was killed by a signal, so `WIFEXITED` is false and the hang shows
  // as a failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(Runtime, ItsBlockingPoolIsTheCurrentOneWhileItLives) {
  BlockingPool* before = &blocking_pool();
  {
    // One loop and two pool threads; the second number is what `size` of the pool answers below.
    Runtime runtime(1, 2);
    EXPECT_EQ(&blocking_pool(), &runtime.blocking_pool());
    EXPECT_EQ(runtime.blocking_pool().size(), 2u);
    {
      // Runtimes nest: the inner one's pool replaces the outer's as the current one, and its end
      // brings the outer's back.
      Runtime inner(1, 1);
      EXPECT_EQ(&blocking_pool(), &inner.blocking_pool());
    }
    EXPECT_EQ(&blocking_pool(), &runtime.blocking_pool());
  }
  EXPECT_EQ(&blocking_pool(), before);
}

TEST(Runtime, EachLoopRunsOnAThreadOfItsOwnAndConnectionsGoToTheLoopsInTurn) {
  Runtime runtime(3);
  ASSERT_EQ(runtime.size(), 3u);
  RoundRobin turns(runtime.executors());
  std::vector<asio::any_io_executor> handed;
  for (int i = 0; i < 6; ++i) handed.push_back(turns.next());
  // Six turns over three loops repeat with period 3, so turn 0 equals turn 3, 1 equals 4 and 2
  // equals 5.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(handed[i], handed[i + 3]);
  EXPECT_NE(handed[0], handed[1]);
  EXPECT_NE(handed[1], handed[2]);

  // Work posted to each loop from outside: a loop's work never overlaps and is always done by the
  // same thread, which is no other loop's.
  runtime.start();
  std::mutex mutex;
  std::vector<std::set<std::thread::id>> threads(3);
  std::vector<std::atomic<int>> running(3);
  std::atomic<int> overlaps{0};
  // Counts down the 600 jobs, 200 for each of three loops, so the test knows when the last one is
  // done.
  std::atomic<int> left{3 * 200};
  for (int n = 0; n < 200; ++n) {
    for (std::size_t loop = 0; loop < 3; ++loop) {
      asio::post(handed[loop], [&, loop] {
        // The old value is not 0 only if another job of the same loop is between this line and the
        // decrement below.
        if (running[loop]++ != 0) ++overlaps;
        {
          std::lock_guard lock(mutex);
          threads[loop].insert(std::this_thread::get_id());
        }
        --running[loop];
        // Just the job that reaches zero notifies. The waiting loop reads the count again after
        // each wake, so it sees that zero even if it began to wait at a higher count.
        if (--left == 0) left.notify_all();
      });
    }
  }
  // Waits for the last job to say it is done.
  for (int now = left.load(); now > 0; now = left.load()) left.wait(now);
  runtime.stop();
  // After the join no loop thread is left, so `threads` is read below without its mutex.
  runtime.join();
  EXPECT_EQ(left, 0);
  EXPECT_EQ(overlaps, 0);
  std::set<std::thread::id> all;
  for (const auto& ids : threads) {
    EXPECT_EQ(ids.size(), 1u);
    all.insert(ids.begin(), ids.end());
  }
  // One thread per loop and three in all means that no two loops share a thread, which also covers
  // loops 0 and 2, not compared above.
  EXPECT_EQ(all.size(), 3u);
}

}  // namespace
}  // namespace platform::async
