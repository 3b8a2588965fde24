/*
 * Answers RPC calls that name a method and carry JSON arguments: workspace facts, source and
 * constraint lists, checkpoint freshness, coloured diffs and compiled Corla modules.
 * `make_handler_reporting` wraps one shared Context in a handler; `dispatch` gives compilation and
 * dependency listing their own coroutines and runs the rest through `dispatch_blocking` on the
 * blocking pool. Compilation keeps its Tcl under `target/` beside a text manifest, which
 * `cache_hit` checks against the disk before the Tcl is reused. Failures travel back as error text
 * that says which step went wrong.
 */
#include "trov-vivado/handlers.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <dtl/dtl.hpp>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "platform/async/blocking.hpp"
#include "platform/base/hex.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/whole_file.hpp"
#include "platform/text/unicode.hpp"
#include "trov-corla/compile.hpp"
#include "trov-corla/problems.hpp"
#include "trov-corla/src_path.hpp"
#include "trov-lib/checkpoint.hpp"
#include "trov-lib/constraints.hpp"
#include "trov-lib/dep_cache.hpp"
#include "trov-lib/dep_graph.hpp"
#include "trov-lib/project_dir.hpp"
#include "trov-lib/vhdl_sources.hpp"
#include "trov-lib/workspace.hpp"

namespace trov_vivado::handlers {

namespace {

namespace asio = boost::asio;
using rpc::RpcResult;
using trov_corla::loader::PreloadedMap;
using trov_eda::protocol::Value;

// ---- The compile cache --------------------------------------------------------------------------

/// Names the layout of the manifest in the cache key: a manifest of another layout is a miss.
constexpr std::string_view kManifestFormat = "manifest 2: files, imports";

/// How many errors a refused compilation lists.
constexpr std::size_t kErrorsShown = 10;

// Incremental hash whose `update` and `field` return the object, so a key can be built in one
// chain. `field` is for several texts in a row: "ab", "c" and "a", "bc" would hash alike through
// `update`, but differ once a NUL ends each text. That works as long as the texts hold no NUL
// themselves, which is true of paths.
class Blake3 {
 public:
  Blake3() { blake3_hasher_init(&state_); }
  Blake3& update(std::string_view bytes) {
    blake3_hasher_update(&state_, bytes.data(), bytes.size());
    return *this;
  }
  /// Adds `text` and a NUL, so that neighbouring texts cannot run into each other.
  Blake3& field(std::string_view text) { return update(text).update(std::string_view("\0", 1)); }
  // Finalizing leaves the hasher's state as it was. The 32 bytes of the digest become 64 hex
  // digits, which hold no blank, and the manifest's blank-separated lines rely on that.
  std::string hex_digest() {
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&state_, out, sizeof out);
    return platform::hex_lower(out);
  }

 private:
  blake3_hasher state_;
};

// Hashes the bytes as they are, without the closing NUL of `field`, so the result is the plain
// BLAKE3 digest of the content.
std::string blake3_of(std::string_view bytes) { return Blake3().update(bytes).hex_digest(); }

/// Nanoseconds since the Unix epoch of a file time; nothing before the epoch.
std::optional<unsigned __int128> epoch_nanos(std::filesystem::file_time_type time) {
  // The epoch of the file clock is up to the implementation, so its raw count cannot be taken as
  // time since 1970; the system clock's can.
  const auto sys = std::chrono::file_clock::to_sys(time);
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  // A negative count would turn into a huge number in the unsigned cast below, so an earlier time
  // is reported as no time at all. `cache_hit` treats that as a miss.
  if (ns < 0) return std::nullopt;
  return static_cast<unsigned __int128>(ns);
}

// `std::to_string` has no overload for 128-bit integers. Digits come out lowest first and are
// reversed at the end: 120 pushes '0', '2', '1' and returns "120". Zero needs its own line because
// the loop would not run and the text would be empty.
std::string u128_text(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string out;
  while (value > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return {out.rbegin(), out.rend()};
}

/// An optional '+' and digits, without overflow.
template <class U>
std::optional<U> parse_unsigned(std::string_view text) {
  // The sign goes before the check for empty text, so a lone "+" is refused just like "".
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  U value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const U next = value * 10 + static_cast<U>(c - '0');
    // Unsigned arithmetic wraps, and dividing back shows it. With 64 bits, 1844674407370955161
    // followed by the digit 6 would be 2^64, which wraps to 0, and 0 / 10 is not the old value.
    if (next / 10 != value) return std::nullopt;
    value = next;
  }
  return value;
}

// The views point into `text`, which must outlive them. A final line feed does not add an empty
// line, and a last line without one still counts: "a\r\nb" gives "a" and "b", and so does
// "a\nb\n".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A field of a manifest line whose fields are separated by tabs: `\`, tab, line feed and carriage
// return are escaped, so that any path or `src` text reads back exactly.
std::string escape_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // The backslash itself has to be escaped too; otherwise a real tab and the two characters
      // `\t` in a name would be written alike and could not be told apart when read.
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

/// The tab-separated fields of `line`, unescaped; nothing when an escape is malformed.
std::optional<std::vector<std::string>> split_fields(std::string_view line) {
  // Starts with one empty field, so the number of fields is the number of tabs plus one: "a\tb"
  // gives two, and a tab at the end gives a last, empty field.
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
      continue;
    }
    if (c != '\\') {
      fields.back().push_back(c);
      continue;
    }
    // Steps on to the character after the backslash. A backslash that ends the line has none, and
    // the whole line is refused rather than read as something it was not.
    if (++i == line.size()) return std::nullopt;
    switch (line[i]) {
      case '\\':
        fields.back().push_back('\\');
        break;
      case 't':
        fields.back().push_back('\t');
        break;
      case 'n':
        fields.back().push_back('\n');
        break;
      case 'r':
        fields.back().push_back('\r');
        break;
      default:
        return std::nullopt;
    }
  }
  return fields;
}

