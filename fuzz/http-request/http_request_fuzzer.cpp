// Fuzzes the agent's HTTP request path in process: each input is sent as raw bytes on a fresh
// connection to an agent serving a temporary tree (its parser, router, extractors and handlers),
// then the sending side is shut and every answer read until the agent closes. Besides the
// sanitizers' findings, the agent must close every such connection within its time-outs, and keep
// answering: every 64 inputs a plain request must still get its answer.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/async/watch.hpp"
#include "platform/http/testing.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tests/support/raw_client.hpp"
#include "trov-agent/agent.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

struct Fixture {
  platform::testing::TempDir dir;
  platform::http::testing::CapturedLog log;
  std::shared_ptr<trov_agent::Context> context = make_context();
  platform::http::testing::TestServer server{trov_agent::agent_api_description()->bind(context),
                                             log.logger(), 1 << 20, short_timeouts()};

  std::shared_ptr<trov_agent::Context> make_context() {
    auto [sender, receiver] = platform::async::make_watch<trov_agent::ArtifactTarget>(std::nullopt);
    return std::shared_ptr<trov_agent::Context>(new trov_agent::Context{
        .environment = "dev",
        .kind = trov_agent::InstanceKind::Vivado,
        .root =
            [&] {
              std::filesystem::create_directories(dir / "tree");
              return dir / "tree";
            }(),
        .store = trov_sync::store::Store((dir / "store").string()),
        .netrc = dir / ".netrc",
        .artifact_target =
            trov_agent::ArtifactTargetService(dir / "artifact-target.json", std::move(sender)),
        .object_store = std::nullopt,
        .lock = {},
    });
  }

  static platform::http::Timeouts short_timeouts() {
    using std::chrono::milliseconds;
    platform::http::Timeouts t;
    t.header = t.body = t.keep_alive = t.expect_continue = milliseconds(500);
    return t;
  }
};

/// Sends `bytes` on a fresh connection, shuts the sending side and reads until the agent closes.
void exchange(std::uint16_t port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(fd >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  // Far beyond every time-out of the agent: a connection still open then is a fault.
  timeval wait{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // The agent may close early, after a refusal.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) {
      require(errno == ECONNRESET);
      break;
    }
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  static std::uint64_t runs = 0;
  exchange(fixture.server.port(), std::string_view(reinterpret_cast<const char*>(data), size));
  if (++runs % 64 == 0) {
    auto answer = test_support::request(fixture.server.port(), "POST", "/environment/dev/sync/plan",
                                        R"({"entries":[]})");
    require(answer.has_value() && answer->status == 200);
  }
  return 0;
}
