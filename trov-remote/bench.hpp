// File: trov-remote/bench.hpp
// The testbench batch session: checks the standard, finds the benches, prepares the workspace
// once, runs the benches and streams their progress to the client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/http/websocket.hpp"
#include "trov-bench/bench.hpp"
#include "trov-remote/channel.hpp"

namespace trov_remote::bench {

/// An event of the batch session, tagged by "kind".
struct BenchEvent {
  enum class Kind : std::uint8_t { Progress, Done, Fatal };
  Kind kind = Kind::Progress;
  trov_bench::Event event;
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  std::string message;

  nlohmann::ordered_json to_json() const;
};

/// The batch session's `fatal` event with `message`.
BenchEvent fatal_event(std::string message);

/// The work of the session: every outcome goes out as events; nothing is returned.
boost::asio::awaitable<void> run(std::filesystem::path root, trov_bench::Request request,
                                 trov_bench::CommandFactory factory,
                                 EventSender<BenchEvent> events);

/// The session from the upgraded connection to its Close.
boost::asio::awaitable<void> serve(platform::http::WebSocket ws, std::filesystem::path root,
                                   trov_bench::Request request, trov_bench::CommandFactory factory);

}  // namespace trov_remote::bench
