// File: bench/sessions/session_bench_client.cpp
// The client side of the session benchmarks: reads sessions frame by frame over a plain blocking
// socket, so that the client costs next to nothing beside the server it measures.
//   session_bench_client read PORT TARGET
//     reads one session to its Close and prints a JSON summary: events, line events, seconds from
//     the upgrade to the Close, seconds from the first to the last event, seconds from the upgrade
//     to the first event, the last event
//   session_bench_client deaf PORT TARGET SECONDS
//     opens one session, reads nothing for SECONDS, then drops the connection
//   session_bench_client hold PORT TARGET COUNT
//     opens COUNT sessions, prints "open" once all are upgraded, waits for a line on standard
//     input, then closes them all and reads each to its end, and prints "closed"
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/raw_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

int read_one(std::uint16_t port, const std::string& target) {
  test_support::Connection connection(port, 600);
  const auto started = Clock::now();
  auto answer = connection.upgrade(target);
  if (!answer || answer->status != 101) {
    std::cerr << "no upgrade\n";
    return 1;
  }
  std::size_t events = 0, lines = 0;
  Clock::time_point first{}, last{};
  std::string last_event;
  for (;;) {
    auto frame = connection.read_frame();
    if (!frame) break;
    if (frame->opcode == test_support::opcode::close) {
      connection.send_frame(test_support::opcode::close, "");
      break;
    }
    if (frame->opcode != test_support::opcode::text) continue;
    last = Clock::now();
    if (events++ == 0) first = last;
    // A cheap look at the tag, as a client that only counts would take.
    if (frame->payload.starts_with(R"({"kind":"line")")) ++lines;
    last_event = std::move(frame->payload);
  }
  const auto ended = Clock::now();
  nlohmann::json summary = {{"events", events},
                            {"lines", lines},
                            {"seconds", seconds(started, ended)},
                            {"stream_seconds", events ? seconds(first, last) : 0.0},
                            {"first_event_seconds", events ? seconds(started, first) : 0.0},
                            {"last", last_event}};
  std::cout << summary.dump() << "\n";
  return 0;
}

int deaf(std::uint16_t port, const std::string& target, int seconds) {
  test_support::Connection connection(port, 600);
  auto answer = connection.upgrade(target);
  if (!answer || answer->status != 101) {
    std::cerr << "no upgrade\n";
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}

int hold(std::uint16_t port, const std::string& target, int count) {
  std::vector<std::unique_ptr<test_support::Connection>> sessions;
  for (int i = 0; i < count; ++i) {
    auto connection = std::make_unique<test_support::Connection>(port, 600);
    auto answer = connection->upgrade(target);
    if (!answer || answer->status != 101) {
      std::cerr << "no upgrade for session " << i << "\n";
      return 1;
    }
    sessions.push_back(std::move(connection));
  }
  std::cout << "open" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  for (auto& session : sessions) session->send_frame(test_support::opcode::close, "");
  for (auto& session : sessions)
    while (auto frame = session->read_frame())
      if (frame->opcode == test_support::opcode::close) break;
  std::cout << "closed" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "read")
    return read_one(static_cast<std::uint16_t>(std::stoi(args[1])), args[2]);
  if (args.size() == 4 && args[0] == "deaf")
    return deaf(static_cast<std::uint16_t>(std::stoi(args[1])), args[2], std::stoi(args[3]));
  if (args.size() == 4 && args[0] == "hold")
    return hold(static_cast<std::uint16_t>(std::stoi(args[1])), args[2], std::stoi(args[3]));
  std::cerr
      << "usage: session_bench_client read PORT TARGET | deaf PORT TARGET SECONDS | hold PORT "
         "TARGET COUNT\n";
  return 2;
}