/// The manifest line of an import: "import", then the importing directory, the path as written
/// and the file it resolved to, separated by tabs.
std::string import_line(const trov_corla::loader::ResolvedImport& import) {
  // `cache_hit` recognises these lines by the word and the tab after it, and `still_resolves`
  // reads the fields by position, so a change of layout has to be made in all three places and in
  // `kManifestFormat`.
  return "import\t" + escape_field(import.importing_dir.native()) + "\t" +
         escape_field(import.src) + "\t" + escape_field(import.resolved.native());
}

/// Whether the import of an "import" line still resolves to the file it did.
bool still_resolves(const trov_corla::src_path::Resolver& resolver, std::string_view line) {
  const auto fields = split_fields(line);
  // Field 0 is the word "import", 1 the importing directory, 2 the text as written and 3 the file
  // found then. Another number of fields counts as no longer resolving, which makes the cache
  // miss.
  if (!fields || fields->size() != 4) return false;
  const auto now = resolver.resolve((*fields)[1], (*fields)[2]);
  return now && now->native() == (*fields)[3];
}

/// Reads `rel` beneath `root_fd` without following any link.
std::optional<std::string> read_beneath(int root_fd, const std::string& rel) {
  auto fd = platform::fs::open_file_beneath(root_fd, rel);
  if (!fd) return std::nullopt;
  std::string out;
  // Sized once from the file's length: the output read on a hit is as large as the program.
  if (struct stat st{}; ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  // Reads up to 64 KiB at a time until a read returns 0. The reserved size is just a hint, so a
  // file that has grown since `fstat` is still read to its end. A failed read drops what was
  // gathered, so a caller cannot mistake a part for the whole.
  char buffer[65536];
  for (;;) {
    auto n = platform::fs::read_some(fd->get(), std::as_writable_bytes(std::span(buffer)));
    if (!n) return std::nullopt;
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

/// The cached output when the manifest shows that the key, every listed file's time and content,
/// every import's resolution and the output itself are unchanged.
std::optional<std::string> cache_hit(int root_fd, const std::string& output_rel,
                                     const std::string& manifest_rel, std::uint64_t fingerprint,
                                     const std::string& key,
                                     const trov_corla::src_path::Resolver& resolver) {
  // Cheap checks come first: the header lines are compared before any source file is opened.
  // Whatever fails on the way, be it a missing file, a malformed line or a changed value, returns
  // nothing, and the caller then compiles afresh, so doubt costs time but does not give stale
  // output.
  auto manifest = read_beneath(root_fd, manifest_rel);
  if (!manifest) return std::nullopt;
  const auto lines = split_lines(*manifest);
  // The first three lines are fixed: preload hash, key and output digest, in the order
  // `compile_corla_module_blocking` writes them. The 13 below is the length of "preload-hash "
  // with its blank.
  if (lines.size() < 3 || !lines[0].starts_with("preload-hash ")) return std::nullopt;
  auto recorded = parse_unsigned<std::uint64_t>(lines[0].substr(13));
  if (!recorded || *recorded != fingerprint) return std::nullopt;
  if (lines[1] != "key " + key || !lines[2].starts_with("output ")) return std::nullopt;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.starts_with("import\t")) {
      // A new file where an import looked first (`lib/util.corla` beside `lib/util/module.corla`)
      // changes what the program is made of although no file read changed.
      if (!still_resolves(resolver, line)) return std::nullopt;
      continue;
    }
    // A file line is time, digest and path, split at the first two blanks alone so that the path
    // may hold blanks: `1700 ab12 /w/my lib/a.corla` gives 1700, `ab12` and `/w/my lib/a.corla`.
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    auto nanos = parse_unsigned<unsigned __int128>(line.substr(0, blank));
    const std::string_view rest = line.substr(blank + 1);
    const std::size_t second = rest.find(' ');
    if (!nanos || second == std::string_view::npos) return std::nullopt;
    const std::string_view digest = rest.substr(0, second);
    const std::filesystem::path path(std::string(rest.substr(second + 1)));
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    auto now = epoch_nanos(time);
    // The time is compared before the content because it spares reading the file when it differs.
    // A file that was merely touched therefore misses as well, even though its content is the
    // same.
    if (!now || *now != *nanos) return std::nullopt;
    // The time alone misses a rewrite within the same tick; the content settles it.
    auto content = platform::fs::read_whole_file(path);
    if (!content || blake3_of(*content) != digest) return std::nullopt;
  }
  // The output is hashed again, so one that was cut short, edited or left from a different
  // compilation does not match the manifest's third line. It is read beneath the opened root, like
  // the manifest.
  auto output = read_beneath(root_fd, output_rel);
  if (!output || "output " + blake3_of(*output) != lines[2]) return std::nullopt;
  // Bytes that are not UTF-8 are treated as a miss, so they are not handed out as text.
  if (!platform::text::is_valid_utf8(*output)) return std::nullopt;
  return output;
}

/// Writes `text` to `name` in `dir` through a temporary file and a rename; a link standing at
/// `name` is replaced, never written through.
bool replace_file(int dir, const std::string& name, std::string_view text) {
  // The text is written in full before `place` gives the file its name, so a failed write leaves
  // whatever stood at `name` untouched. The result tells the caller whether the new content is in
  // place.
  auto file = platform::fs::NewFile::create(dir, 0644);
  if (!file) return false;
  if (!platform::fs::write_all(file->fd(), std::as_bytes(std::span(text.data(), text.size())))) {
    return false;
  }
  return file->place(name, platform::fs::NewFile::Replace::Yes).has_value();
}

/// The resolver of the workspace: its dependencies' cache directories and its own name.
trov_corla::src_path::Resolver workspace_resolver(const std::filesystem::path& root) {
  // Errors are not passed on from here: if the dependency paths or the workspace config cannot be
  // loaded, the resolver simply knows fewer names, and an entry that needs one of them is refused
  // when it is resolved.
  trov_corla::src_path::Resolver resolver;
  if (auto deps = trov_lib::transitive_dep_cache_paths(root)) {
    // Sorted, so that the resolver and the cache key do not depend on hashing order.
    std::map<std::string, std::filesystem::path> sorted(deps->begin(), deps->end());
    // The builder call consumes the resolver and hands back the extended one, hence the move and
    // the assignment in each round.
    for (auto& [name, dir] : sorted) resolver = std::move(resolver).with_dep(name, dir);
  }
  if (auto config = trov_lib::load_workspace_config(root)) {
    resolver = std::move(resolver).with_dep_if_absent(config->workspace.name, root);
  }
  return resolver;
}

// ---- Diffs --------------------------------------------------------------------------------------

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";
// Bold white on a red or a green background, so that changed words stand out from the plain red or
// green of the rest of the line.
constexpr std::string_view kEmphasisRemoved = "\x1b[1;37;41m";
constexpr std::string_view kEmphasisAdded = "\x1b[1;37;42m";

// Unlike `split_lines` this keeps the line feeds, so joining the pieces gives the text back. A
// last line "a" without a line feed is thus a different element from "a\n", and the diff shows
// that change.
std::vector<std::string> lines_with_ends(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t take = end == std::string_view::npos ? text.size() : end + 1;
    lines.emplace_back(text.substr(0, take));
    text.remove_prefix(take);
  }
  return lines;
}

