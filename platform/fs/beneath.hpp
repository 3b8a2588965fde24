// File: platform/fs/beneath.hpp
// Operations beneath a root directory that never follow a symbolic link: opening, creating, placing
// and removing files and directories inside a tree that other (unprivileged) programs also write.
// Only the root itself is opened by path with links followed, since its path is configuration.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/fs/fd.hpp"

namespace platform::fs {

/// Opens a directory by path, following links (for configured roots, never for paths inside a
/// tree).
std::expected<Fd, std::error_code> open_directory(const std::string& path);

/// Opens the directory `rel` (components joined by '/'; empty for `dir` itself) below the directory
/// `dir`. A symbolic link in any component fails (ELOOP or ENOTDIR), as does any ".." or absolute
/// path.
std::expected<Fd, std::error_code> open_dir_beneath(int dir, std::string_view rel);

/// Opens the file `rel` below `dir` for reading without following a link in any component; a FIFO
/// or device is opened without blocking and refused with EINVAL, so that only regular files are
/// read. A file under another process's write lease fails with EAGAIN at once, never waited for.
std::expected<Fd, std::error_code> open_file_beneath(int dir, std::string_view rel);
/// The same, giving the opened file's status too.
std::expected<Fd, std::error_code> open_file_beneath(int dir, std::string_view rel,
                                                     struct stat& status);
/// The same, leaving the file in non-blocking mode, which saves a system call per file. Only for
/// files read with `read_some` alone: read(2) of a regular file does not heed O_NONBLOCK, and
/// `read_some` makes the file blocking should a read ever answer EAGAIN. Not for splice, sendfile
/// or asynchronous I/O, which do heed it.
std::expected<Fd, std::error_code> open_file_beneath_for_reading(int dir, std::string_view rel,
                                                                 struct stat& status);

/// Opens a configured root once, by its path with links followed, as a handle (O_PATH) for the
/// operations beneath it. Whatever later happens to the path (a component renamed or replaced by a
/// link), the handle stays on the directory it was opened on. It cannot be listed itself: open ""
/// beneath it (`open_dir_beneath`) for that.
std::expected<Fd, std::error_code> open_root(const std::string& path);

/// Opens the directory at the absolute path `path` as a handle (O_PATH) without following a
/// symbolic link in any component, the last one included: a link on the way fails with ELOOP, a
/// component that is not a directory with ENOTDIR, a missing one with ENOENT. For a configured root
/// whose path was made canonical once: what stands at that path now, never what a link put there
/// leads to. One system call where the kernel has openat2.
std::expected<Fd, std::error_code> open_root_unfollowed(const std::string& path);

/// Opens `rel` below `dir` with `flags` (O_PATH, O_RDONLY | O_DIRECTORY, ...), following symbolic
/// links only while they resolve beneath `dir`: a link that leads outside (or is absolute) fails
/// with EXDEV, as does a ".." that leaves `dir`. A rename elsewhere on the machine that races the
/// resolution of a ".." (EAGAIN from the kernel) is retried, never answered; with O_NONBLOCK, a
/// file under another process's write lease fails with EAGAIN. For reading a tree from outside
/// whose links are part of its content (a fetched checkout).
std::expected<Fd, std::error_code> open_following_beneath(int dir, std::string_view rel, int flags);

/// Creates the directory `rel` below `dir` with every missing ancestor (mode before the umask) and
/// opens it. A component that exists but is not a directory, a symbolic link included, fails with
/// EEXIST when it is the last component and ENOTDIR otherwise; no link is ever followed.
std::expected<Fd, std::error_code> make_dirs_beneath(int dir, std::string_view rel,
                                                     mode_t mode = 0777);

/// Decides what becomes of something other than a directory (a file, a link, a pipe) that stands
/// where `make_dirs_beneath` must make one: given the directory that holds it (`parent`), its
/// `name` there and the path of the component relative to the directory the call began in, it
/// removes the entry and answers success, or leaves it and answers the error to fail with.
using InTheWay = std::function<std::expected<void, std::error_code>(
    int parent, const std::string& name, std::string_view component)>;

/// As `make_dirs_beneath`, handing every component that is not a directory to `in_the_way` first,
/// and making the directory in its place once it is gone. Still no link is ever followed.
std::expected<Fd, std::error_code> make_dirs_beneath(int dir, std::string_view rel, mode_t mode,
                                                     const InTheWay& in_the_way);

/// One entry of a directory listing: its name and the type the listing reports (a `DT_` value,
/// possibly DT_UNKNOWN).
struct DirEntry {
  std::string name;
  unsigned char type;
};

/// Lists the open directory `dir` from its start ("." and ".." left out). The descriptor itself is
/// not consumed and may be listed again.
std::expected<std::vector<DirEntry>, std::error_code> read_directory(int dir);

/// What stands at `name` in `dir`, links not followed.
enum class NodeType : std::uint8_t { Absent, File, Directory, Symlink, Other };
NodeType node_type_at(int dir, const std::string& name);

/// Removes `name` in `dir` and, when it is a directory, everything below it. Links are removed as
/// links, never followed. A `name` that does not exist fails with ENOENT.
std::expected<void, std::error_code> remove_tree_at(int dir, const std::string& name);

/// The sum of the sizes (as lstat reports them) of everything below `dir`, descending into
/// directories but never through links; entries that cannot be read, and directories whose
/// names are not valid UTF-8, count 0.
std::uint64_t size_below(int dir);

/// Writes all of `data` to `fd`, retrying short writes and interruptions.
std::expected<void, std::error_code> write_all(int fd, std::span<const std::byte> data);

/// Reads up to `buffer.size()` bytes, waiting for them; answers the count, 0 at the end of the
/// file. A file left in non-blocking mode that answers EAGAIN is made blocking and read again.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<std::byte> buffer);

/// A file being written in a directory, invisible under its final name until `place` gives it that
/// name in one step. It is created unnamed (O_TMPFILE) where the file system allows, so a process
/// killed while writing leaves nothing behind; otherwise under a hidden temporary name that is
/// removed again when the file is dropped without being placed.
class NewFile {
 public:
  /// Creates the file in `dir` (which must stay open while the file lives) with `mode` before the
  /// umask.
  static std::expected<NewFile, std::error_code> create(int dir, mode_t mode);

