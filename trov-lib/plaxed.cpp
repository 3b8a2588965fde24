// File: trov-lib/plaxed.cpp
// The fingerprint gate in front of plaxer, and the stored fingerprint's file.
#include "trov-lib/plaxed.hpp"

#include <fcntl.h>

#include <charconv>
#include <string>
#include <vector>

#include "platform/async/blocking.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/whole_file.hpp"
#include "plaxer/plaxer.hpp"
#include "trov-lib/checkpoint.hpp"
#include "trov-lib/vhdl_ls.hpp"

namespace trov_lib {

namespace {

/// What the gate found before any generation.
struct Plan {
  bool needed = false;
  std::uint64_t fingerprint = 0;
  trov_core::VhdlLsConfig config;
};

std::expected<Plan, trov_core::TrovError> plan(const std::filesystem::path& root,
                                               std::stop_token stop) {
  auto config = render_vhdl_ls_config(root, std::nullopt, false);
  if (!config) return std::unexpected(config.error());
  Plan plan;
  const auto* design = config->library("defaultlib");
  if (design == nullptr || design->files.empty()) return plan;
  bool asks = false;
  for (const auto& file : design->files) {
    if (stop.stop_requested()) return plan;
    // Only regular files are read, and never waited on: a FIFO named like a source would hold
    // this thread and the preparation lock for ever, a link to /dev/zero fill the memory.
    auto text = platform::fs::read_regular_file(file.is_absolute() ? file : root / file);
    if (text && text->find("serialize_rust") != std::string::npos) {
      asks = true;
      break;
    }
  }
  if (!asks) return plan;
  plan.fingerprint = fingerprint_paths(root, design->files);
  auto stored_text = platform::fs::read_whole_file(root / "target/plaxer/.fingerprint");
  const auto stored =
      stored_text ? parse_plaxer_fingerprint(*stored_text) : std::optional<std::uint64_t>();
  std::error_code ignored;
  const bool generated =
      std::filesystem::exists(root / "target/plaxer/gen/generated_structs.rs", ignored);
  plan.needed = !(generated && stored == plan.fingerprint);
  plan.config = std::move(*config);
  return plan;
}

/// Creates `target/plaxer/gen` below `root` without following a link on the way.
std::expected<void, trov_core::TrovError> make_output_directory(const std::filesystem::path& root) {
  auto top = platform::fs::open_directory(root.string());
  if (!top) return std::unexpected(trov_core::TrovError(top.error()));
  auto made = platform::fs::make_dirs_beneath(top->get(), "target/plaxer/gen", 0777);
  if (!made && made.error() != std::errc::file_exists)
    return std::unexpected(trov_core::TrovError(made.error()));
  return {};
}

/// Replaces `target/plaxer/.fingerprint` whole: the new file is written apart and given the name
/// in one step, so a reader sees the old number or the new one.
std::expected<void, trov_core::TrovError> store_fingerprint(const std::filesystem::path& root,
                                                            std::uint64_t fingerprint) {
  auto top = platform::fs::open_directory(root.string());
  if (!top) return std::unexpected(trov_core::TrovError(top.error()));
  auto dir = platform::fs::open_dir_beneath(top->get(), "target/plaxer");
  if (!dir) return std::unexpected(trov_core::TrovError(dir.error()));
  auto file = platform::fs::NewFile::create(dir->get(), 0666);
  if (!file) return std::unexpected(trov_core::TrovError(file.error()));
  const std::string digits = std::to_string(fingerprint);
  auto written = platform::fs::write_all(file->fd(), std::as_bytes(std::span(digits)));
  if (!written) return std::unexpected(trov_core::TrovError(written.error()));
  auto placed = file->place(".fingerprint", platform::fs::NewFile::Replace::Yes);
  if (!placed) return std::unexpected(trov_core::TrovError(placed.error()));
  return {};
}

}  // namespace

std::optional<std::uint64_t> parse_plaxer_fingerprint(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

boost::asio::awaitable<std::expected<void, trov_core::TrovError>> ensure_plaxed(
    std::filesystem::path root, trov_core::VhdlStandard standard) {
  // A session whose client left stops waiting here at once: its preparation lock is then let go
  // while the reading, which only reads, ends on the pool by itself.
  // The work holds its own copy of the root, since it may outlive this frame; it is named before
  // the co_await (g++ 12 destroys twice a lambda in the operand that captures a path by value).
  auto reading = [root](std::stop_token stop) { return plan(root, stop); };
  auto asked = co_await platform::async::run_blocking_or_cancel(std::move(reading));
  if (!asked) co_return std::unexpected(trov_core::TrovError::Testbench{"preparation abandoned"});
  auto& planned = *asked;
  if (!planned) co_return std::unexpected(planned.error());
  if (!planned->needed) co_return std::expected<void, trov_core::TrovError>{};
  auto made = co_await platform::async::run_blocking([&] { return make_output_directory(root); });
  if (!made) co_return std::unexpected(made.error());
  const std::string output = (root / "target/plaxer/gen").string();
  const std::string work = (root / "target/plaxer/build").string();
  auto generated = co_await plaxer::plax(output, work, planned->config, standard);
  if (!generated) co_return std::unexpected(generated.error());
  const std::uint64_t fingerprint = planned->fingerprint;
  co_return co_await platform::async::run_blocking(
      [&] { return store_fingerprint(root, fingerprint); });
}

}  // namespace trov_lib
