// File: trov-core/nvc_helpers.cpp
// nvc command lines and the shared shape of every nvc operation: run, check the status, and on a
// captured failure copy nvc's output to the agent's streams before reporting it.
#include "trov-core/nvc_helpers.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/base/error.hpp"
#include "platform/process/io.hpp"
#include "platform/process/process.hpp"
#include "platform/text/unicode.hpp"

namespace trov_core::nvc_helpers {
namespace {

// Where a captured stream goes when its run fails.
enum class Stream { Out = STDOUT_FILENO, Err = STDERR_FILENO };

std::expected<void, TrovError> write_all(Stream stream, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(static_cast<int>(stream), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(TrovError::Io{std::error_code(errno, std::system_category())});
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Which nvc error a failed operation reports.
enum class Failure { Analysis, Elab, Simulation };

TrovError failure_error(Failure failure, const std::string& library, std::string command) {
  switch (failure) {
    case Failure::Analysis:
      return TrovError::NvcAnalysis{library, std::move(command)};
    case Failure::Elab:
      return TrovError::NvcElab{std::move(command)};
    case Failure::Simulation:
      break;
  }
  return TrovError::NvcSimulation{std::move(command)};
}

// What a shell says of a command that a signal ended ("killed by signal 9"), as a line after its
// output; nothing for one that exited. A simulator killed from outside, or by the kernel for its
// memory, would otherwise end its bench with its earlier output alone.
std::string killed_text(const platform::process::ExitStatus& status) {
  if (!status.signal()) return {};
  return fmt::format("killed by signal {}\n", *status.signal());
}

// Runs `args` in the chosen mode; any end but exit code 0 is the `failure` error with the command
// text. A captured failure first copies standard output, then standard error, to `out_to` and
// `err_to`. (Plain values only: g++ 12 mishandles closures passed into coroutines.)
boost::asio::awaitable<RunResult> run_operation(Args args, std::optional<EnvPairs> env,
                                                Capture capture, Stream out_to, Stream err_to,
                                                Failure failure, std::string library) {
  if (capture == Capture::No) {
    auto status = co_await run_cmd(args, std::move(env));
    if (!status) co_return std::unexpected(std::move(status).error());
    if (status->success()) co_return std::optional<CapturedOutput>{};
    if (auto w = write_all(err_to, killed_text(*status)); !w) co_return std::unexpected(w.error());
    co_return std::unexpected(failure_error(failure, library, command_text(args)));
  }
  auto output = co_await run_cmd_w_output(args, std::move(env));
  if (!output) co_return std::unexpected(std::move(output).error());
  if (output->status.success()) co_return std::optional<CapturedOutput>(std::move(*output));
  if (auto w = write_all(out_to, output->stdout_bytes); !w) co_return std::unexpected(w.error());
  if (auto w = write_all(err_to, output->stderr_bytes); !w) co_return std::unexpected(w.error());
  if (auto w = write_all(err_to, killed_text(output->status)); !w) {
    co_return std::unexpected(w.error());
  }
  co_return std::unexpected(failure_error(failure, library, command_text(args)));
}

}  // namespace

namespace {

namespace process = platform::process;

TrovError start_failure(const platform::IoError& error) {
  return TrovError::Testbench{"nvc command failed : " + platform::system_error_text(error.code())};
}

// nvc runs to its end when its waiter goes away (an abandoned run is still reaped by the layer).
process::Command nvc_command(const Args& args, const std::optional<EnvPairs>& env) {
  process::Command command("nvc");
  command.args(args).on_drop(process::OnDrop::RunToEnd);
  if (env) {
    for (const auto& [name, value] : *env) command.env(name, value);
  }
  return command;
}

}  // namespace

boost::asio::awaitable<std::expected<ExitStatus, TrovError>> run_cmd(Args args,
                                                                     std::optional<EnvPairs> env) {
  auto child = process::spawn(nvc_command(args, env));
  if (!child) co_return std::unexpected(start_failure(child.error()));
  auto status = co_await child->wait();
  if (!status) co_return std::unexpected(start_failure(status.error()));
  co_return *status;
}

boost::asio::awaitable<std::expected<CapturedOutput, TrovError>> run_cmd_w_output(
    Args args, std::optional<EnvPairs> env) {
  process::Command command = nvc_command(args, env);
  command.standard_input(process::Stdio::Null)
      .standard_output(process::Stdio::Pipe)
      .standard_error(process::Stdio::Pipe);
  auto child = process::spawn(command);
  if (!child) co_return std::unexpected(start_failure(child.error()));
  auto output = co_await process::collect_output(*child);
  if (!output) co_return std::unexpected(start_failure(output.error()));
  co_return CapturedOutput{output->status, std::move(output->standard_output),
                           std::move(output->standard_error)};
}

Args get_base_nvc_cmd_args(VhdlStandard standard, std::string_view build_dir,
                           std::string_view library) {
  std::string work = "--work=";
  work.append(build_dir).append("/").append(library);
  return {"--std=" + std::string(standard.as_str()),
          std::move(work),
          "-M",
          "256m",
          "-L",
          std::string(build_dir)};
}

std::string command_text(const Args& args) {
  std::string text = "nvc";
  for (const std::string& arg : args) {
    text.append(" ");
    // A name in the bytes of an ISO 8859-1 file is shown as it reads there: errors are text.
    if (platform::text::is_valid_utf8(arg)) {
      text.append(arg);
    } else {
      text.append(platform::text::latin1_to_utf8(arg));
    }
  }
  return text;
}

boost::asio::awaitable<RunResult> run_nvc_analysis(VhdlStandard standard, std::string build_dir,
                                                   std::string library,
                                                   std::vector<std::string> files,
                                                   Capture capture) {
  Args args = get_base_nvc_cmd_args(standard, build_dir, library);
  args.emplace_back("-a");
  for (std::string& file : files) args.push_back(std::move(file));
  co_return co_await run_operation(std::move(args), std::nullopt, capture, Stream::Out, Stream::Err,
                                   Failure::Analysis, std::move(library));
}

boost::asio::awaitable<RunResult> run_nvc_elab(VhdlStandard standard, std::string build_dir,
                                               std::string library, std::string top,
                                               Capture capture) {
  Args args = get_base_nvc_cmd_args(standard, build_dir, library);
  args.emplace_back("-e");
  args.push_back(std::move(top));
  co_return co_await run_operation(std::move(args), std::nullopt, capture, Stream::Out, Stream::Out,
                                   Failure::Elab, std::move(library));
}

boost::asio::awaitable<RunResult> run_nvc_sim(VhdlStandard standard, std::string build_dir,
                                              std::string library, std::string top,
                                              std::string wave_dir,
                                              std::vector<std::string> extra_args,
                                              std::optional<std::string> load, Capture capture,
                                              std::optional<std::string> wave_name) {
  Args args = get_base_nvc_cmd_args(standard, build_dir, library);
  args.emplace_back("-r");
  args.push_back(top);
  for (std::string& arg : extra_args) args.push_back(std::move(arg));
  args.emplace_back("--dump-arrays");
  args.emplace_back("--format=fst");
  args.push_back("--wave=" + wave_dir + "/" + (wave_name ? *wave_name : top) + ".fst");
  std::optional<EnvPairs> env;
  if (load) {
    args.push_back("--load=" + *load);
    env = EnvPairs{{"GPI_USERS", *load}};
  }
  co_return co_await run_operation(std::move(args), std::move(env), capture, Stream::Out,
                                   Stream::Out, Failure::Simulation, std::move(library));
}

boost::asio::awaitable<RunResult> run_nvc_cosim(VhdlStandard standard, std::string build_dir,
                                                std::string library, std::string top,
                                                std::string load, std::string output_dir,
                                                Capture capture) {
  Args args = get_base_nvc_cmd_args(standard, build_dir, library);
  args.emplace_back("-r");
  args.push_back(std::move(top));
  args.push_back("--load=" + load);
  EnvPairs env{{"GPI_USERS", load}, {"COCOTB_RUST_MODE", "1"}, {"LUMETRA_OUTPUT_DIR", output_dir}};
  co_return co_await run_operation(std::move(args), std::move(env), capture, Stream::Out,
                                   Stream::Err, Failure::Simulation, std::move(library));
}

}  // namespace trov_core::nvc_helpers
