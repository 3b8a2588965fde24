// File: trov-lib/internal/credential_helper.cpp
#include "trov-lib/internal/credential_helper.hpp"

#include <git2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>

#include "platform/process/io.hpp"
#include "platform/process/process.hpp"
#include "trov-lib/internal/git_setup.hpp"

namespace trov_lib::internal {

namespace {

// The helper's answer: "key=value" lines.
std::optional<std::pair<std::string, std::string>> parse_answer(std::string_view out) {
  std::optional<std::string> user, password;
  while (!out.empty()) {
    const auto end = out.find('\n');
    const std::string_view line = out.substr(0, end);
    out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
    if (line.starts_with("username=")) user = std::string(line.substr(9));
    if (line.starts_with("password=")) password = std::string(line.substr(9));
  }
  if (!user || !password) return std::nullopt;
  return std::pair{std::move(*user), std::move(*password)};
}

}  // namespace

bool credential_helper_configured() {
  if (!init_libgit2()) return false;
  git_config* config = nullptr;
  if (git_config_open_default(&config) != 0) return false;
  git_config_iterator* it = nullptr;
  bool found = false;
  if (git_config_iterator_glob_new(&it, config, "^credential\\..*helper$") == 0) {
    git_config_entry* entry = nullptr;
    found = git_config_next(&entry, it) == 0;
    git_config_iterator_free(it);
  }
  git_config_free(config);
  return found;
}

std::optional<std::pair<std::string, std::string>> fill_from_credential_helper(
    std::string_view url, const char* username, const std::atomic<bool>* cancel) {
  // The request may not carry a line break into the protocol, or it would add attributes.
  if (url.find_first_of("\n\r") != std::string_view::npos) return std::nullopt;
  std::string request = "url=" + std::string(url) + "\n";
  if (username != nullptr) {
    if (std::string_view(username).find_first_of("\n\r") != std::string_view::npos)
      return std::nullopt;
    request += "username=" + std::string(username) + "\n";
  }
  request += "\n";

  auto command = platform::process::Command("git")
                     .args({"credential", "fill"})
                     .cwd("/")
                     .env("GIT_TERMINAL_PROMPT", "0")
                     .env("GIT_ASKPASS", "")
                     .standard_input(platform::process::Stdio::Pipe)
                     .standard_output(platform::process::Stdio::Pipe)
                     .standard_error(platform::process::Stdio::Null);
  auto child = platform::process::spawn(command);
  if (!child) return std::nullopt;

  // A small loop of its own on this thread: the git operation that asked is blocked here anyway.
  boost::asio::io_context loop;
  std::optional<platform::process::Output> output;
  boost::asio::steady_timer watch(loop);
  // Set when the helper's run is over. Cancelling the timer alone is not enough: a wait that
  // already expired has its handler queued with success, and it would arm the timer again and
  // keep the loop running for ever.
  bool finished = false;
  boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<void> {
        platform::process::ByteWriter in(loop.get_executor(), child->take_stdin());
        auto written = co_await in.write_all(request);
        in.close();
        if (written) {
          auto collected = co_await platform::process::collect_output(*child);
          if (collected) output = std::move(*collected);
        }
        finished = true;
        watch.cancel();
      },
      boost::asio::detached);
  // A raised cancel flag (the operation's time limit passed) kills the helper.
  std::function<void()> arm = [&] {
    watch.expires_after(std::chrono::milliseconds(50));
    watch.async_wait([&](const boost::system::error_code& ec) {
      if (ec || finished) return;
      if (cancel != nullptr && cancel->load()) {
        (void)child->kill();
        return;
      }
      arm();
    });
  };
  arm();
  loop.run();
  if (!output || !output->status.success()) return std::nullopt;
  return parse_answer(output->standard_output);
}

}  // namespace trov_lib::internal
