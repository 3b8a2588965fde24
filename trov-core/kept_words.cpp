#include "trov-core/kept_words.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "platform/fs/beneath.hpp"
#include "platform/fs/fd.hpp"
#include "platform/fs/whole_file.hpp"

namespace trov_core {
namespace {

namespace fs = std::filesystem;
using platform::fs::Fd;

// The store's layout: this line, then the tag of the scanner that read the words, the count of
// entries, and for each entry its path, its identity, and its words (every number a little-endian
// u64, every string its length then its bytes), then the BLAKE3 digest of everything before it. A
// store of another layout or version fails the first check and loads empty; one filled by another
// scanner is read as empty by `words_of`.
constexpr std::string_view kMagic = "trov kept words 2\n";
constexpr std::size_t kDigestBytes = BLAKE3_OUT_LEN;
// Bounds that no real store comes near; a count beyond them is corruption, not a reason to
// allocate.
constexpr std::uint64_t kMaxCount = std::uint64_t{1} << 24;

std::array<unsigned char, kDigestBytes> digest_of(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<unsigned char, kDigestBytes> out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

void put_number(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void put_string(std::string& out, std::string_view text) {
  put_number(out, text.size());
  out.append(text);
}

// Reads the layout above from a text whose digest has been checked; every length is still
// checked against what is left, so that no value can make it read out of bounds.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::optional<std::uint64_t> number() {
    if (bytes_.size() - pos_ < 8) return std::nullopt;
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      value |= std::uint64_t{static_cast<unsigned char>(bytes_[pos_ + i])} << (8 * i);
    }
    pos_ += 8;
    return value;
  }

  std::optional<std::string_view> view() {
    auto length = number();
    if (!length || *length > bytes_.size() - pos_) return std::nullopt;
    std::string_view out = bytes_.substr(pos_, *length);
    pos_ += *length;
    return out;
  }

  std::size_t pos() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

struct timespec real_time() {
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& status) {
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                      static_cast<std::uint64_t>(status.st_ino),
                      static_cast<std::uint64_t>(status.st_size),
                      status.st_mtim.tv_sec,
                      status.st_mtim.tv_nsec,
                      status.st_ctim.tv_sec,
                      status.st_ctim.tv_nsec};
}

KeptWords KeptWords::load(const fs::path& root, std::string dir, std::string name, Clock clock) {
  KeptWords kept;
  kept.root_ = root;
  kept.dir_ = std::move(dir);
  kept.name_ = std::move(name);
  kept.clock_ = std::move(clock);

  auto root_fd = platform::fs::open_root(root.string());
  if (!root_fd) return kept;
  struct stat status{};
  auto file = platform::fs::open_file_beneath(root_fd->get(), kept.dir_ + "/" + kept.name_, status);
  if (!file) return kept;
  auto bytes = platform::fs::read_whole(file->get(), static_cast<std::uint64_t>(status.st_size));
  if (!bytes || bytes->size() < kMagic.size() + kDigestBytes) return kept;
  // The entries' views below point into this buffer, which moves with the store.
  kept.loaded_ = std::move(*bytes);
  const std::string_view whole(kept.loaded_);
  const std::string_view body = whole.substr(0, whole.size() - kDigestBytes);
  const auto digest = digest_of(body);
  if (!body.starts_with(kMagic) ||
      std::memcmp(digest.data(), whole.data() + body.size(), kDigestBytes) != 0) {
    kept.loaded_.clear();
    return kept;
  }

  Reader reader(body);
  reader.seek(kMagic.size());
  auto tag = reader.view();
  if (!tag) {
    kept.loaded_.clear();
    return kept;
  }
  kept.loaded_tag_ = *tag;
  std::vector<Loaded> entries;
  std::unordered_map<std::string_view, std::size_t> index;
  auto count = reader.number();
  bool whole_store = count && *count <= kMaxCount;
  if (whole_store) {
    entries.reserve(*count);
    index.reserve(*count);
  }
  for (std::uint64_t i = 0; whole_store && i < *count; ++i) {
    Loaded entry;
    entry.begin = reader.pos();
    auto path = reader.view();
    entry.identity = reader.pos();
    for (int field = 0; field < 7 && path; ++field) whole_store = whole_store && reader.number();
    auto word_count = reader.number();
    if (!path || !word_count || *word_count > kMaxCount) whole_store = false;
    for (std::uint64_t w = 0; whole_store && w < *word_count; ++w) {
      whole_store = reader.view().has_value();
    }
    if (!whole_store) break;
    entry.end = reader.pos();
    index.insert_or_assign(*path, entries.size());
    entries.push_back(entry);
  }
  if (!whole_store || !reader.at_end()) {
    kept.loaded_.clear();
    return kept;
  }
  kept.loaded_entries_ = std::move(entries);
  kept.loaded_index_ = std::move(index);
  return kept;
}

std::size_t KeptWords::size() const {
  std::size_t count = loaded_index_.size();
  for (const auto& [path, entry] : fresh_) count += loaded_index_.contains(path) ? 0 : 1;
  return count;
}

std::optional<std::vector<std::string>> KeptWords::confirmed(const std::string& path,
                                                             const FileIdentity& identity) {
  if (auto it = fresh_.find(path); it != fresh_.end()) {
    if (it->second.identity == identity) return it->second.words;
    return std::nullopt;
  }
  auto it = loaded_index_.find(path);
  if (it == loaded_index_.end()) return std::nullopt;
  Loaded& entry = loaded_entries_[it->second];
  // The store passed its check when loaded, so every read below succeeds.
  Reader reader(loaded_);
  reader.seek(entry.identity);
  std::array<std::uint64_t, 7> fields{};
  for (auto& field : fields) field = reader.number().value_or(0);
  const FileIdentity kept{fields[0],
                          fields[1],
                          fields[2],
                          static_cast<std::int64_t>(fields[3]),
                          static_cast<std::int64_t>(fields[4]),
                          static_cast<std::int64_t>(fields[5]),
                          static_cast<std::int64_t>(fields[6])};
  if (kept != identity) return std::nullopt;
  std::vector<std::string> words(reader.number().value_or(0));
  for (std::string& word : words) word = reader.view().value_or("");
  entry.seen = true;
  return words;
}

void KeptWords::use_scanner(const Scanner& scanner) {
  if (scanner_ && *scanner_ == scanner.tag) return;
  scanner_ = std::string(scanner.tag);
  if (loaded_tag_ == scanner.tag) return;
  // Words another scanner noted may not be what this one would note: the store is read as empty,
  // and the next save replaces it.
  loaded_.clear();
  loaded_entries_.clear();
  loaded_index_.clear();
  fresh_.clear();
  changed_ = true;
}

std::optional<std::vector<std::string>> KeptWords::words_of(const fs::path& path,
                                                            const Scanner& scanner,
                                                            std::string* read) {
  use_scanner(scanner);
  struct stat status{};
  const std::string& key = path.native();
  const bool known = fresh_.contains(key) || loaded_index_.contains(key);
  if (known && ::fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(status.st_mode)) {
    if (auto words = confirmed(key, FileIdentity::of(status))) return words;
  }

  // The time is taken before the file is opened: a change made after it stamps the file with this
  // time or a later one, so a file stamped well before it cannot change unseen behind the
  // identity read below.
  const struct timespec before = clock_ ? clock_() : real_time();
  ++files_read_;
  bool keep = root_.has_value();
  // Opened without waiting (a FIFO would wait for a writer) and read only when it is a regular
  // file: a FIFO, socket or device is left to the caller's read, which refuses it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (!fd && errno == ELOOP) {
    // A listed file may be a link; it is read where it leads, but never kept: its path would
    // stand for whatever the link points to next.
    keep = false;
    fd = Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  }
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  keep = keep && status.st_ctim.tv_sec + kTrustMargin < static_cast<std::int64_t>(before.tv_sec);
  // No more than the size the identity records: a file growing while it is read is not followed.
  auto text = platform::fs::read_up_to(fd.get(), static_cast<std::uint64_t>(status.st_size));
  if (!text) return std::nullopt;
  std::vector<std::string> words;
  if (!scanner.scan(*text, words)) return std::nullopt;
  if (read != nullptr) *read = std::move(*text);
  if (keep) {
    fresh_.insert_or_assign(key, Entry{FileIdentity::of(status), words});
    changed_ = true;
  } else if (known) {
    // What was kept for this path no longer holds; it is left out of the next store.
    fresh_.erase(key);
    if (auto it = loaded_index_.find(key); it != loaded_index_.end()) {
      loaded_entries_[it->second].seen = false;
      loaded_index_.erase(it);
    }
    changed_ = true;
  }
  return words;
}

