// File: trov-bench/bench.cpp
// Bench discovery and the bounded batch runner.
#include "trov-bench/bench.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "platform/async/blocking.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/async/watch.hpp"
#include "platform/process/io.hpp"
#include "trov-bench/output.hpp"
#include "trov-lib/sim/cindal_configs.hpp"
#include "trov-lib/testbenches.hpp"

namespace trov_bench {

namespace {

/// A TrovError as a link of an error chain: its display text, no cause of its own.
struct TrovCause {
  trov_core::TrovError error;
  std::string message() const { return error.message(); }
  const platform::Cause* cause() const { return nullptr; }
};

/// The lock that keeps two runs of one bench under one root apart, process-wide: its children
/// write the same `target/sim/<name>`.
std::shared_ptr<platform::async::FifoMutex> bench_lock(const std::filesystem::path& root,
                                                       const std::string& name) {
  static std::mutex guard;
  static std::map<std::pair<std::string, std::string>, std::weak_ptr<platform::async::FifoMutex>>
      locks;
  std::lock_guard lock(guard);
  auto& slot = locks[{root.string(), name}];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<platform::async::FifoMutex>();
    slot = held;
  }
  return held;
}

std::string lossy(const std::string& bytes) {
  return nlohmann::json(bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

/// `bytes` with invalid UTF-8 replaced by U+FFFD.
std::string replace_invalid(const std::string& bytes) {
  auto quoted = lossy(bytes);
  return nlohmann::json::parse(quoted).get<std::string>();
}

/// One bench: a place, "started", the child to its end, "finished". Answers whether it passed.
/// When `stop` changes or closes (the batch is abandoned) before the bench has started, it never
/// starts; after, everything its child started is killed and waited for, and nothing is emitted.
boost::asio::awaitable<bool> run_bench(std::filesystem::path root, std::string name,
                                       std::shared_ptr<platform::async::Semaphore> places,
                                       CommandFactory factory, std::function<void(Event)> emit,
                                       platform::async::WatchReceiver<bool> stop,
                                       std::shared_ptr<platform::async::Backlog> backlog) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto permit = co_await (places->acquire() || stop.changed());
  if (permit.index() != 0) co_return false;
  auto same_bench = bench_lock(root, name);
  auto held = co_await (same_bench->lock() || stop.changed());
  if (held.index() != 0) co_return false;
  // While the client is behind, the place is held and no further bench starts.
  if (backlog) {
    auto roomy = co_await (backlog->room() || stop.changed());
    if (roomy.index() != 0) co_return false;
  }
  emit(Event::started(name));
  const std::string build_dir = "target/sim/" + name;
  const auto start = std::chrono::steady_clock::now();
  // The child leads a session of its own, so that its simulator and build tools, whatever process
  // groups they make, can all be stopped with it; and it is recorded and dies with the agent.
  auto command = factory(name, build_dir)
                     .cwd(root.string())
                     .standard_input(platform::process::Stdio::Null)
                     .standard_output(platform::process::Stdio::Pipe)
                     .standard_error(platform::process::Stdio::Pipe)
                     .lead_session()
                     .on_drop(platform::process::OnDrop::KillGroup);
  std::string output;
  bool passed = false;
  auto child = platform::process::spawn(command);
  if (!child) {
    output = "could not start the bench: " + platform::system_error_text(child.error().code());
  } else {
    auto collected = co_await (capture_output(*child) || stop.changed());
    if (collected.index() != 0) {
      // Nobody waits for this bench any more. It ends with everything it started before its place
      // and its lock go to another run.
      co_await platform::async::run_blocking([&] { child->kill_session(); });
      co_await child->wait();
      co_return false;
    }
    auto& result = std::get<0>(collected);
    if (!result) {
      output = "could not start the bench: " + platform::system_error_text(result.error().code());
    } else {
      output = replace_invalid(result->standard_output) + replace_invalid(result->standard_error);
      passed = result->status.success();
      // As a shell says it: a bench that a signal ended (killed from outside, or by the kernel
      // for its memory) would otherwise show only the output it had written.
      if (auto signal = result->status.signal()) {
        if (!output.empty() && !output.ends_with('\n')) output += '\n';
        output += "killed by signal " + std::to_string(*signal) + "\n";
      }
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  emit(Event::finished(name, passed, seconds, std::move(output)));
  co_return passed;
}

}  // namespace

BenchError::BenchError(Kind kind, trov_core::TrovError error, std::filesystem::path path)
    : kind(kind), path(std::move(path)) {
  if (kind != Kind::NoWorkspace) cause_.emplace(TrovCause{std::move(error)});
}

std::string BenchError::message() const {
  switch (kind) {
    case Kind::NoWorkspace:
      return "not in a trov workspace (no trov.toml in the parent chain)";
    case Kind::Discover:
      return "looking for testbenches under " + path.string();
    case Kind::Plax:
      return "generating plaxer structs";
    case Kind::Scaffold:
      return "generating bench scaffolds";
  }
  return {};
}

Event Event::discovered(std::vector<std::string> names) {
  Event event;
  event.kind = Kind::Discovered;
  event.names = std::move(names);
  return event;
}

Event Event::started(std::string name) {
  Event event;
  event.kind = Kind::Started;
  event.name = std::move(name);
  return event;
}

Event Event::finished(std::string name, bool passed, double seconds, std::string output) {
  Event event;
  event.kind = Kind::Finished;
  event.name = std::move(name);
  event.passed = passed;
  event.seconds = seconds;
  event.output = std::move(output);
  return event;
}

Event Event::note(std::string message) {
  Event event;
  event.kind = Kind::Note;
  event.name = std::move(message);
  return event;
}

nlohmann::ordered_json Event::to_json() const {
  switch (kind) {
    case Kind::Discovered:
      return {{"event", "discovered"}, {"names", names}};
    case Kind::Started:
      return {{"event", "started"}, {"name", name}};
    case Kind::Finished:
      return {{"event", "finished"},
              {"name", name},
              {"passed", passed},
              {"seconds", seconds},
              {"output", output}};
    case Kind::Note:
      return {{"event", "note"}, {"message", name}};
  }
  return {};
}

std::expected<std::vector<std::string>, BenchError> discover(const std::filesystem::path& root,
                                                             const Request& request) {
  const auto bench_dir = root / "bench";
  std::error_code unreadable;
  if (!std::filesystem::exists(bench_dir, unreadable) || unreadable)
    return std::vector<std::string>{};
  const std::set<std::string> ignored(request.ignore.begin(), request.ignore.end());
  // The words the bench runs keep serve the look at the bench directory; the store is not saved
  // from here: it would shed the entries of the workspace's other files, which this look never
  // asks for, and cost the next bench run its reads.
  trov_core::KeptWords kept = trov_lib::load_kept_words(root);
  auto found = trov_lib::list_benches(bench_dir, ignored, kept);
  if (!found)
    return std::unexpected(BenchError(BenchError::Kind::Discover, found.error(), bench_dir));
  std::vector<std::string> names;
  for (auto& bench : *found) names.push_back(std::move(bench.name));
  auto mixed = trov_lib::sim::find_cindal_configs(bench_dir);
  if (!mixed)
    return std::unexpected(BenchError(BenchError::Kind::Discover, mixed.error(), bench_dir));
  for (const auto& [name, config] : *mixed)
    if (!ignored.contains(name)) names.push_back(name);
  if (request.filter)
    std::erase_if(
        names, [&](const std::string& n) { return n.find(*request.filter) == std::string::npos; });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

CommandFactory bench_one_factory(std::filesystem::path executable, std::filesystem::path root,
                                 std::string standard) {
  return [executable = std::move(executable), root = std::move(root),
          standard = std::move(standard)](const std::string& name, const std::string& build_dir) {
    return platform::process::Command(executable.string())
        .args({"bench-one", "--root", root.string(), "--name", name, "--build-dir", build_dir,
               "--std", standard});
  };
}

boost::asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> run(
    std::filesystem::path root, std::vector<std::string> names, std::uint32_t concurrency,
    CommandFactory factory, std::function<void(Event)> emit,
    std::shared_ptr<platform::async::Backlog> backlog) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto places =
      std::make_shared<platform::async::Semaphore>(std::max<std::uint32_t>(concurrency, 1));
  // The bench tasks watch this; it closes when this coroutine ends, which before the last task has
  // ended means the batch was abandoned (its client left).
  auto [stopping, stop] = platform::async::make_watch<bool>(false);
  // Every task is started before any is awaited, each on its own, so that an abandoned batch can
  // still have each task stop its child and wait for it.
  std::vector<platform::async::ChannelReceiver<bool>> outcomes;
  for (const auto& name : names) {
    auto [sender, receiver] = platform::async::make_channel<bool>();
    outcomes.push_back(std::move(receiver));
    boost::asio::co_spawn(
        executor, run_bench(root, name, places, factory, emit, stop, backlog),
        [sender = std::move(sender)](std::exception_ptr failed, bool passed) mutable {
          sender.send(!failed && passed);
        });
  }
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  for (auto& outcome : outcomes) {
    auto result = co_await outcome.receive();
    if (!result && result.error() == platform::async::WaitError::cancelled()) {
      // Abandoned: leaving closes `stopping`.
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    if (result && *result)
      ++passed;
    else
      ++failed;
  }
  co_return std::pair(passed, failed);
}

}  // namespace trov_bench