  NewFile(NewFile&&) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile();

  int fd() const { return fd_.get(); }

  /// Whether the file has no name at all until it is placed (a process killed while writing it
  /// leaves nothing behind).
  bool unnamed() const { return temp_.empty(); }

  enum class Replace : bool { No, Yes };
  /// Gives the file the name `name` in its directory. With Replace::No an existing entry there is
  /// left alone and EEXIST is answered; with Replace::Yes whatever non-directory stands there (a
  /// symbolic link included, which is replaced, not followed) is replaced atomically.
  std::expected<void, std::error_code> place(const std::string& name, Replace replace) {
    return place_in(dir_, name, replace);
  }
  /// As `place`, in the directory `dir` instead, which must be on the same file system as the one
  /// the file was created in (EXDEV otherwise, and the file stays unplaced).
  std::expected<void, std::error_code> place_in(int dir, const std::string& name, Replace replace);

 private:
  NewFile(int dir, Fd fd, std::string temp_name)
      : dir_(dir), fd_(std::move(fd)), temp_(std::move(temp_name)) {}
  std::expected<void, std::error_code> link_as(int dir, const std::string& name);

  int dir_ = -1;
  Fd fd_;
  std::string temp_;  // the hidden name while the file has one; empty for an unnamed file
  bool placed_ = false;
};

/// A name for a temporary entry, unique within this process and unlikely to collide with others:
/// ".trov-tmp-<pid>-<counter>-<random>".
std::string temporary_name();

}  // namespace platform::fs
