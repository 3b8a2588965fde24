// File: platform/http/testing.hpp
// Test support for code served over HTTP: a server on 127.0.0.1 port 0 run by its own threads, a
// logger whose records the test can read, and a plain socket client that sends exactly the bytes a
// test gives it (tests/support's). Linked only by tests (target platform_http_testing).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/api.hpp"
#include "platform/http/server.hpp"
#include "platform/log/logger.hpp"
#include "tests/support/raw_client.hpp"

namespace platform::http::testing {

/// A logger whose records are kept in memory.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  const platform::log::Logger& logger() const { return logger_; }
  /// Every record written so far, parsed (waits for the writer thread first).
  std::vector<nlohmann::ordered_json> records() const;
  /// The records whose `msg` is `msg`.
  std::vector<nlohmann::ordered_json> records(std::string_view msg) const;
  /// Waits (up to 10 s) until at least `count` records `msg` have been written, because the
  /// server logs the end of a request after the client may already have read the answer.
  std::vector<nlohmann::ordered_json> wait_for(std::string_view msg, std::size_t count = 1) const;

  class Sink;

 private:
  Sink* sink_;
  platform::log::Logger logger_;
};

/// A server on 127.0.0.1 with an ephemeral port, served by two event loops (one thread each, as in
/// the agent) until destroyed. Connections go to the loops in turn, the first to the first loop.
class TestServer {
 public:
  TestServer(std::vector<BoundEndpoint> endpoints, const platform::log::Logger& log,
             std::size_t body_limit = default_body_limit, Timeouts timeouts = {});
  ~TestServer();
  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http::testing
