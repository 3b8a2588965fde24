// File: trov-agent/garage/launcher.cpp
#include "trov-agent/garage/launcher.hpp"

#include "platform/process/io.hpp"
#include "platform/process/process.hpp"

namespace trov_agent::garage {

namespace asio = boost::asio;
namespace process = platform::process;

namespace {

/// The Garage server; dropping the child kills its process group and reaps it.
class RunningServer : public ServerProcess {
 public:
  explicit RunningServer(process::Child child) : child_(std::move(child)) {}

 private:
  process::Child child_;
};

class ProcessLauncher : public Launcher {
 public:
  std::expected<std::unique_ptr<ServerProcess>, std::error_code> start_server(
      std::vector<std::string> arguments) override {
    auto child = process::spawn(process::Command("garage").args(arguments));
    if (!child) return std::unexpected(child.error().code());
    return std::make_unique<RunningServer>(std::move(*child));
  }

  asio::awaitable<std::expected<CommandOutcome, std::error_code>> run(
      std::vector<std::string> arguments) override {
    process::Command command("garage");
    command.args(arguments)
        .standard_output(process::Stdio::Pipe)
        .standard_error(process::Stdio::Pipe)
        .on_drop(process::OnDrop::RunToEnd);
    auto child = process::spawn(command);
    if (!child) co_return std::unexpected(child.error().code());
    auto output = co_await process::collect_output(*child);
    if (!output) co_return std::unexpected(output.error().code());
    co_return CommandOutcome{.success = output->status.success(),
                             .out = std::move(output->standard_output),
                             .err = std::move(output->standard_error)};
  }
};

}  // namespace

std::unique_ptr<Launcher> process_launcher() { return std::make_unique<ProcessLauncher>(); }

}  // namespace trov_agent::garage
