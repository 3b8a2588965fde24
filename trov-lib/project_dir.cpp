// File: trov-lib/project_dir.cpp
#include "trov-lib/project_dir.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

#include "platform/fs/beneath.hpp"
#include "platform/fs/fd.hpp"
#include "platform/text/rust_debug.hpp"
#include "trov-lib/checkpoint.hpp"
#include "trov-lib/internal/files.hpp"

namespace trov_lib {

namespace {

// Opens `relative` beneath `root` without following links on the way (the root itself is the
// caller's and trusted).
std::expected<platform::fs::Fd, std::error_code> open_beneath_root(
    const std::filesystem::path& root, const std::filesystem::path& relative) {
  // The root descriptor is needed only for the lookup; the one returned stays usable after it is
  // closed. Errors go back as plain codes because the callers treat them differently.
  auto root_fd = platform::fs::open_directory(root.string());
  if (!root_fd) return std::unexpected(root_fd.error());
  return platform::fs::open_dir_beneath(root_fd->get(), relative.string());
}

}  // namespace

std::filesystem::path trov_project_dir(const std::filesystem::path& root) {
  return root / "target" / "trov-project";
}

// For `dir` "/w/target/trov-project" and name "top" this gives
// "/w/target/trov-project/top/top.xpr". Nothing is checked here: a name starting with "/" would
// replace `dir` and ".." would leave it, so the functions below call `check_project_name` first.
std::filesystem::path trov_project_xpr(const std::filesystem::path& dir, std::string_view name) {
  return dir / name / (std::string(name) + ".xpr");
}

// A NUL is refused because a C path would end there. Names such as "a.b" or "..." pass.
std::expected<void, trov_core::TrovError> check_project_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::unexpected(trov_core::TrovError::Config{fmt::format(
        "project name {} is not a single path component", platform::text::debug_quote(name))});
  return {};
}

// True unless the checkpoint status for the project's .xpr is up to date with the current source
// fingerprint. A failed fingerprint is an error and not a "yes", so it never leads to a wipe.
std::expected<bool, trov_core::TrovError> project_needs_wipe(const std::filesystem::path& root,
                                                             const std::filesystem::path& dir,
                                                             std::string_view name) {
  if (auto ok = check_project_name(name); !ok) return std::unexpected(std::move(ok).error());
  auto fingerprint = project_source_fingerprint(root);
  if (!fingerprint) return std::unexpected(std::move(fingerprint).error());
  return !checkpoint_status(trov_project_xpr(dir, name), *fingerprint).up_to_date();
}

std::size_t cleanup_legacy_ip_cache(const std::filesystem::path& root) {
  static constexpr std::array<const char*, 4> kLegacy = {"bd", "xci", ".ip-cache",
                                                         ".ip-cache.manifest"};
  const std::filesystem::path ip = root / "target" / "ip";
  auto ip_fd = open_beneath_root(root, std::filesystem::path("target") / "ip");
  // A `target/ip` that can't be opened, whether absent or reached through a link, counts as
  // nothing to clean.
  if (!ip_fd) return 0;
  std::size_t removed = 0;
  for (const char* name : kLegacy) {
    // Without this test the count would depend on how removal answers for a missing name. A failed
    // removal is just not counted, and the loop goes on.
    if (!internal::metadata_exists(ip / name)) continue;
    if (platform::fs::remove_tree_at(ip_fd->get(), name)) ++removed;
  }
  return removed;
}

// The name is checked before anything on disk changes. The old cache goes next, so it stays
// removed even when a later step fails.
std::expected<PreparedProjectDir, trov_core::TrovError> prepare_trov_project_dir(
    const std::filesystem::path& root, std::string_view name) {
  if (auto ok = check_project_name(name); !ok) return std::unexpected(std::move(ok).error());
  PreparedProjectDir prepared;
  prepared.dir = trov_project_dir(root);
  prepared.legacy_ip_cache_removed = cleanup_legacy_ip_cache(root);

  auto stale = project_needs_wipe(root, prepared.dir, name);
  if (!stale) return std::unexpected(std::move(stale).error());
  // When the directory doesn't exist yet there is nothing to remove, and `wiped` stays unset.
  if (*stale && internal::metadata_exists(prepared.dir)) {
    // Every project in the directory goes, not only NAME's: they share the directory.
    auto target_fd = open_beneath_root(root, "target");
    // Unlike in the cache cleanup, failing here ends the call, since going on would hand back a
    // directory with stale projects.
    if (!target_fd) return std::unexpected(trov_core::TrovError(target_fd.error()));
    auto removed = platform::fs::remove_tree_at(target_fd->get(), "trov-project");
    if (!removed) return std::unexpected(trov_core::TrovError(removed.error()));
    prepared.wiped = prepared.dir;
  }

  std::error_code ec;
  // An existing directory is no error, so this serves both the kept and the wiped case; `ec` is
  // tested because the return value is also false when nothing had to be made.
  std::filesystem::create_directories(prepared.dir, ec);
  if (ec) return std::unexpected(trov_core::TrovError(ec));
  return prepared;
}

// Uses the same path and the same fingerprint function as `project_needs_wipe`, which compares
// against them later. The two must stay in step, or unchanged sources would look stale.
std::expected<void, trov_core::TrovError> write_project_manifest(const std::filesystem::path& root,
                                                                 const std::filesystem::path& dir,
                                                                 std::string_view name) {
  if (auto ok = check_project_name(name); !ok) return std::unexpected(std::move(ok).error());
  auto fingerprint = project_source_fingerprint(root);
  if (!fingerprint) return std::unexpected(std::move(fingerprint).error());
  return write_checkpoint_manifest_with_fingerprint(trov_project_xpr(dir, name), *fingerprint);
}

}  // namespace trov_lib