// Cuts the line into alternating runs of blanks and non-blanks without dropping anything: "a  b\n"
// gives "a", two blanks, "b" and the line feed. Changed spacing therefore shows up as a changed
// word.
std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    // The cast matters: `isspace` is undefined for negative values, which plain `char` can give
    // for bytes above 127.
    const bool blank = std::isspace(static_cast<unsigned char>(line[i])) != 0;
    std::size_t j = i;
    while (j < line.size() && (std::isspace(static_cast<unsigned char>(line[j])) != 0) == blank)
      ++j;
    words.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

/// One line's segments: text and whether it is emphasised.
using Segments = std::vector<std::pair<std::string, bool>>;

/// Compares words for dtl while it watches a deadline. dtl cannot be stopped, so once the
/// deadline has passed every pair compares equal: each diagonal then runs to the end of the
/// words, dtl's search ends within the pass it is in, and its result is thrown away.
class WordsUntilDeadline : public dtl::Compare<std::string> {
 public:
  // The changing state sits outside the comparator because `impl` is const, and because
  // `inline_changes` has to read `expired` once the search is over. The Watch must outlive the
  // diff that points to it.
  struct Watch {
    const InlineDiffDeadline* clock = nullptr;
    std::chrono::steady_clock::time_point until;
    std::uint64_t compared = 0;
    bool expired = false;
  };
  // A comparator made without a Watch has no deadline and is plain equality.
  WordsUntilDeadline() = default;
  explicit WordsUntilDeadline(Watch* watch) : watch_(watch) {}
  bool impl(const std::string& a, const std::string& b) const override {
    if (watch_ == nullptr) return a == b;
    if (watch_->expired) return true;
    // The clock is read now and then: a comparison of two words is far cheaper than a reading.
    if (++watch_->compared % 256 == 0 && watch_->clock->now() >= watch_->until) {
      watch_->expired = true;
      return true;
    }
    return a == b;
  }

 private:
  Watch* watch_ = nullptr;
};

/// The words of `old_line` and `new_line` with the changed ones emphasised; nothing when the
/// comparison is not done by the deadline.
std::optional<std::pair<Segments, Segments>> inline_changes(std::string_view old_line,
                                                            std::string_view new_line,
                                                            const InlineDiffDeadline& deadline) {
  // The deadline is set anew on each call, so the budget applies to one pair of lines, not to the
  // whole diff.
  WordsUntilDeadline::Watch watch{&deadline, deadline.now() + deadline.budget};
  dtl::Diff<std::string, std::vector<std::string>, WordsUntilDeadline> diff(
      words_of(old_line), words_of(new_line), WordsUntilDeadline(&watch));
  diff.onHuge();
  diff.compose();
  // Must come before the result is used: after expiry it was built from words that merely claimed
  // to be equal.
  if (watch.expired) return std::nullopt;
  Segments removed, added;
  // Common words go to both sides, deleted ones to the old line and added ones to the new. For "a
  // = 1" and "a = 2" both sides share "a", "=" and the blanks, and just the "1" and the "2" are
  // emphasised. Joined together, the segments of a side give its line back.
  for (const auto& [word, info] : diff.getSes().getSequence()) {
    if (info.type == dtl::SES_COMMON) {
      removed.emplace_back(word, false);
      added.emplace_back(word, false);
    } else if (info.type == dtl::SES_DELETE) {
      removed.emplace_back(word, true);
    } else {
      added.emplace_back(word, true);
    }
  }
  return std::pair(std::move(removed), std::move(added));
}

void append_line(std::string& out, char sign, const Segments& segments) {
  std::string_view colour = sign == '-' ? kRed : sign == '+' ? kGreen : kDim;
  std::string_view emphasis = sign == '-' ? kEmphasisRemoved : kEmphasisAdded;
  std::string line(1, sign);
  // The reset that ends an emphasised word also clears the colour of the line, so that colour has
  // to be set again for the text that follows.
  for (const auto& [text, emphasised] : segments) {
    if (emphasised) {
      line += emphasis;
      line += text;
      line += kReset;
      line += colour;
    } else {
      line += text;
    }
  }
  // The last line of a file may lack its line feed; without one added here, the next diff line
  // would run on behind it.
  if (!line.ends_with('\n')) line.push_back('\n');
  out += colour;
  out += line;
  out += kReset;
}

}  // namespace

