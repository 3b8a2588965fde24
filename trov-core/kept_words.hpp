// File: trov-core/kept_words.hpp
// The words under which each file can declare a design unit, kept between runs in one file
// beneath a workspace, so that a bench looks again only at the files that changed since the last
// run instead of reading every file of a large workspace.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace trov_core {

/// What the file system says about a file, links not followed: whatever changes its content
/// changes its ctime (which no program can set back), replacing it changes its device or inode,
/// and the size and mtime are compared too.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;

  static FileIdentity of(const struct stat& status);
  bool operator==(const FileIdentity&) const = default;
};

/// The words of files, each kept with the identity of the file it was read from. A kept entry is
/// used only when what stands at its path now is a regular file (not a link) of the same
/// identity, and only files whose ctime was older than the read by `kTrustMargin` are kept at
/// all: a file changed within the file system's timestamp granularity of its read could
/// otherwise keep the identity it had when read. Not safe for use from several threads.
class KeptWords {
 public:
  /// Reads the file's text and appends its words to the vector; false when the text cannot be
  /// used (it is then not kept, and the caller treats the file as unreadable).
  using Scan = std::function<bool(std::string_view text, std::vector<std::string>& words)>;
  /// What reads the words, and its tag: the store is written with the tag of the scanner that
  /// filled it, and a scanner with another tag finds it empty. Whoever changes what a scanner
  /// notes changes its tag.
  struct Scanner {
    std::string_view tag;
    Scan scan;
  };
  /// The current time, as the file system stamps files (a seam for tests).
  using Clock = std::function<struct timespec()>;

  static constexpr std::int64_t kTrustMargin = 2;  // seconds

  /// An empty store saved nowhere: every file is read.
  KeptWords() = default;

  /// The store kept in the file `name` of the directory `dir` (components joined by '/') below
  /// `root`, no link followed below `root`. A store that is missing, cannot be read, or does not
  /// pass its check (truncated, corrupt, another format) loads empty; `save` replaces it then.
  static KeptWords load(const std::filesystem::path& root, std::string dir, std::string name,
                        Clock clock = {});

  /// The words of the file at `path`: the kept ones when confirmed and noted by a scanner of the
  /// same tag, otherwise read now (following a link, as any read of a listed file does) and given
  /// to the scanner. None when the file cannot be read, is not a regular file (a FIFO or device is
  /// opened without waiting and never read), or the scanner refuses its text.
  /// With `read`, the bytes of a file read now (rather than confirmed) are moved there after the
  /// scan, for a caller that would read the file again; it is left as it was otherwise.
  std::optional<std::vector<std::string>> words_of(const std::filesystem::path& path,
                                                   const Scanner& scanner,
                                                   std::string* read = nullptr);

  /// Writes the store back when a run added or replaced an entry, atomically (a new file renamed
  /// into place, mode 0644 before the umask), creating the directory where it is missing and
  /// never following a link below the root. Two processes that save at once each write a whole
  /// store; the last one stays. False when the store could not be written (it is only a cache:
  /// the next run reads the files again).
  bool save();

  /// How many files `words_of` read (rather than confirmed) since the store was loaded.
  std::size_t files_read() const { return files_read_; }
  /// How many entries the store holds.
  std::size_t size() const;

 private:
  // An entry as it is written: the path, the identity's seven numbers, the words.
  struct Entry {
    FileIdentity identity;
    std::vector<std::string> words;
  };
  // Where an entry of the loaded store lies in `loaded_`, and whether this run asked for it.
  struct Loaded {
    std::size_t begin = 0;     // its first byte (the path's length)
    std::size_t identity = 0;  // its identity's first byte
    std::size_t end = 0;       // one past its last byte
    bool seen = false;
  };

  std::optional<std::vector<std::string>> confirmed(const std::string& path,
                                                    const FileIdentity& identity);
  // Makes `scanner` the store's scanner: a store filled by another is dropped.
  void use_scanner(const Scanner& scanner);

  std::optional<std::filesystem::path> root_;
  std::string dir_;
  std::string name_;
  Clock clock_;
  std::string loaded_tag_;              // the scanner that filled the loaded store
  std::optional<std::string> scanner_;  // the scanner of this run, once one asked
  // The loaded store is kept as it was read, its entries found through a small index and decoded
  // only when confirmed: a run over a large workspace then allocates (and faults in) little more
  // than the store's own bytes.
  std::string loaded_;
  std::vector<Loaded> loaded_entries_;
  std::unordered_map<std::string_view, std::size_t> loaded_index_;  // path -> loaded_entries_
  std::unordered_map<std::string, Entry> fresh_;                    // read by this run, by path
  bool changed_ = false;
  std::size_t files_read_ = 0;
};

}  // namespace trov_core
