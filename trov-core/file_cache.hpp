// File: trov-core/file_cache.hpp
// The text-level view of VHDL sources: which design units a file declares and which it names
// (read from its structure, so that comments, strings and component declarations never count),
// kept per file for one run with the symbols the ordering hands the record processor next.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "trov-core/error.hpp"
#include "trov-core/mapping.hpp"
#include "trov-core/units.hpp"

namespace trov_core {

/// Whether two paths have the same components: repeated separators, a trailing separator and
/// `.` components other than a leading one do not count ("a/./b" and "a//b/" equal "a/b", while
/// "./a" and "a" differ).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

/// Hash of a path consistent with `same_path`.
struct PathHash {
  std::size_t operator()(const std::filesystem::path& path) const noexcept;
};

struct PathEqual {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const noexcept {
    return same_path(a, b);
  }
};

template <class V>
using PathMap = std::unordered_map<std::filesystem::path, V, PathHash, PathEqual>;

/// A source file's bytes as the text-level scan reads them: valid UTF-8 as it is, anything else
/// as ISO 8859-1, VHDL's own character set (a degree sign or an umlaut in a comment of an older
/// file), so that a legal VHDL file is never refused for its characters.
std::string source_text(std::string bytes);

/// How the text-level scan reads a source's bytes (`source_text`), which is how simulators read
/// the names in it.
enum class SourceEncoding : bool { Utf8, Latin1 };
SourceEncoding source_encoding(std::string_view bytes);

/// `name`, read by the scan from the file at `path` (so in UTF-8), in the bytes the simulator
/// reads for it there: unchanged in a UTF-8 file, in ISO 8859-1 (`name_in_latin1`) in a file read
/// as that. None when the name has no such bytes. Error: FileSystem "Failed to read file {}: {}"
/// when the file cannot be read (as `read_source`).
std::expected<std::optional<std::string>, TrovError> name_as_read_in(
    std::string_view name, const std::filesystem::path& path);

/// The file at `path` as `source_text`: only a regular file is read (links followed), opened
/// without waiting and read up to the size it had when opened
/// (`platform::fs::read_regular_file`); a FIFO, socket or device fails with
/// `platform::fs::not_a_regular_file()` ("not a regular file") and is never read.
std::expected<std::string, std::error_code> read_source(const std::filesystem::path& path);

/// The names of the entities declared in `text`, in order of occurrence and as written, repeats
/// kept, read from its structure (`scan_units`): an entity declared in a comment or a string is
/// none. Text that is not valid UTF-8 is read as ISO 8859-1 (`source_text`), as files are. Never
/// fails (the error is kept for callers written against a pattern that could).
std::expected<std::vector<std::string>, TrovError> parse_entities(std::string_view text);

/// The names of the entities among `units.declared`, in order and as written.
std::vector<std::string> declared_entities(const FileUnits& units);

/// Per-run cache of facts per file, keyed by path (compared with `same_path`). Each
/// entry is made on the first successful request and never changed; a failed request stores
/// nothing. The returned references stay valid for the life of the cache.
class FileCache {
 public:
  template <class T>
  using Borrowed = std::expected<std::reference_wrapper<const T>, TrovError>;

  FileCache() = default;
  /// A cache that keeps symbols of at most `kept_symbol_bytes` in all (a seam for tests).
  explicit FileCache(std::size_t kept_symbol_bytes) : kept_symbol_bytes_(kept_symbol_bytes) {}

  /// The entity names of the file (`declared_entities` of its units).
  Borrowed<std::vector<std::string>> get_entities(const std::filesystem::path& path);
  /// The packages the file names from `work` (first), then the entities it instantiates directly
  /// or binds from `work`, then those it names only as components; each name once (ignoring
  /// case), as first written. Comments and strings do not count.
  Borrowed<std::vector<mapping::TrovSymbol>> get_dependencies(const std::filesystem::path& path);
  /// The packages, then the entities, the file declares (by text), repeats kept.
  Borrowed<std::vector<mapping::TrovSymbol>> get_provided_symbols(
      const std::filesystem::path& path);
  /// Every design unit the file declares and names. On a miss the file is read, lexed and parsed
  /// once (VHDL-2008's reserved words, declared values for their shape:
  /// `platform::vhdl::DeclaredValues`), and the symbols the record processor takes of it are kept
  /// for `take_symbols`; the tree is not kept.
  Borrowed<FileUnits> get_units(const std::filesystem::path& path);
  /// The same for a caller that has read the file's `text` (as `read_source` reads it): on a miss
  /// the units come from it, without reading the file again (text that is not UTF-8 fails as a
  /// read would). With `symbols`, the symbols found on a miss are handed to the caller instead of
  /// kept; on a hit it is left as it was.
  Borrowed<FileUnits> get_units(const std::filesystem::path& path, std::string_view text,
                                std::optional<mapping::FileSymbols>* symbols = nullptr);

  /// Keeps `bytes`, the file at `path` as another reader just read it (`KeptWords::words_of`), for
  /// the first `get_units` of it, which then reads the file no more: reading a large file again
  /// costs as much as lexing it. Only a file of at least `kKeptTextMinimum` bytes is kept, and
  /// files of `kKeptTextBytes` in all; a small one costs little to read again.
  void keep_text(const std::filesystem::path& path, std::string bytes);
  static constexpr std::size_t kKeptTextMinimum = 1u << 20;
  static constexpr std::size_t kKeptTextBytes = 64u << 20;
  /// The bytes the kept texts hold now.
  std::size_t kept_text_bytes() const { return text_bytes_; }
  /// Lets go of the kept texts no `get_units` took (a collection's end: what it did not read for
  /// units is not held through the run).
  void drop_kept_texts();

  /// Dependency symbols per path.
  PathMap<std::vector<mapping::TrovSymbol>> dependencies;
  /// Provided symbols per path.
  PathMap<std::vector<mapping::TrovSymbol>> provided_symbols;
  /// Entity names per path; callers may read and fill it directly.
  PathMap<std::vector<std::string>> entities;
  /// Declared and named units per path.
  PathMap<FileUnits> units;
  /// The symbols `get_units` found in the file (tagged with `mapping::kTagAttribute`), handed
  /// over once: the ordering that follows a collection gives them to the record processor
  /// instead of reading and parsing the file again. None when they were not kept (the cache keeps
  /// symbols holding `kKeptSymbolBytes` of memory in all, entries included, as
  /// `mapping::held_bytes` counts it) or were already taken.
  std::optional<mapping::FileSymbols> take_symbols(const std::filesystem::path& path);
  static constexpr std::size_t kKeptSymbolBytes = 64u << 20;
  /// The memory the kept symbols hold now, as `mapping::held_bytes` counts it.
  std::size_t kept_symbol_bytes() const { return symbol_bytes_; }

 private:
  struct KeptSymbols {
    mapping::FileSymbols symbols;
    std::size_t bytes = 0;
  };
  PathMap<KeptSymbols> symbols_;
  std::size_t symbol_bytes_ = 0;
  PathMap<std::string> texts_;
  std::size_t text_bytes_ = 0;
  std::size_t kept_symbol_bytes_ = kKeptSymbolBytes;
};

/// The dependency symbols of a file with these units: what `FileCache::get_dependencies` gives.
std::vector<mapping::TrovSymbol> dependency_symbols(const FileUnits& units);

}  // namespace trov_core