// Diffs whole lines first, then compares removed and added lines in pairs to mark the changed
// words. Expected is the old side, shown with '-', and actual the new one with '+'. There are no
// hunk headers, so a skipped stretch leaves no mark. Equal texts would give the two header lines
// alone; `diff_files` answers that case before calling.
std::string render_diff(std::string_view expected_path, std::string_view actual_path,
                        std::string_view expected, std::string_view actual,
                        const InlineDiffDeadline& deadline) {
  std::string out;
  out += kRed;
  out += "--- " + std::string(expected_path) + "\n";
  out += kReset;
  out += kGreen;
  out += "+++ " + std::string(actual_path) + "\n";
  out += kReset;
  dtl::Diff<std::string, std::vector<std::string>> diff(lines_with_ends(expected),
                                                        lines_with_ends(actual));
  diff.onHuge();
  diff.compose();
  const auto sequence = diff.getSes().getSequence();
  // Which operations are shown: every change and the 3 lines of context around it.
  std::vector<bool> shown(sequence.size(), false);
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    if (sequence[i].second.type == dtl::SES_COMMON) continue;
    // A change at index 10 marks 7 to 13, one at index 1 marks 0 to 4. The test against 3 keeps
    // the unsigned index from wrapping below zero, and `min` stops at the end. Neighbouring
    // changes may mark the same line twice, which does no harm.
    const std::size_t from = i >= 3 ? i - 3 : 0;
    for (std::size_t k = from; k < std::min(sequence.size(), i + 4); ++k) shown[k] = true;
  }
  for (std::size_t i = 0; i < sequence.size();) {
    if (!shown[i]) {
      ++i;
      continue;
    }
    // Here the operation is shown. If it is not common it is a deletion or an addition, so one of
    // the two loops below moves `i` forward and the outer loop cannot stall.
    const auto type = sequence[i].second.type;
    if (type == dtl::SES_COMMON) {
      append_line(out, ' ', {{sequence[i].first, false}});
      ++i;
      continue;
    }
    // A run of removed lines followed by added ones: pair them for word emphasis.
    std::vector<std::string> removed, added;
    while (i < sequence.size() && shown[i] && sequence[i].second.type == dtl::SES_DELETE) {
      removed.push_back(sequence[i++].first);
    }
    // Additions are gathered after deletions, so added lines that come before removed ones form a
    // run of their own, with nothing to be paired with and no word emphasis.
    while (i < sequence.size() && shown[i] && sequence[i].second.type == dtl::SES_ADD) {
      added.push_back(sequence[i++].first);
    }
    std::vector<Segments> removed_segments, added_segments;
    // Pairs go by position. With three removed and two added lines, 0 and 1 are compared with
    // their partners and the third removed line stays plain; the loop after this one does the same
    // for surplus added lines.
    for (std::size_t k = 0; k < removed.size(); ++k) {
      if (k >= added.size()) {
        removed_segments.push_back({{removed[k], false}});
        continue;
      }
      if (auto changes = inline_changes(removed[k], added[k], deadline)) {
        removed_segments.push_back(std::move(changes->first));
        added_segments.push_back(std::move(changes->second));
      } else {
        // Past its deadline the pair is shown as it is, without emphasis.
        removed_segments.push_back({{removed[k], false}});
        added_segments.push_back({{added[k], false}});
      }
    }
    for (std::size_t k = removed.size(); k < added.size(); ++k) {
      added_segments.push_back({{added[k], false}});
    }
    // The removed lines of a run are printed as a block before the added ones, although they were
    // compared pairwise.
    for (const auto& segments : removed_segments) append_line(out, '-', segments);
    for (const auto& segments : added_segments) append_line(out, '+', segments);
  }
  return out;
}

// Condenses the set of preloaded paths into one number for the manifest's first line. The times in
// the map are not mixed in, so it tells which files were preloaded, not in which state. An empty
// map gives the starting value unchanged.
std::uint64_t preload_fingerprint(const PreloadedMap& preloaded) {
  std::vector<std::filesystem::path> paths;
  for (const auto& [path, time] : preloaded) paths.push_back(path);
  // Sorting makes the result independent of the order in which the map yields its entries. Paths
  // are compared component by component: `a/b` comes before `a-b` because "a" is less than "a-b",
  // while comparing whole strings would put `a-b` first. A different order would change the
  // fingerprint and turn existing cache entries into misses.
  std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](const auto& x, const auto& y) { return x.native() < y.native(); });
  });
  std::uint64_t hash = 14695981039346656037ull;
  auto mix = [&](unsigned char byte) {
    // First the xor, then the multiplication, which wraps at 64 bits by the rules of unsigned
    // arithmetic. Manifests on disk hold the outcome, so changing either step makes them miss.
    hash ^= byte;
    hash *= 1099511628211ull;
  };
  for (const auto& path : paths) {
    for (unsigned char byte : platform::text::to_utf8_lossy(path.native())) mix(byte);
    // Marks the end of a path with a byte that does not occur in UTF-8, so "ab", "c" and "a", "bc"
    // are mixed differently.
    mix(0xFF);
  }
  return hash;
}

