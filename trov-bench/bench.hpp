// File: trov-bench/bench.hpp
// A batch of testbenches: which benches a workspace has, and running each in a child of its own,
// a bounded number at a time, reporting every start and result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/backlog.hpp"
#include "platform/base/error.hpp"
#include "platform/process/process.hpp"
#include "trov-core/error.hpp"

namespace trov_bench {

/// What a batch runs.
struct Request {
  /// The VHDL standard as the client spelled it; handed unchanged to every child.
  std::string standard = "2019";
  /// Directory names not searched for benches.
  std::vector<std::string> ignore;
  /// Only benches whose name contains this text (letter case significant).
  std::optional<std::string> filter;
  /// How many children run at once (0 runs one at a time).
  std::uint32_t concurrency = 1;
};

/// Why benches could not be found or prepared.
class BenchError {
 public:
  enum class Kind : std::uint8_t { NoWorkspace, Discover, Plax, Scaffold };
  BenchError(Kind kind, trov_core::TrovError error, std::filesystem::path path = {});

  Kind kind;
  /// The bench directory (Discover).
  std::filesystem::path path;

  std::string message() const;
  const platform::Cause* cause() const { return cause_ ? &*cause_ : nullptr; }

 private:
  std::optional<platform::Cause> cause_;
};

/// One step of a batch, sent to the client nested in a "progress" event.
struct Event {
  enum class Kind : std::uint8_t { Discovered, Started, Finished, Note };
  Kind kind = Kind::Note;
  std::vector<std::string> names;
  /// The bench (Started, Finished) or the note's message (Note).
  std::string name;
  bool passed = false;
  double seconds = 0;
  std::string output;

  static Event discovered(std::vector<std::string> names);
  static Event started(std::string name);
  static Event finished(std::string name, bool passed, double seconds, std::string output);
  static Event note(std::string message);

  nlohmann::ordered_json to_json() const;
};

/// The sorted bench names of the workspace at `root`: testbench entities (names ending in "_tb",
/// letter case ignored) under `root`/bench and its mixed-signal bench directories, outside the
/// ignored directories, narrowed by the filter. No bench directory: none. Reads the disk.
std::expected<std::vector<std::string>, BenchError> discover(const std::filesystem::path& root,
                                                             const Request& request);

/// Makes the command that runs bench `name` in the build directory `build_dir`.
using CommandFactory = std::function<platform::process::Command(const std::string& name,
                                                                const std::string& build_dir)>;

/// The factory of the agent's own `bench-one` children for `standard`.
CommandFactory bench_one_factory(std::filesystem::path executable, std::filesystem::path root,
                                 std::string standard);

/// Runs every bench of `names` in a child of its own (working directory `root`, input empty,
/// output captured, at most `kKeptAtEachEnd` bytes at each end of each stream), at most
/// max(concurrency, 1) at once, emitting "started" and "finished" for each; answers (passed,
/// failed). Each child leads a session of its own. When the awaiting task is cancelled (the
/// batch's client left), no further bench starts and every running one is stopped with everything
/// it started (its whole session) and waited for, emitting nothing more; its place and its lock are
/// free once it is gone. No bench runs beside another run of itself under the same root, whichever
/// batch started it. With a `backlog` (the bound on what the events' receiver holds), a bench
/// starts only while it has room.
boost::asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> run(
    std::filesystem::path root, std::vector<std::string> names, std::uint32_t concurrency,
    CommandFactory factory, std::function<void(Event)> emit,
    std::shared_ptr<platform::async::Backlog> backlog = nullptr);

}  // namespace trov_bench
