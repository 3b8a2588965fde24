// File: trov-core/nvc_helpers.hpp
// The only place that starts the nvc simulator: its command lines for analysis, elaboration,
// simulation and co-simulation, run with the agent's streams inherited or with output captured.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process/process.hpp"
#include "trov-core/error.hpp"
#include "trov-core/standard.hpp"

namespace trov_core::nvc_helpers {

/// Arguments passed to nvc one each, without a shell.
using Args = std::vector<std::string>;
/// Variables added to the inherited environment, each replacing one of the same name.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

/// How a finished nvc process ended: an exit code, or the signal that ended it.
using ExitStatus = platform::process::ExitStatus;

/// Everything a captured nvc run left: its status and the exact bytes of its two streams.
struct CapturedOutput {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

/// Whether nvc's output is collected (and its input empty) or goes to the agent's own streams.
enum class Capture : bool { No, Yes };

/// "--std=S", "--work=BUILD/LIB", "-M", "256m", "-L", BUILD: the options every run starts with.
/// The build directory and library are joined as text, so "d/" gives "--work=d//work".
Args get_base_nvc_cmd_args(VhdlStandard standard, std::string_view build_dir,
                           std::string_view library);

/// The text of a failing command: "nvc" and every argument, joined with single blanks, unquoted;
/// an argument that is not UTF-8 (a name in the bytes of an ISO 8859-1 file) read as ISO 8859-1.
std::string command_text(const Args& args);

/// Starts "nvc" found through PATH with the agent's streams, in its own process group, and waits
/// for it without blocking the loop. Failure to start or wait: Testbench "nvc command failed : {}".
/// Abandoning the wait leaves nvc running; it is still reaped when it ends.
boost::asio::awaitable<std::expected<ExitStatus, TrovError>> run_cmd(Args args,
                                                                     std::optional<EnvPairs> env);

/// As run_cmd, with standard input empty and both output streams collected to their end as raw
/// bytes; writes nothing itself, whatever the status.
boost::asio::awaitable<std::expected<CapturedOutput, TrovError>> run_cmd_w_output(
    Args args, std::optional<EnvPairs> env);

/// The result of one nvc operation: nothing when inherited, the output when captured.
using RunResult = std::expected<std::optional<CapturedOutput>, TrovError>;

/// Analyses `files` (in order; none still runs "-a") into `library`. Failure: NvcAnalysis.
boost::asio::awaitable<RunResult> run_nvc_analysis(VhdlStandard standard, std::string build_dir,
                                                   std::string library,
                                                   std::vector<std::string> files, Capture capture);

/// Elaborates `top`. Failure: NvcElab.
boost::asio::awaitable<RunResult> run_nvc_elab(VhdlStandard standard, std::string build_dir,
                                               std::string library, std::string top,
                                               Capture capture);

/// Simulates `top` with an FST wave file WAVE_DIR/NAME.fst, NAME being `wave_name` when given and
/// `top` otherwise (a top named in the bytes of a file's own encoding keeps its wave file under the
/// name the user gave); `extra_args` follow the top unit. With `load`, nvc loads that library and
/// sees GPI_USERS set to it. Failure: NvcSimulation.
boost::asio::awaitable<RunResult> run_nvc_sim(VhdlStandard standard, std::string build_dir,
                                              std::string library, std::string top,
                                              std::string wave_dir,
                                              std::vector<std::string> extra_args,
                                              std::optional<std::string> load, Capture capture,
                                              std::optional<std::string> wave_name = std::nullopt);

/// Co-simulates `top` with the bridge library `load`, its circuit simulator writing to
/// `output_dir` (GPI_USERS, COCOTB_RUST_MODE=1, LUMETRA_OUTPUT_DIR). Failure: NvcSimulation.
boost::asio::awaitable<RunResult> run_nvc_cosim(VhdlStandard standard, std::string build_dir,
                                                std::string library, std::string top,
                                                std::string load, std::string output_dir,
                                                Capture capture);

}  // namespace trov_core::nvc_helpers
