/*
 * Captures log records in memory and runs an HTTP server on loopback for tests. Log bytes reach
 * the sink through the logger's drain and pile up in one string, which the readers split into
 * lines and parse as JSON. The sink's mutex guards that string, and its condition variable wakes a
 * test waiting for a record. The server has one runtime for accepting and another for connections;
 * both start only after the listener exists, and are stopped and joined on destruction.
 */
#include "platform/http/testing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/async/runtime.hpp"

namespace platform::http::testing {

class CapturedLog::Sink : public platform::log::Sink {
 public:
  void write(std::string_view bytes) override {
    {
      std::lock_guard lock(mutex);
      text += bytes;
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    grew.notify_all();
  }
  std::mutex mutex;
  std::condition_variable grew;
  std::string text;
};

namespace {
// Host, pid and UTC offset are fixed so that records don't depend on the machine; only the time is
// real.
platform::log::Format test_format() {
  platform::log::Format format;
  format.name = "test";
  format.hostname = "host";
  format.pid = 1;
  format.clock = [] { return std::chrono::system_clock::now(); };
  format.utc_offset = [](auto) { return std::optional<long>(0); };
  return format;
}
}  // namespace

// The drain owns the sink; `sink_` is a plain pointer to it, initialised first because the
// logger's initialiser uses it.
CapturedLog::CapturedLog()
    : sink_(new Sink),
      logger_(std::make_shared<platform::log::Drain>(std::unique_ptr<platform::log::Sink>(sink_),
                                                     test_format())) {}

CapturedLog::~CapturedLog() = default;

std::vector<nlohmann::ordered_json> CapturedLog::records() const {
  // Flushed before locking, because `write` needs the same mutex to deliver pending records.
  logger_.flush();
  std::lock_guard lock(sink_->mutex);
  std::vector<nlohmann::ordered_json> out;
  std::size_t start = 0;
  while (start < sink_->text.size()) {
    auto end = sink_->text.find('\n', start);
    out.push_back(nlohmann::ordered_json::parse(sink_->text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::vector<nlohmann::ordered_json> CapturedLog::records(std::string_view msg) const {
  std::vector<nlohmann::ordered_json> out;
  for (auto& record : records())
    if (record["msg"] == msg) out.push_back(record);
  return out;
}

std::vector<nlohmann::ordered_json> CapturedLog::wait_for(std::string_view msg,
                                                          std::size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::size_t seen;
    {
      std::lock_guard lock(sink_->mutex);
      // The size is noted before the records are read, so a write landing in between already
      // satisfies the wait below and no wake-up is lost.
      seen = sink_->text.size();
    }
    auto found = records(msg);
    if (found.size() >= count) return found;
    // Woken by the next write; the deadline only bounds a test that would otherwise hang.
    std::unique_lock lock(sink_->mutex);
    if (!sink_->grew.wait_until(lock, deadline, [&] { return sink_->text.size() > seen; })) {
      // `records` locks this mutex again, so it must be released first. After a timeout the result
      // may hold fewer than `count` records.
      lock.unlock();
      return records(msg);
    }
  }
}

struct TestServer::Impl {
  // As in the agent: the accepting loop apart, connections spread over loops of one thread each.
  platform::async::Runtime accepting{1};
  platform::async::Runtime runtime{2};
  std::shared_ptr<Server> server;
};

TestServer::TestServer(std::vector<BoundEndpoint> endpoints, const platform::log::Logger& log,
                       std::size_t body_limit, Timeouts timeouts)
    : impl_(std::make_unique<Impl>()) {
  ServerConfig config;
  config.timeouts = timeouts;
  config.address = "127.0.0.1";
  config.port = 0;
  config.body_limit = body_limit;
  config.connection_executors = impl_->runtime.executors();
  auto server = Server::start(impl_->accepting.executor(), config, std::move(endpoints), log);
  if (!server) throw std::runtime_error(platform::report(server.error()));
  impl_->server = *server;
  // Queued before the loops start, so the accepting loop has work when its thread begins.
  boost::asio::co_spawn(impl_->accepting.executor(), impl_->server->run(), boost::asio::detached);
  impl_->accepting.start();
  impl_->runtime.start();
}

TestServer::~TestServer() {
  impl_->server->stop();
  // Both runtimes are told to stop before either is joined.
  impl_->accepting.stop();
  impl_->runtime.stop();
  impl_->accepting.join();
  impl_->runtime.join();
}

std::uint16_t TestServer::port() const { return impl_->server->local_port(); }

}  // namespace platform::http::testing
