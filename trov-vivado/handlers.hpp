// File: trov-vivado/handlers.hpp
// The answers to the shim's RPC calls during a Vivado session: workspace facts, source and
// constraint lists, stage freshness and marks, file diffs, and the corla compile service with
// its cache under the workspace's target directory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "trov-corla/loader.hpp"
#include "trov-vivado/rpc.hpp"

namespace trov_vivado::handlers {

/// Modification times of files a session has already evaluated, shared between the session and
/// its handler (which only reads it).
struct SharedPreloaded {
  std::shared_mutex mutex;
  trov_corla::loader::PreloadedMap files;
};

/// Receives remarks for the client (a session turns each into a note).
using ReportSink = std::function<void(std::string)>;

/// The handler of one session: dispatches on the exact method name; an unknown name fails with
/// "unknown RPC method: {}".
std::shared_ptr<rpc::RpcHandler> make_handler_reporting(
    std::optional<std::filesystem::path> root, std::optional<std::string> variant,
    std::shared_ptr<SharedPreloaded> preloaded,
    std::shared_ptr<std::atomic<std::uint64_t>> critical_warnings,
    std::shared_ptr<ReportSink> report);

/// The loader observer of the compile service: both operations do nothing.
class NoopLoadObserver final : public trov_corla::loader::LoadObserver {
 public:
  void on_source(std::string_view, const std::filesystem::path&) override {}
  void on_parsed(const std::filesystem::path&, std::string_view) override {}
};

/// The FNV-1a 64 fingerprint of the preloaded paths (sorted by path, each followed by 0xFF).
std::uint64_t preload_fingerprint(const trov_corla::loader::PreloadedMap& preloaded);

/// The cache name of an entry text: '/' and '\' become '_', then '@' becomes "at_".
std::string compile_cache_name(std::string_view entry);

/// Identifies the build of the corla compiler; generated from its sources at build time.
extern const char* const kCorlaBuildId;

/// Compiles the corla module `entry` (resolved like a `src` path from `root`) to Tcl, or answers
/// it from `<root>/target/.trov-compile-<name>.tcl` when its manifest shows that nothing it was
/// built from has changed, `compiler_build` (the identity of the compiler) included. Blocking.
rpc::RpcResult compile_corla_module_blocking(std::filesystem::path root, std::string entry,
                                             trov_corla::loader::PreloadedMap preloaded,
                                             std::string_view compiler_build = kCorlaBuildId);

/// How long the word emphasis of one changed line may take, and the clock that measures it
/// (tests give one of their own).
struct InlineDiffDeadline {
  std::chrono::steady_clock::duration budget = std::chrono::milliseconds(500);
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

/// The coloured line diff of `expected` (old) against `actual` (new): header lines, then hunks
/// with 3 lines of context and emphasised changed words, without hunk headers. A changed line
/// whose word diff is not done within `deadline` is shown without emphasis.
std::string render_diff(std::string_view expected_path, std::string_view actual_path,
                        std::string_view expected, std::string_view actual,
                        const InlineDiffDeadline& deadline = {});

}  // namespace trov_vivado::handlers
