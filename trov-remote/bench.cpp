// File: trov-remote/bench.cpp
// The testbench batch session's work: standard, discovery, preparation, batch, counts.
#include "trov-remote/bench.hpp"

#include <map>
#include <mutex>

#include "platform/async/blocking.hpp"
#include "platform/async/mutex.hpp"
#include "trov-core/standard.hpp"
#include "trov-lib/plaxed.hpp"
#include "trov-lib/sim/bridge.hpp"
#include "trov-remote/session.hpp"

namespace trov_remote::bench {

namespace {

BenchEvent progress(trov_bench::Event event) {
  BenchEvent e;
  e.kind = BenchEvent::Kind::Progress;
  e.event = std::move(event);
  return e;
}

BenchEvent fatal(std::string message) {
  BenchEvent e;
  e.kind = BenchEvent::Kind::Fatal;
  e.message = std::move(message);
  return e;
}

/// The lock under which one root's generated files are prepared, process-wide, so that two
/// batches never write plaxer's output or the bench scaffolds at once.
std::shared_ptr<platform::async::FifoMutex> preparation_lock(const std::filesystem::path& root) {
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<platform::async::FifoMutex>> locks;
  std::lock_guard lock(guard);
  auto& slot = locks[root.string()];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<platform::async::FifoMutex>();
    slot = held;
  }
  return held;
}

/// Generates what the benches build on; a failure is the chain of the `fatal` event.
boost::asio::awaitable<std::optional<trov_bench::BenchError>> prepare(
    std::filesystem::path root, trov_core::VhdlStandard standard) {
  auto lock = preparation_lock(root);
  auto held = co_await lock->lock();
  auto plaxed = co_await trov_lib::ensure_plaxed(root, standard);
  if (!plaxed) co_return trov_bench::BenchError(trov_bench::BenchError::Kind::Plax, plaxed.error());
  auto scaffolds = co_await platform::async::run_blocking(
      [&] { return trov_lib::ensure_bench_scaffolds(root); });
  if (!scaffolds)
    co_return trov_bench::BenchError(trov_bench::BenchError::Kind::Scaffold, scaffolds.error());
  co_return std::nullopt;
}

}  // namespace

BenchEvent fatal_event(std::string message) { return fatal(std::move(message)); }

nlohmann::ordered_json BenchEvent::to_json() const {
  switch (kind) {
    case Kind::Progress:
      return {{"kind", "progress"}, {"event", event.to_json()}};
    case Kind::Done:
      return {{"kind", "done"}, {"passed", passed}, {"failed", failed}};
    case Kind::Fatal:
      return {{"kind", "fatal"}, {"message", message}};
  }
  return {};
}

boost::asio::awaitable<void> run(std::filesystem::path root, trov_bench::Request request,
                                 trov_bench::CommandFactory factory,
                                 EventSender<BenchEvent> events) {
  auto standard = trov_core::VhdlStandard::from_str(request.standard);
  if (!standard) {
    events.send(fatal("'" + request.standard + "' is not a vhdl standard: " + standard.error()));
    co_return;
  }
  auto names =
      co_await platform::async::run_blocking([&] { return trov_bench::discover(root, request); });
  if (!names) {
    events.send(fatal(causes(names.error())));
    co_return;
  }
  if (names->empty()) {
    events.send(progress(trov_bench::Event::discovered({})));
    BenchEvent done;
    done.kind = BenchEvent::Kind::Done;
    events.send(done);
    co_return;
  }
  // Callbacks holding a sender are made before their co_await: g++ 12 loses temporaries built in
  // a co_await's operand, and a lost sender would keep the session open.
  std::function<void(std::string)> note = [events](std::string text) mutable {
    events.send(progress(trov_bench::Event::note(std::move(text))));
  };
  co_await session::fetch_dependencies(root, std::move(note));
  auto failed = co_await prepare(root, *standard);
  if (failed) {
    events.send(fatal(causes(*failed)));
    co_return;
  }
  events.send(progress(trov_bench::Event::discovered(*names)));
  std::function<void(trov_bench::Event)> emit = [events](trov_bench::Event event) mutable {
    events.send(progress(std::move(event)));
  };
  // The awaitable is made first: g++ 12 destroys twice the temporaries made for the arguments of
  // a coroutine called in a co_await's operand.
  auto batch = trov_bench::run(root, *names, request.concurrency, std::move(factory),
                               std::move(emit), events.backlog());
  auto [passed, failed_count] = co_await std::move(batch);
  BenchEvent done;
  done.kind = BenchEvent::Kind::Done;
  done.passed = passed;
  done.failed = failed_count;
  events.send(done);
}

namespace {
struct Nothing {};
}  // namespace

boost::asio::awaitable<void> serve(platform::http::WebSocket ws, std::filesystem::path root,
                                   trov_bench::Request request,
                                   trov_bench::CommandFactory factory) {
  auto work = [root, request,
               factory](EventSender<BenchEvent> events) -> boost::asio::awaitable<bool> {
    return [](std::filesystem::path root, trov_bench::Request request,
              trov_bench::CommandFactory factory,
              EventSender<BenchEvent> events) -> boost::asio::awaitable<bool> {
      co_await run(std::move(root), std::move(request), std::move(factory), std::move(events));
      co_return true;
    }(root, request, factory, std::move(events));
  };
  BenchEvent (*stopped)() = [] { return fatal(std::string(kStopping)); };
  co_await trov_remote::serve<BenchEvent>(std::move(ws), std::move(work), false, stopped);
}

}  // namespace trov_remote::bench
