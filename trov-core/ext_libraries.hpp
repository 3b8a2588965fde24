// File: trov-core/ext_libraries.hpp
// Analysis of a workspace's external libraries (dependencies, generated Vivado sources, IP) into
// one nvc build directory, each library after the libraries its files name.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "trov-core/error.hpp"
#include "trov-core/file_cache.hpp"
#include "trov-core/record_processor.hpp"
#include "trov-core/standard.hpp"
#include "trov-core/vhdl_ls.hpp"

namespace trov_core {

/// Where a library's files are ordered: on the blocking pool, so that a loop serving others never
/// waits for the parse, or inline, for a command whose loop serves nothing else (handing the work
/// to another thread and back costs such a command more than it can gain).
enum class FileWork : bool { OnPool, Inline };

/// The user's home directory: HOME when set and not empty, else the password database's entry;
/// none when neither gives one.
std::optional<std::filesystem::path> home_dir();

/// Analyses every library of `config` but "defaultlib" into BUILD_DIR/NAME ("-" in the name made
/// "_"), one nvc run at a time with the agent's streams, each library's files in dependency order
/// (ordered where `file_work` says; selected names from the library's own nvc name count as from
/// `work`) and each library after those named by its files' library clauses, in any letter case
/// and by the nvc name (a cycle of such names: the configuration's own order). Paths starting with
/// the component
/// `$HOME` are taken below the home directory. Fails with the first failing ordering or analysis,
/// or FileSystem "Could not determine home directory"; the libraries before it stay analysed.
boost::asio::awaitable<std::expected<void, TrovError>> analyze_ext_libraries(
    const VhdlLsConfig& config, std::string build_dir, VhdlStandard standard,
    RecordProcessor& processor, FileCache& cache, FileWork file_work = FileWork::OnPool);

/// As above with the home-directory lookup given (tests take it away).
boost::asio::awaitable<std::expected<void, TrovError>> analyze_ext_libraries(
    const VhdlLsConfig& config, std::string build_dir, VhdlStandard standard,
    RecordProcessor& processor, FileCache& cache,
    std::function<std::optional<std::filesystem::path>()> home,
    FileWork file_work = FileWork::OnPool);

}  // namespace trov_core
