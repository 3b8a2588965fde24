/*
 * Turns the workspace's config and the client's part or variant query into the project a session
 * opens, and reserves an on-disk directory for it when it can. The choice is settled first, so a
 * refused query returns its error before the lock is taken or the directory touched. After that
 * the lock is taken and, while it is held, the directory is prepared. A lock or directory that
 * cannot be had costs a note and leaves the project in memory; it is not an error. The lock
 * travels with the result as a shared descriptor and has to live as long as the directory is in
 * use.
 */
#include "trov-vivado/selection.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/fs/beneath.hpp"
#include "trov-lib/project_dir.hpp"
#include "trov-lib/workspace.hpp"

namespace trov_vivado::selection {

namespace {

/// The lock file `<root>/target/trov-project.lock`, locked for this process; nothing when another
/// session holds it. The file is opened beneath the root without following links.
std::expected<std::optional<platform::fs::Fd>, std::string> take_project_lock(
    const std::filesystem::path& root) {
  auto root_dir = platform::fs::open_directory(root.string());
  if (!root_dir) return std::unexpected(platform::system_error_text(root_dir.error()));
  auto target = platform::fs::make_dirs_beneath(root_dir->get(), "target", 0777);
  if (!target) return std::unexpected(platform::system_error_text(target.error()));
  // The lock is the flock below, not the file's existence, so a file left by an earlier session is
  // simply reopened. O_CLOEXEC matters because a flock belongs to the open file description: a
  // program started from here that inherited it would keep the project locked.
  platform::fs::Fd lock(::openat(target->get(), "trov-project.lock",
                                 O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return std::unexpected(platform::system_error_text(platform::fs::last_error()));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // "Held by another session" is a value with an empty optional inside, any other failure is an
    // error, so callers must test both layers.
    if (errno == EWOULDBLOCK) return std::optional<platform::fs::Fd>();
    return std::unexpected(platform::system_error_text(platform::fs::last_error()));
  }
  return std::optional<platform::fs::Fd>(std::move(lock));
}

std::string root_text(const std::filesystem::path& root) { return root.string(); }

}  // namespace

// Each way out without a directory adds exactly one note; success adds up to two, the removed
// cache before the wiped project.
std::optional<PersistDir> persist_dir(const std::filesystem::path& root, std::string_view name,
                                      std::vector<std::string>& notes) {
  auto failed = [&](const std::string& error) {
    notes.push_back("failed to prepare on-disk Vivado project dir under " + root_text(root) +
                    "/target/trov-project (" + error +
                    "); falling back to in-memory project (state won't persist across sessions)");
    return std::nullopt;
  };
  auto lock = take_project_lock(root);
  if (!lock) return failed(lock.error());
  if (!*lock) {
    // Preparing would wipe the project another session is working in.
    notes.push_back("another vivado session is using the on-disk project under " + root_text(root) +
                    "/target/trov-project; this session uses an in-memory project (state won't "
                    "persist across sessions)");
    return std::nullopt;
  }
  auto prepared = trov_lib::prepare_trov_project_dir(root, name);
  // Leaving here destroys `lock`, so a failed preparation does not keep the project reserved.
  if (!prepared) return failed(prepared.error().message());
  if (prepared->legacy_ip_cache_removed != 0) {
    const std::size_t n = prepared->legacy_ip_cache_removed;
    notes.push_back("removed " + std::to_string(n) + " legacy IP cache entr" +
                    (n == 1 ? "y" : "ies") + " under " + root_text(root) +
                    "/target/ip — replaced by on-disk Vivado project");
  }
  if (prepared->wiped) {
    notes.push_back("wiped stale Vivado project at " + prepared->wiped->string() +
                    " (source fingerprint changed or manifest missing)");
  }
  return PersistDir{prepared->dir, std::make_shared<const platform::fs::Fd>(std::move(**lock))};
}

std::expected<WorkspaceSelection, std::string> resolve_workspace_selection(
    const std::filesystem::path& root, std::optional<std::string_view> part,
    std::optional<std::string_view> variant) {
  auto config = trov_lib::load_workspace_config(root);
  if (!config) return WorkspaceSelection{};
  const trov_lib::WorkspaceInfo& workspace = config->workspace;
  const bool variant_mode = !workspace.variants.empty();
  if (variant && !variant_mode) {
    return std::unexpected("workspace at " + root_text(root) +
                           " has no `[[workspace.variants]]` block; remove `--variant` or add "
                           "variants to trov.toml");
  }
  WorkspaceSelection selection;
  // Call this only once the choice is settled, since it takes the lock and may wipe the directory.
  // Directory and lock are set together or not at all.
  auto project = [&](std::string part_text) {
    auto dir = persist_dir(root, workspace.name, selection.notes);
    worker::AutoProject out{workspace.name, std::move(part_text), std::nullopt, nullptr};
    if (dir) {
      out.persist_dir = dir->dir;
      out.project_lock = dir->lock;
    }
    return out;
  };
  if (variant_mode) {
    if (part) {
      return std::unexpected("workspace at " + root_text(root) +
                             " is variant-mode (has `[[workspace.variants]]`); use `--variant "
                             "<name>` instead of `--part` — variants own their parts inline");
    }
    auto chosen = workspace.select_variant(variant);
    if (!chosen) return std::unexpected(chosen.error().message());
    // Nothing chosen is a success: the selection goes back empty, with the lock and directory
    // untouched.
    if (*chosen == nullptr) return selection;
    selection.auto_project = project((*chosen)->part);
    selection.variant = (*chosen)->name;
    return selection;
  }
  auto chosen = workspace.select_target_part(part);
  if (!chosen) return std::unexpected(chosen.error().message());
  // The directory is prepared whether or not a part was chosen, so its notes always appear.
  if (*chosen == nullptr) {
    (void)persist_dir(root, workspace.name, selection.notes);
    // The result was discarded, so the lock is already released; the prepared directory and the
    // notes remain.
    return selection;
  }
  selection.auto_project = project(**chosen);
  return selection;
}

}  // namespace trov_vivado::selection