bool KeptWords::save() {
  if (!root_ || !changed_) return true;
  // Entries of files this run did not ask for stay (other benches of the workspace ask for other
  // files) unless they outnumber the ones it asked for: then the store sheds what was removed.
  std::size_t seen = fresh_.size();
  std::size_t unseen = 0;
  auto current = [&](const std::pair<const std::string_view, std::size_t>& item) {
    return !fresh_.contains(std::string(item.first));
  };
  for (const auto& item : loaded_index_) {
    if (!current(item)) continue;
    (loaded_entries_[item.second].seen ? seen : unseen) += 1;
  }
  const bool keep_unseen = unseen <= seen;

  std::string out(kMagic);
  put_string(out, scanner_.value_or(""));
  const std::size_t count_at = out.size();
  std::uint64_t count = 0;
  put_number(out, 0);  // the count, filled in below
  for (const auto& item : loaded_index_) {
    const Loaded& entry = loaded_entries_[item.second];
    if (!current(item) || (!entry.seen && !keep_unseen)) continue;
    ++count;
    out.append(loaded_, entry.begin, entry.end - entry.begin);
  }
  for (const auto& [path, entry] : fresh_) {
    ++count;
    put_string(out, path);
    const FileIdentity& id = entry.identity;
    for (std::uint64_t field :
         {id.device, id.inode, id.size, static_cast<std::uint64_t>(id.mtime_sec),
          static_cast<std::uint64_t>(id.mtime_nsec), static_cast<std::uint64_t>(id.ctime_sec),
          static_cast<std::uint64_t>(id.ctime_nsec)}) {
      put_number(out, field);
    }
    put_number(out, entry.words.size());
    for (const std::string& word : entry.words) put_string(out, word);
  }
  std::string counted;
  put_number(counted, count);
  out.replace(count_at, 8, counted);
  const auto digest = digest_of(out);
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());

  auto root_fd = platform::fs::open_root(root_->string());
  if (!root_fd) return false;
  auto dir = platform::fs::make_dirs_beneath(root_fd->get(), dir_);
  if (!dir) return false;
  auto file = platform::fs::NewFile::create(dir->get(), 0644);
  if (!file) return false;
  if (!platform::fs::write_all(file->fd(), std::as_bytes(std::span(out)))) return false;
  if (!file->place(name_, platform::fs::NewFile::Replace::Yes)) return false;
  changed_ = false;
  return true;
}

}  // namespace trov_core
