// File: trov-corla/loader.hpp
// Loads a corla program: the entry file and, depth first, every file it imports with top-level
// `src` statements, spliced into one text with a map from each piece back to its file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trov-corla/parse_error.hpp"
#include "trov-corla/span.hpp"
#include "trov-corla/src_path.hpp"

namespace trov_corla::loader {

/// Where an imported file was first reached: the importing file's index and its `src` statement.
struct ImportSite {
  std::uint32_t file = 0;
  span::Span span;
  friend bool operator==(const ImportSite&, const ImportSite&) = default;
};

/// One file read by the loader.
struct LoadedFile {
  std::filesystem::path path;  // canonical when it could be made canonical
  std::string text;
  std::optional<std::filesystem::file_time_type> mtime;  // absent when it could not be read
  std::optional<ImportSite> import_site;                 // absent for the entry file
};

/// One piece of the spliced text: bytes [out_start, out_end) came from `files[file]` at
/// `src_start`.
struct SourceRegion {
  std::uint32_t out_start = 0;
  std::uint32_t out_end = 0;
  std::uint32_t file = 0;
  std::uint32_t src_start = 0;
  friend bool operator==(const SourceRegion&, const SourceRegion&) = default;
};

/// A byte of a loaded file: the file's index and the offset in its text.
struct SourceLocation {
  std::uint32_t file = 0;
  std::uint32_t offset = 0;
  friend bool operator==(const SourceLocation&, const SourceLocation&) = default;
};

/// One top-level `src` import and the file it resolved to when the program was loaded.
struct ResolvedImport {
  std::filesystem::path importing_dir;  // the directory it was resolved from
  std::string src;                      // the path as written
  std::filesystem::path resolved;       // the file it named
  friend bool operator==(const ResolvedImport&, const ResolvedImport&) = default;
};

/// The result of a load.
struct LoadedProgram {
  std::string text;                   // the spliced program text
  std::vector<LoadedFile> files;      // the entry first, then each import where first reached
  std::vector<SourceRegion> regions;  // in output order, increasing and not overlapping
  /// Every top-level `src` of the files read, in the order they were resolved (an import reached
  /// again is listed again). A program compiled from these files is still current only while each
  /// would still resolve to the same file: a new file can take the place of the one found.
  std::vector<ResolvedImport> imports;

  /// The file and offset that byte `offset` of the spliced text came from. A byte that no region
  /// covers (a line feed added between files) is attributed to the end of the piece before it;
  /// empty when no piece comes before it.
  std::optional<SourceLocation> locate(std::uint32_t offset) const;
};

/// Why a load failed.
struct LoadError {
  /// A file could not be read as UTF-8 text.
  struct Read {
    std::filesystem::path path;
    std::string error;
  };
  /// A `src` path with a substitution in it.
  struct DynamicSrc {
    std::filesystem::path path;
    std::size_t line = 0;  // 1-based
  };
  /// A file with parse errors; the errors' spans are offsets into that file's text.
  struct Parse {
    std::filesystem::path path;
    std::vector<parser::ParseError> errors;
    std::string text;  // the file's text, which the errors' spans index
  };
  /// A `src` path that did not resolve.
  struct Resolve {
    std::filesystem::path path;  // the importing file
    std::string src;             // the path as written
    src_path::ResolveError error;
  };
  using Node = std::variant<Read, DynamicSrc, Parse, Resolve>;

  Node node;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&node);
  }
  /// The error's text, shown to the user (parse errors are carried, not part of it).
  std::string message() const;
  /// None: the text says everything.
  const platform::Cause* cause() const { return nullptr; }
};

/// Told about each import before it is loaded and each file once it and its imports are loaded.
class LoadObserver {
 public:
  virtual ~LoadObserver() = default;
  /// An import `src` (as written) that resolved to `resolved` and is about to be loaded.
  virtual void on_source(std::string_view src, const std::filesystem::path& resolved) = 0;
  /// `path` and all its imports are loaded; `src` is the text that reached it (empty for the
  /// entry).
  virtual void on_parsed(const std::filesystem::path& path, std::string_view src) = 0;
};

/// Modification times of files that an interactive session has already evaluated.
using PreloadedMap = std::map<std::filesystem::path, std::filesystem::file_time_type>;

/// Loads `entry` and its imports. Files in `preloaded` whose modification time is unchanged are
/// not spliced again (the entry file always is). An import cycle or a repeated import adds
/// nothing the second time. The first failure ends the load.
std::expected<LoadedProgram, LoadError> load_with_preloaded(const std::filesystem::path& entry,
                                                            const src_path::Resolver& resolver,
                                                            LoadObserver& observer,
                                                            const PreloadedMap& preloaded);

/// The number of line feeds in `text` before `offset` (clamped to the text): its 0-based line.
std::size_t line_of(std::string_view text, std::size_t offset);

}  // namespace trov_corla::loader
