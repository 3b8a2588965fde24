// File: trov-agent/generated/generated.hpp
// The generated IP files of the workspace (VHDL under target/ip, black-box stubs under
// target/trov-project): preparing the stubs, listing every such file with its digest, and handing
// out one file's bytes by its workspace-relative path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "api-types/records.hpp"
#include "platform/base/error.hpp"
#include "platform/fs/fd.hpp"

namespace trov_agent::generated {

/// Why a generated file is not handed out.
class GeneratedError {
 public:
  enum class Kind : std::uint8_t { UnsafePath, NotFound, Read };

  /// "'{path}' is not a path this instance will hand out".
  static GeneratedError unsafe_path(std::string path);
  /// "no generated file at '{path}'".
  static GeneratedError not_found(std::string path);
  /// "reading {path}" (the root joined with the requested path), caused by the system error.
  static GeneratedError read(std::string path, std::error_code error);

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  std::string message() const;
  const platform::Cause* cause() const { return cause_ ? &*cause_ : nullptr; }
  /// The variant with its fields, as a Rust debug print shows it.
  std::string debug_string() const;

 private:
  GeneratedError(Kind kind, std::string path) : kind_(kind), path_(std::move(path)) {}
  Kind kind_;
  std::string path_;
  std::optional<platform::Cause> cause_;
};

/// Writes the black-box stubs from the IP templates under `root`; the number written by this call,
/// 0 when that fails. Never fails and logs nothing.
std::uint64_t prepare(const std::filesystem::path& root);

/// Every generated file under `root` with its digest (`executable` false), sorted by path as
/// bytes. Links are followed only while they stay below the root; a directory already on the
/// walk's path is not entered again; only regular files are read. Never fails: what cannot be
/// read is left out. Files are hashed on several threads.
std::vector<trov_api_types_versions::v1::FileEntry> manifest(const std::filesystem::path& root);

/// Appends to `list` the files below `directory` (a directory below `root`) whose paths end in
/// `suffix`, with their digests, in listing order.
void collect(const std::filesystem::path& root, const std::filesystem::path& directory,
             std::string_view suffix, std::vector<trov_api_types_versions::v1::FileEntry>& list);

/// A generated file opened for reading, with its size when it was opened.
struct OpenedFile {
  platform::fs::Fd fd;
  std::uint64_t size = 0;
};

/// Opens the generated file at the workspace-relative `path`, which must have one of the two
/// listed shapes, below the root (links that leave it count as absent), only when it is a regular
/// file: `UnsafePath` for another shape, `NotFound` when no regular file is there, `Read` when one
/// is there but cannot be opened (it is not readable to this process, for example).
std::expected<OpenedFile, GeneratedError> open(const std::filesystem::path& root,
                                               const std::string& path);

/// The whole content of the generated file at the workspace-relative `path`, opened as `open`
/// does; `Read` as well when reading it fails.
std::expected<std::string, GeneratedError> read(const std::filesystem::path& root,
                                                const std::string& path);

}  // namespace trov_agent::generated
