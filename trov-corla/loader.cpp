// File: trov-corla/loader.cpp
#include "trov-corla/loader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include "trov-corla/ast.hpp"
#include "trov-corla/parser.hpp"

namespace trov_corla::loader {

namespace fs = std::filesystem;

std::string LoadError::message() const {
  if (const auto* e = get<Read>()) return fmt::format("reading {}: {}", e->path.string(), e->error);
  if (const auto* e = get<DynamicSrc>()) {
    return fmt::format(
        "`src` import at {}:{} has a non-literal path (it contains `$var` or `[cmd]` "
        "substitution); "
        "module paths must be a plain string",
        e->path.string(), e->line);
  }
  if (const auto* e = get<Parse>()) return fmt::format("parse errors in {}", e->path.string());
  const auto& e = std::get<Resolve>(node);
  return fmt::format("resolving `src {}` from {}: {}", e.src, e.path.string(), e.error.message());
}

std::optional<SourceLocation> LoadedProgram::locate(std::uint32_t offset) const {
  // The last region that starts at or before the offset.
  auto after =
      std::upper_bound(regions.begin(), regions.end(), offset,
                       [](std::uint32_t off, const SourceRegion& r) { return off < r.out_start; });
  if (after == regions.begin()) return std::nullopt;
  const SourceRegion& region = *std::prev(after);
  const std::uint32_t within = std::min(offset, region.out_end) - region.out_start;
  return SourceLocation{region.file, region.src_start + within};
}

std::size_t line_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return static_cast<std::size_t>(
      std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (end - p < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i < len; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += len;
  }
  return true;
}

std::expected<std::string, std::string> read_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string text;
  // Sized once from the file's length (it may still change while it is read).
  if (struct stat info{}; ::fstat(fd, &info) == 0 && info.st_size > 0) {
    text.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::optional<fs::file_time_type> modification_time(const fs::path& path) {
  std::error_code ec;
  const auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

// A top-level `src` statement of a file: its span and its literal path (absent when not literal).
struct SrcStatement {
  span::Span span;
  std::optional<std::string> path;
};

class State {
 public:
  State(const src_path::Resolver& resolver, LoadObserver& observer, PreloadedMap preloaded)
      : resolver_(resolver), observer_(observer), preloaded_(std::move(preloaded)) {}

  std::expected<void, LoadError> load(const fs::path& path, std::string_view src,
                                      std::optional<ImportSite> site) {
    if (done_.contains(path)) return {};
    // An import that closes a cycle adds nothing: the file is already being spliced further up.
    if (in_progress_.contains(path)) return {};
    if (const auto known = preloaded_.find(path); known != preloaded_.end()) {
      if (const auto now = modification_time(path); now && *now == known->second) return {};
    }
    in_progress_.insert(path);

    auto text = read_text(path);
    if (!text) return std::unexpected(LoadError{LoadError::Read{path, std::move(text).error()}});
    auto mtime = modification_time(path);

    // Only the top-level `src` statements are needed from the tree. Reading the file one statement
    // at a time and keeping just those keeps memory to one statement's tree, however large the
    // file and however deep the import chain.
    std::vector<SrcStatement> imports;
    std::vector<parser::ParseError> errors;
    {
      parser::StatementReader reader(*text);
      while (std::optional<ast::Stmt> stmt = reader.next()) {
        auto* command = stmt->get<ast::Stmt::Command>();
        if (command == nullptr) continue;
        if (auto* src_stmt = command->kind.get<ast::CommandKind::Src>()) {
          imports.push_back({command->span, std::move(src_stmt->path)});
        }
      }
      errors = reader.take_errors();
    }
    if (!errors.empty()) {
      return std::unexpected(
          LoadError{LoadError::Parse{path, std::move(errors), std::move(*text)}});
    }

    const auto index = static_cast<std::uint32_t>(program_.files.size());
    program_.files.push_back(LoadedFile{path, std::move(*text), mtime, site});
    // The file list may grow (and move) while imports load: refer to this file by index.
    const fs::path importing_dir = path.has_parent_path() ? path.parent_path() : fs::path(".");

    std::uint32_t cursor = 0;
    for (const SrcStatement& import : imports) {
      if (auto emitted = emit_chunk(index, cursor, import.span.start); !emitted) return emitted;
      const std::string& file_text = program_.files[index].text;
      cursor = import.span.end;
      if (cursor < file_text.size() && file_text[cursor] == '\n') ++cursor;

      if (!import.path) {
        const std::size_t line = line_of(file_text, import.span.start) + 1;
        return std::unexpected(LoadError{LoadError::DynamicSrc{path, line}});
      }
      const std::string& literal = *import.path;
      auto resolved = resolver_.resolve(importing_dir, literal);
      if (!resolved) {
        return std::unexpected(
            LoadError{LoadError::Resolve{path, literal, std::move(resolved).error()}});
      }
      program_.imports.push_back({importing_dir, literal, *resolved});
      if (!done_.contains(*resolved) && !in_progress_.contains(*resolved)) {
        observer_.on_source(literal, *resolved);
      }
      if (auto loaded = load(*resolved, literal, ImportSite{index, import.span}); !loaded)
        return loaded;
    }

    const auto file_size = static_cast<std::uint32_t>(program_.files[index].text.size());
    if (auto emitted = emit_chunk(index, cursor, file_size); !emitted) return emitted;
    if (size_ == 0 || last_ != '\n') {
      if (auto grown = grow(path, 1); !grown) return grown;
      pieces_.push_back({kLineFeed, 0, 1});
      size_ += 1;
      last_ = '\n';
    }

    in_progress_.erase(path);
    done_.insert(path);
    observer_.on_parsed(path, src);
    return {};
  }

  LoadedProgram take() && {
    // The text is put together once, at its final size: growing it piece by piece would copy it
    // again at every doubling, into memory touched for the first time.
    std::string& text = program_.text;
    text.reserve(size_);
    for (const Piece& piece : pieces_) {
      if (piece.file == kLineFeed) {
        text.push_back('\n');
      } else {
        text.append(program_.files[piece.file].text, piece.start, piece.end - piece.start);
      }
    }
    return std::move(program_);
  }

 private:
  // Offsets into the spliced text are 32-bit, like every span of the tree parsed from it.
  std::expected<void, LoadError> grow(const fs::path& path, std::size_t bytes) {
    if (size_ + bytes >= parser::kMaxSourceSize) {
      return std::unexpected(LoadError{LoadError::Read{
          path, "the program text would reach 4 GiB, more than a program can hold"}});
    }
    return {};
  }

  std::expected<void, LoadError> emit_chunk(std::uint32_t file, std::uint32_t start,
                                            std::uint32_t end) {
    if (start >= end) return {};
    const LoadedFile& loaded = program_.files[file];
    if (auto grown = grow(loaded.path, end - start); !grown) return grown;
    const auto out_start = static_cast<std::uint32_t>(size_);
    pieces_.push_back({file, start, end});
    size_ += end - start;
    last_ = loaded.text[end - 1];
    program_.regions.push_back(
        SourceRegion{out_start, static_cast<std::uint32_t>(size_), file, start});
    return {};
  }

  // One piece of the spliced text: bytes [start, end) of a file's text, or a line feed.
  struct Piece {
    std::uint32_t file;
    std::uint32_t start;
    std::uint32_t end;
  };
  static constexpr std::uint32_t kLineFeed = std::numeric_limits<std::uint32_t>::max();

  const src_path::Resolver& resolver_;
  LoadObserver& observer_;
  PreloadedMap preloaded_;
  std::set<fs::path> done_;
  std::set<fs::path> in_progress_;
  LoadedProgram program_;      // the text stays empty until `take`
  std::vector<Piece> pieces_;  // what the text will hold, in order
  std::size_t size_ = 0;       // the length of the text
  char last_ = 0;              // its last character
};

}  // namespace

std::expected<LoadedProgram, LoadError> load_with_preloaded(const fs::path& entry,
                                                            const src_path::Resolver& resolver,
                                                            LoadObserver& observer,
                                                            const PreloadedMap& preloaded) {
  std::error_code ec;
  fs::path canonical = fs::canonical(entry, ec);
  if (ec) canonical = entry;

  // The entry file itself is always loaded, whatever the session has seen of it.
  PreloadedMap others = preloaded;
  others.erase(canonical);

  State state(resolver, observer, std::move(others));
  if (auto loaded = state.load(canonical, "", std::nullopt); !loaded)
    return std::unexpected(std::move(loaded).error());
  return std::move(state).take();
}

}  // namespace trov_corla::loader
