// File: trov-agent/garage/testing.hpp
// Test helpers around the Garage STAND-IN (tests/standins/garage): a launcher that starts it
// through the tests' own child helper, free loopback ports, and running a coroutine to its end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/async/blocking.hpp"
#include "platform/fs/whole_file.hpp"
#include "platform/log/logger.hpp"
#include "tests/agent-cli/process.hpp"
#include "trov-agent/garage/store.hpp"

namespace trov_agent::garage::testing {

namespace asio = boost::asio;

/// A log sink that keeps every record's line for the test to read after a flush.
class StringSink : public platform::log::Sink {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  void write(std::string_view bytes) override { out_->append(bytes); }

 private:
  std::string* out_;
};

/// Runs a coroutine to its end on a loop of its own.
template <class T>
inline T run(asio::awaitable<T> task) {
  asio::io_context loop;
  auto future = asio::co_spawn(loop, std::move(task), asio::use_future);
  loop.run();
  return future.get();
}

/// Holds `port` for this test process alone until it ends: an abstract Unix socket named after it,
/// which one process at a time can bind and which goes with the process, however it ends. Every
/// test process that takes its ports through `free_port` skips the ports another one holds.
inline bool reserve_for_this_process(std::uint16_t port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "trov-test-port-" + std::to_string(port);
  // The leading NUL of `sun_path` makes the name abstract: no file, nothing left behind.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and the name held, until the process ends
}

/// A loopback port nothing listens on now, below the kernel's range for outgoing connections (so
/// that a connection made meanwhile cannot take it), for servers whose ports are configured. No two
/// test processes get the same one, however many run at once: checking that nothing listens is not
/// enough, as another test could pick the port it found free before its server binds it.
inline std::uint16_t free_port() {
  static std::mt19937 random(std::random_device{}());
  for (;;) {
    const auto port = static_cast<std::uint16_t>(10000 + random() % 22000);
    if (!reserve_for_this_process(port)) continue;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
}

inline std::string read(const std::string& path) {
  auto text = platform::fs::read_whole_file(path);
  return text ? *text : std::string();
}

/// The stand-in started through the test's own child helper.
class StandInProcess : public ServerProcess {
 public:
  StandInProcess(std::vector<std::string> argv, trov_test::EnvChanges env, std::string out)
      : started_(argv, env, out) {}

 private:
  trov_test::Started started_;
};

class StandInLauncher : public Launcher {
 public:
  explicit StandInLauncher(std::string program, trov_test::EnvChanges env)
      : program_(std::move(program)), env_(std::move(env)) {}

  std::expected<std::unique_ptr<ServerProcess>, std::error_code> start_server(
      asio::any_io_executor, std::vector<std::string> arguments) override {
    if (::access(program_.c_str(), X_OK) != 0)
      return std::unexpected(std::error_code(errno, std::generic_category()));
    arguments.insert(arguments.begin(), program_);
    return std::make_unique<StandInProcess>(arguments, env_, out_);
  }

  asio::awaitable<std::expected<CommandOutcome, std::error_code>> run(
      std::vector<std::string> arguments) override {
    arguments.insert(arguments.begin(), program_);
    auto result = co_await platform::async::run_blocking(job(std::move(arguments)));
    co_return CommandOutcome{.success = result.status == 0, .out = result.out, .err = result.err};
  }

  /// Built outside the coroutine, which g++ 12 cannot give a lambda with captures.
  std::function<trov_test::RunResult()> job(std::vector<std::string> arguments) {
    return
        [arguments = std::move(arguments), env = env_] { return trov_test::run(arguments, env); };
  }

  std::string program_;
  trov_test::EnvChanges env_;
  std::string out_ = "/dev/null";
};

}  // namespace trov_agent::garage::testing