// Makes one file name out of an entry, with no separator left in it: `@lib/util.corla` becomes
// `at_lib_util.corla`. Two entries can share a name, as `a/b` and `a_b` do, but the cache key also
// holds the resolved path, so one does not get the other's output; they replace each other's
// files.
std::string compile_cache_name(std::string_view entry) {
  std::string out;
  for (char c : entry) {
    if (c == '/' || c == '\\') {
      out.push_back('_');
    } else if (c == '@') {
      out += "at_";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Resolves the entry, tries the cache, and on a miss loads, compiles, checks and stores. It works
// on its own copies of the root, the entry and the map, so it can run on a pool thread without a
// lock.
RpcResult compile_corla_module_blocking(std::filesystem::path root, std::string entry,
                                        PreloadedMap preloaded, std::string_view compiler_build) {
  const std::string name = compile_cache_name(entry);
  const std::string output_name = ".trov-compile-" + name + ".tcl";
  const std::string manifest_name = output_name + ".manifest";
  const std::uint64_t fingerprint = preload_fingerprint(preloaded);

  const auto resolver = workspace_resolver(root);
  // The entry is resolved before the cache is consulted because the file it names is part of the
  // key. An entry that no longer resolves is therefore an error even if its old output is still on
  // disk.
  auto resolved = resolver.resolve(root, entry);
  if (!resolved) return std::unexpected("compile_corla_module: " + resolved.error().message());
  // What else decides the output: the compiler's build, the file the entry names and where each
  // dependency lives.
  Blake3 key_hash;
  key_hash.field(kManifestFormat).field(compiler_build).field(resolved->native());
  // Name and directory both count, so a dependency that moves to another directory changes the key
  // although its name stays.
  for (const auto& [dep, dir] : resolver.deps()) key_hash.field(dep).field(dir.native());
  const std::string key = key_hash.hex_digest();

  // If the root cannot be opened, both the lookup here and the storing further down are skipped,
  // and the compilation itself goes on.
  auto root_fd = platform::fs::open_directory(root.string());
  if (root_fd) {
    // A hit returns before the program is loaded or compiled; the file contents were already
    // compared by their digests.
    if (auto hit = cache_hit(root_fd->get(), "target/" + output_name, "target/" + manifest_name,
                             fingerprint, key, resolver)) {
      return Value(std::move(*hit));
    }
  }

  NoopLoadObserver observer;
  auto loaded = trov_corla::loader::load_with_preloaded(*resolved, resolver, observer, preloaded);
  // A refusal shows the first errors as corla-compile prints them, with their places.
  namespace problems = trov_corla::problems;
  if (!loaded) {
    return std::unexpected(
        "compile_corla_module: loading " + entry + ": " + loaded.error().message() +
        problems::first_errors(problems::of_load_error(loaded.error()), kErrorsShown));
  }
  auto compiled = trov_corla::compile::compile_program(loaded->text);
  // A program that corla-compile refuses is refused here too: it would fail later, at run time.
  if (const auto found = problems::of_program(*loaded, compiled); problems::any_error(found)) {
    // `found` may hold problems that are not errors. They do not lead to a refusal by themselves
    // and are left out of the count, which gives "1 error" or "3 errors" in the message.
    const auto count = std::count_if(found.begin(), found.end(),
                                     [](const problems::Problem& p) { return p.error; });
    return std::unexpected("compile_corla_module: compiling " + entry + ": " +
                           std::to_string(count) + (count == 1 ? " error" : " errors") +
                           problems::first_errors(found, kErrorsShown));
  }
  std::string tcl = std::move(compiled.tcl);

  // Failures to write the cache are ignored: the answer stands, the next request compiles again.
  if (root_fd) {
    if (auto target = platform::fs::make_dirs_beneath(root_fd->get(), "target", 0777)) {
      // The three header lines must keep the order and the prefixes that `cache_hit` expects. The
      // output digest ties this manifest to one text: if the new output is placed but the manifest
      // is not, an older manifest no longer matches it and the next request compiles again.
      std::string manifest = "preload-hash " + std::to_string(fingerprint) + "\n";
      manifest += "key " + key + "\n";
      manifest += "output " + blake3_of(tcl) + "\n";
      for (const auto& file : loaded->files) {
        if (!file.mtime) continue;
        auto nanos = epoch_nanos(*file.mtime);
        if (!nanos) continue;
        manifest +=
            u128_text(*nanos) + " " + blake3_of(file.text) + " " + file.path.string() + "\n";
      }
      // Several files of one directory may write the same import. The set lets a line through
      // once, while the manifest keeps the order in which the imports were met.
      std::set<std::string> imports;
      for (const auto& import : loaded->imports) {
        std::string line = import_line(import);
        if (imports.insert(line).second) manifest += line + "\n";
      }
      // The manifest goes last, so a half-written cache is never taken for a whole one.
      if (replace_file(target->get(), output_name, tcl)) {
        (void)replace_file(target->get(), manifest_name, manifest);
      }
    }
  }
  // Reached whether or not the cache was written.
  return Value(std::move(tcl));
}

namespace {

// ---- The dispatcher -----------------------------------------------------------------------------

struct Context {
  // What the calls of one handler share. Root and variant stay fixed; the pointers lead to state
  // that others may change meanwhile, such as the warning counter. `report` may be null, and the
  // function it points to may be empty, so both are tested before use.
  std::optional<std::filesystem::path> root;
  std::optional<std::string> variant;
  std::shared_ptr<SharedPreloaded> preloaded;
  std::shared_ptr<std::atomic<std::uint64_t>> critical_warnings;
  std::shared_ptr<ReportSink> report;
};

using Fail = std::unexpected<std::string>;

// The conversion is lossy, so the text of a path that is not UTF-8 serves for messages and need
// not lead back to the file.
std::string path_text(const std::filesystem::path& path) {
  return platform::text::to_utf8_lossy(path.native());
}

Value path_list(const std::vector<std::filesystem::path>& paths) {
  Value out = Value::array();
  for (const auto& path : paths) out.push_back(path_text(path));
  return out;
}

std::expected<std::filesystem::path, std::string> require_root(const Context& ctx) {
  if (!ctx.root) {
    return Fail("no workspace root: entry file has no `trov.toml` in its parent chain");
  }
  // Answers carry paths as text, and a root with other bytes would be altered by `path_text`, so
  // that the paths sent back would name a different place. It is refused here instead.
  if (!platform::text::is_valid_utf8(ctx.root->native())) {
    return Fail("workspace root is not valid UTF-8: " + path_text(*ctx.root));
  }
  return *ctx.root;
}

/// The checkpoint-style string member `member` of `args`.
std::expected<std::string, std::string> checkpoint_arg(const std::string& method, const Value& args,
                                                       std::string_view member) {
  // The method name goes into the message, so the script sees which call was wrong. Presence and
  // type are checked, not content: an empty string passes.
  if (!args.is_object()) {
    return Fail(method + ": args must be an object with a `" + std::string(member) +
                "` string field");
  }
  auto it = args.find(std::string(member));
  if (it == args.end() || !it->is_string()) {
    return Fail(method + ": missing string `" + std::string(member) + "`");
  }
  return it->get<std::string>();
}

std::optional<std::string> default_variant_name(const std::filesystem::path& root) {
  auto config = trov_lib::load_workspace_config(root);
  if (!config) return std::nullopt;
  auto chosen = config->workspace.default_variant();
  // Two different cases end here: the lookup failed, or it succeeded and there is no default,
  // shown by a null pointer. The name is then returned as a copy that does not depend on the local
  // config.
  if (!chosen || *chosen == nullptr) return std::nullopt;
  return (*chosen)->name;
}

template <class T>
std::expected<T, std::string> with_prefix(std::expected<T, trov_core::TrovError> result,
                                          std::string_view prefix) {
  if (!result) return Fail(std::string(prefix) + result.error().message());
  // A result of type void has no value to move, and `std::move(*result)` would not compile for it,
  // so the choice is made at compile time.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

/// Every method whose work is plain file access, run on the blocking pool.
RpcResult dispatch_blocking(const Context& ctx, const std::string& method, const Value& args) {
  // The methods up to `diff_files` come before the root check because they have an answer without
  // a workspace. A missing root gives an empty string here, and for `top` and `active_variant`,
  // not an error.
  if (method == "workspace_root") return Value(ctx.root ? path_text(*ctx.root) : std::string());
  if (method == "critical_warning_count") return Value(ctx.critical_warnings->load());
  if (method == "top") {
    if (!ctx.root || !platform::text::is_valid_utf8(ctx.root->native())) return Value("");
    auto config = trov_lib::load_workspace_config(*ctx.root);
    if (!config) return Value("");
    std::optional<std::string> variant = ctx.variant;
    // The variant given to the handler wins; the workspace default is looked up when there is
    // none. If neither exists, `resolve_top` is still asked with no variant.
    if (!variant) {
      auto chosen = config->workspace.default_variant();
      if (chosen && *chosen) variant = (*chosen)->name;
    }
    return Value(config->workspace.resolve_top(variant).value_or(""));
  }
  if (method == "active_variant") {
    if (ctx.variant) return Value(*ctx.variant);
    if (!ctx.root) return Value("");
    return Value(default_variant_name(*ctx.root).value_or(""));
  }
  if (method == "diff_files") {
    if (!args.is_object()) {
      return Fail("diff_files: args must be an object with `actual` and `expected` string fields");
    }
    auto actual = args.find("actual");
    if (actual == args.end() || !actual->is_string())
      return Fail("diff_files: missing string `actual`");
    auto expected = args.find("expected");
    if (expected == args.end() || !expected->is_string()) {
      return Fail("diff_files: missing string `expected`");
    }
    const std::string actual_path = actual->get<std::string>();
    const std::string expected_path = expected->get<std::string>();
    auto actual_text = platform::fs::read_whole_file(actual_path);
    if (!actual_text) {
      return Fail("reading actual `" + actual_path +
                  "`: " + platform::system_error_text(actual_text.error()));
    }
    auto expected_text = platform::fs::read_whole_file(expected_path);
    if (!expected_text) {
      return Fail("reading expected `" + expected_path +
                  "`: " + platform::system_error_text(expected_text.error()));
    }
    // An empty string means that the files are the same. This test comes before the UTF-8 check,
    // so equal binary files count as the same too, while differing ones get just their sizes, for
    // example "12 bytes actual, 10 bytes expected".
    if (*actual_text == *expected_text) return Value("");
    if (!platform::text::is_valid_utf8(*actual_text) ||
        !platform::text::is_valid_utf8(*expected_text)) {
      return Value("binary files differ (" + std::to_string(actual_text->size()) +
                   " bytes actual, " + std::to_string(expected_text->size()) + " bytes expected)");
    }
    return Value(render_diff(expected_path, actual_path, *expected_text, *actual_text));
  }

  // Everything below needs the root first.
  static const std::set<std::string> kRooted = {"project_name",
                                                "vhdl_ip_sources",
                                                "design_constraints",
                                                "synth_needs_update",
                                                "place_needs_update",
                                                "route_needs_update",
                                                "vhdl_design_sources",
                                                "synth_mark_checkpoint",
                                                "place_mark_checkpoint",
                                                "route_mark_checkpoint",
                                                "mark_project_configured",
                                                "design_synth_constraints",
                                                "design_place_constraints",
                                                "design_route_constraints"};
  // An unknown name is reported before the root is looked at, so a typo shows as such even without
  // a workspace. The set also guards the end of this function: the code for
  // `mark_project_configured` has no test of its own, so a name added to the set without a branch
  // would end up there.
  if (!kRooted.contains(method)) return Fail("unknown RPC method: " + method);
  auto root_or = require_root(ctx);
  if (!root_or) return Fail(root_or.error());
  const std::filesystem::path root = *root_or;

  if (method == "project_name") {
    auto config = trov_lib::load_workspace_config(root);
    if (!config) {
      return Fail("failed to load workspace config at " + path_text(root) + ": " +
                  config.error().message());
    }
    return Value(config->workspace.name);
  }
  if (method == "vhdl_ip_sources") {
    auto list = with_prefix(trov_lib::vhdl_ip_sources(root), "enumerating VHDL IP sources: ");
    if (!list) return Fail(list.error());
    return path_list(*list);
  }
  if (method == "design_constraints") {
    auto list = with_prefix(trov_lib::design_constraints(root), "enumerating constraint files: ");
    if (!list) return Fail(list.error());
    return path_list(*list);
  }
  if (method == "design_synth_constraints" || method == "design_place_constraints" ||
      method == "design_route_constraints") {
    auto list = method == "design_synth_constraints"   ? trov_lib::design_synth_constraints(root)
                : method == "design_place_constraints" ? trov_lib::design_place_constraints(root)
                                                       : trov_lib::design_route_constraints(root);
    auto checked = with_prefix(std::move(list), "enumerating phase-scoped constraint files: ");
    if (!checked) return Fail(checked.error());
    return path_list(*checked);
  }
  if (method == "vhdl_design_sources") {
    std::optional<std::string> variant;
    if (args.is_object()) {
      if (auto it = args.find("variant"); it != args.end() && it->is_string()) {
        variant = it->get<std::string>();
      }
    }
    // Order of precedence: the call's own `variant`, then that of the handler, then the workspace
    // default. A `variant` argument that is not a string is passed over like a missing one.
    if (!variant) variant = ctx.variant;
    if (!variant) variant = default_variant_name(root);
    auto list = with_prefix(trov_lib::vhdl_design_sources_for_variant(root, variant),
                            "enumerating VHDL design sources: ");
    if (!list) return Fail(list.error());
    return path_list(*list);
  }
  if (method == "synth_needs_update" || method == "synth_mark_checkpoint") {
    auto checkpoint = checkpoint_arg(method, args, "checkpoint");
    if (!checkpoint) return Fail(checkpoint.error());
    if (method == "synth_mark_checkpoint") {
      auto written =
          with_prefix(trov_lib::write_synth_checkpoint_manifest(root, *checkpoint, ctx.variant),
                      "writing checkpoint manifest: ");
      if (!written) return Fail(written.error());
      return Value(nullptr);
    }
    auto status = with_prefix(trov_lib::synth_checkpoint_status(root, *checkpoint, ctx.variant),
                              "checking checkpoint freshness: ");
    if (!status) return Fail(status.error());
    // The sense turns round here: the library says whether the checkpoint is up to date, the
    // script asks whether it needs an update.
    if (status->up_to_date()) return Value(false);
    // Why the checkpoint is stale goes to the report, since the answer itself is a bare true. The
    // first test is for the pointer, the second for the function behind it.
    if (ctx.report && *ctx.report)
      (*ctx.report)("synth checkpoint not reused: " + status->message());
    return Value(true);
  }
  const bool place = method.starts_with("place_");
  // A place checkpoint is judged against the synth checkpoint it was built on, a route checkpoint
  // against the place one. So `route_needs_update` requires the strings `checkpoint` and
  // `place_checkpoint`.
  const std::string previous = place ? "synth_checkpoint" : "place_checkpoint";
  if (method == "place_needs_update" || method == "route_needs_update" ||
      method == "place_mark_checkpoint" || method == "route_mark_checkpoint") {
    auto checkpoint = checkpoint_arg(method, args, "checkpoint");
    if (!checkpoint) return Fail(checkpoint.error());
    auto before = checkpoint_arg(method, args, previous);
    if (!before) return Fail(before.error());
    // Four names get here; the suffix separates asking from marking, and `place` separates the two
    // phases.
    if (method.ends_with("_needs_update")) {
      auto stale = place ? trov_lib::place_needs_update(root, *checkpoint, *before)
                         : trov_lib::route_needs_update(root, *checkpoint, *before);
      auto checked = with_prefix(std::move(stale), place ? "checking place checkpoint freshness: "
                                                         : "checking route checkpoint freshness: ");
      if (!checked) return Fail(checked.error());
      return Value(*checked);
    }
    auto written = place ? trov_lib::write_place_checkpoint_manifest(root, *checkpoint, *before)
                         : trov_lib::write_route_checkpoint_manifest(root, *checkpoint, *before);
    auto checked = with_prefix(std::move(written), place ? "writing place checkpoint manifest: "
                                                         : "writing route checkpoint manifest: ");
    if (!checked) return Fail(checked.error());
    // A null value means that the manifest was written; there is nothing else to tell.
    return Value(nullptr);
  }
  // mark_project_configured
  if (!args.is_object()) {
    return Fail("mark_project_configured: args must be an object with a `name` string field");
  }
  auto name = args.find("name");
  if (name == args.end() || !name->is_string()) {
    return Fail("mark_project_configured: missing string `name` field");
  }
  auto written = with_prefix(trov_lib::write_project_manifest(
                                 root, trov_lib::trov_project_dir(root), name->get<std::string>()),
                             "writing project manifest: ");
  if (!written) return Fail(written.error());
  return Value(nullptr);
}

// Lists the VHDL sources of the dependencies, grouped by library. The lock state is checked first,
// then missing dependencies are installed, and the listing comes last because it needs them on
// disk. The file work runs on the blocking pool, while the install is awaited directly.
asio::awaitable<RpcResult> dependency_sources(Context ctx, bool with_test, Value args) {
  auto root_or = require_root(ctx);
  if (!root_or) co_return Fail(root_or.error());
  const std::filesystem::path root = *root_or;
  bool exclude_sim_only = false;
  if (args.is_object()) {
    if (auto it = args.find("exclude_sim_only"); it != args.end() && it->is_boolean()) {
      exclude_sim_only = it->get<bool>();
    }
  }
  // The lambda refers to `root`, which lives in this coroutine's frame and stays there while the
  // coroutine waits for the pool.
  auto unlocked = co_await platform::async::run_blocking(
      [&root, with_test] { return trov_lib::workspace_has_unlocked_git_deps(root, with_test); });
  if (!unlocked) co_return Fail("checking lockfile: " + unlocked.error().message());
  // Credentials are gathered just when something has to be installed, so a workspace whose
  // dependencies are locked skips both steps.
  if (*unlocked) {
    auto credentials = co_await platform::async::run_blocking([&root, with_test] {
      return trov_lib::get_access_credentials_for_workspace(root, with_test);
    });
    auto installed = co_await trov_lib::install_locked_dependencies(root, credentials);
    if (!installed) co_return Fail("installing dependencies: " + installed.error().message());
  }
  auto sources = co_await platform::async::run_blocking([&root, with_test, exclude_sim_only] {
    return trov_lib::vhdl_dependency_sources_ext(root, with_test, exclude_sim_only);
  });
  if (!sources) co_return Fail("enumerating VHDL dep sources: " + sources.error().message());
  // The map sorts libraries by name, and within a library the paths keep the order in which they
  // were listed. The answer is an object such as `{"lib_a": ["/x/a.vhd", "/x/b.vhd"]}`, and an
  // empty one if there are no sources.
  std::map<std::string, std::vector<std::string>> grouped;
  for (const auto& source : *sources) grouped[source.library].push_back(path_text(source.path));
  Value out = Value::object();
  for (auto& [library, paths] : grouped) out[library] = paths;
  co_return out;
}

asio::awaitable<RpcResult> compile_module(Context ctx, Value args) {
  auto root_or = require_root(ctx);
  if (!root_or) co_return Fail(root_or.error());
  if (!args.is_object()) {
    co_return Fail("compile_corla_module: args must be an object with a `path` string field");
  }
  auto path = args.find("path");
  if (path == args.end() || !path->is_string()) {
    co_return Fail("compile_corla_module: missing string `path`");
  }
  PreloadedMap copy;
  {
    // The shared lock covers the copy and nothing more. The compilation can take long, and a lock
    // held across `co_await` could be released on a different thread from the one that took it.
    std::shared_lock lock(ctx.preloaded->mutex);
    copy = ctx.preloaded->files;
  }
  const std::filesystem::path root = *root_or;
  const std::string entry = path->get<std::string>();
  // Plain pointers keep the lambda's captures trivial, for the reason given in `dispatch`. What
  // they point to lives in this frame until the pool task is done, and the map is moved out of it,
  // as it is not needed here again.
  const std::filesystem::path* root_ptr = &root;
  const std::string* entry_ptr = &entry;
  PreloadedMap* copy_ptr = &copy;
  try {
    co_return co_await platform::async::run_blocking([root_ptr, entry_ptr, copy_ptr] {
      return compile_corla_module_blocking(*root_ptr, *entry_ptr, std::move(*copy_ptr));
    });
  } catch (const std::exception& lost) {
    // An exception thrown by the pool task becomes an ordinary error answer, so it does not escape
    // through the coroutine to the handler's caller.
    co_return Fail(std::string("compile_corla_module: join error: ") + lost.what());
  }
}

// Takes its parameters by value, so they live in the coroutine's frame, and the shared pointer
// keeps the Context alive while the call runs even if the handler is gone by then. The methods
// tested first have coroutines of their own; any other name goes to `dispatch_blocking`, which
// also refuses unknown ones.
asio::awaitable<RpcResult> dispatch(std::shared_ptr<const Context> ctx, std::string method,
                                    Value args) {
  if (method == "compile_corla_module") co_return co_await compile_module(*ctx, std::move(args));
  if (method == "vhdl_dependency_sources") {
    co_return co_await dependency_sources(*ctx, false, std::move(args));
  }
  if (method == "vhdl_dependency_sources_with_test") {
    co_return co_await dependency_sources(*ctx, true, std::move(args));
  }
  // The blocking task borrows from this frame: g++ 12 destroys a temporary lambda with
  // non-trivial captures inside a co_await expression twice.
  const Context* context = ctx.get();
  const std::string* name = &method;
  const Value* arguments = &args;
  co_return co_await platform::async::run_blocking(
      [context, name, arguments] { return dispatch_blocking(*context, *name, *arguments); });
}

}  // namespace

// Replaces a null map or counter by an empty one of its own, so the methods can use both without a
// test. `report` is kept as it is, because a null one is allowed and means that nobody listens.
std::shared_ptr<rpc::RpcHandler> make_handler_reporting(
    std::optional<std::filesystem::path> root, std::optional<std::string> variant,
    std::shared_ptr<SharedPreloaded> preloaded,
    std::shared_ptr<std::atomic<std::uint64_t>> critical_warnings,
    std::shared_ptr<ReportSink> report) {
  if (!preloaded) preloaded = std::make_shared<SharedPreloaded>();
  if (!critical_warnings) critical_warnings = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto ctx = std::make_shared<const Context>(
      Context{std::move(root), std::move(variant), std::move(preloaded),
              std::move(critical_warnings), std::move(report)});
  // The lambda holds the Context by shared pointer and passes a copy to each call, so calls that
  // overlap see the same counter and the same preloaded map.
  return std::make_shared<rpc::FnHandler>([ctx](std::string method, Value args) {
    return dispatch(ctx, std::move(method), std::move(args));
  });
}

}  // namespace trov_vivado::handlers
