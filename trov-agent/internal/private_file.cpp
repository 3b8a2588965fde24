// File: trov-agent/internal/private_file.cpp
#include "trov-agent/internal/private_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <span>

#include "platform/fs/beneath.hpp"
#include "platform/fs/fd.hpp"

namespace trov_agent::internal {

namespace {

std::unexpected<PrivateFileError> failure(PrivateFileError::Step step,
                                          const std::filesystem::path& path,
                                          std::error_code cause) {
  return std::unexpected(PrivateFileError(step, path, cause));
}

std::string_view action_of(PrivateFileError::Step step) {
  switch (step) {
    case PrivateFileError::Step::CreateDir:
      return "creating";
    case PrivateFileError::Step::Owner:
      return "reading the owner of";
    case PrivateFileError::Step::Write:
      break;
  }
  return "writing";
}

}  // namespace

PrivateFileError::PrivateFileError(Step step, const std::filesystem::path& path,
                                   std::error_code error)
    : step_(step), io_(action_of(step), path.string(), error) {}

std::expected<void, PrivateFileError> write_private_file(const std::filesystem::path& path,
                                                         std::string_view contents,
                                                         OwnerOfDirectory owner) {
  using Step = PrivateFileError::Step;
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..")
    return failure(Step::Write, path, std::make_error_code(std::errc::is_a_directory));
  // A bare file name lies in the working directory, which is then the directory whose owner the
  // file takes.
  const std::filesystem::path parent =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return failure(Step::CreateDir, parent, error);
  }
  // The directory is opened once and everything after happens relative to that descriptor, so the
  // owner read is the owner of the directory the file lands in.
  auto dir = platform::fs::open_directory(parent.string());
  if (!dir) return failure(Step::CreateDir, parent, dir.error());
  struct stat dir_status{};
  if (owner == OwnerOfDirectory::Yes && ::fstat(dir->get(), &dir_status) != 0)
    return failure(Step::Owner, parent, platform::fs::last_error());

  auto file = platform::fs::NewFile::create(dir->get(), 0600);
  if (!file) return failure(Step::Write, path, file.error());
  // Exactly 0600 whatever the umask; the file has no name yet, so nobody can have opened it.
  if (::fchmod(file->fd(), 0600) != 0)
    return failure(Step::Write, path, platform::fs::last_error());
  if (auto written = platform::fs::write_all(file->fd(), std::as_bytes(std::span(contents)));
      !written) {
    return failure(Step::Write, path, written.error());
  }

  if (owner == OwnerOfDirectory::Yes) {
    // Ownership is settled on the open descriptor, never by path: a path could be swapped for a
    // link between the write and the change.
    struct stat file_status{};
    if (::fstat(file->fd(), &file_status) != 0)
      return failure(Step::Owner, path, platform::fs::last_error());
    if (file_status.st_uid != dir_status.st_uid || file_status.st_gid != dir_status.st_gid) {
      if (::fchown(file->fd(), dir_status.st_uid, dir_status.st_gid) != 0)
        return failure(Step::Owner, path, platform::fs::last_error());
    }
  }

  // The content reaches the disk before the name does, and the name before success is reported, so
  // a crash never leaves a short file that a later start would trust.
  if (::fsync(file->fd()) != 0) return failure(Step::Write, path, platform::fs::last_error());
  if (auto placed = file->place(name.string(), platform::fs::NewFile::Replace::Yes); !placed)
    return failure(Step::Write, path, placed.error());
  if (::fsync(dir->get()) != 0) return failure(Step::Write, path, platform::fs::last_error());
  return {};
}

}  // namespace trov_agent::internal
