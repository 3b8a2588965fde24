// Fuzzes committing manifests to a tree in a temporary directory. Each line of the input is one
// entry: its first byte picks one of four contents and the executable bit, the rest is the path; a
// line starting with '@' instead places a symbolic link to a directory outside the root at that
// path before the commit. After the commit either the tree's regular files are exactly the
// manifest's, each with its content and executable bit, or the commit failed; either way nothing
// outside the root changed.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/records.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tree-sync/digest.hpp"
#include "tree-sync/store.hpp"
#include "tree-sync/tree.hpp"

namespace fs = std::filesystem;
namespace v1 = trov_api_types_versions::v1;
using namespace std::literals;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

const std::string_view kContents[] = {"", "library ieee;\n", "x\0y"sv, "set_property -dict\n"};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

/// Everything below `dir` (not following links), with each regular file's content.
std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const auto rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = read_file(it->path());
    } else {
      out[rel] = "<dir>";
    }
  }
  return out;
}

struct Fixture {
  platform::testing::TempDir base;
  fs::path root = base / "root";
  fs::path outside = base / "outside";
  trov_sync::store::Store store{(base / "store").string()};
  std::map<std::string, std::string> outside_before;

  Fixture() {
    base.write("outside/sentinel", "unchanged");
    fs::create_directories(outside / "inner");
    for (std::string_view content : kContents)
      require(store.put(trov_sync::digest_bytes(content), content).has_value());
    outside_before = listing(outside);
  }
};

/// Whether every directory above `path` below `root` is missing or a real directory (the fixture
/// must not itself write through a link it placed earlier).
bool no_link_above(const fs::path& root, const std::string& path) {
  fs::path at = root;
  for (const auto& part : fs::path(path).parent_path()) {
    at /= part;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(at, ec))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  std::error_code ec;
  fs::remove_all(fixture.root, ec);
  fs::create_directories(fixture.root);

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  v1::TreeManifest manifest;
  std::size_t from = 0;
  while (from < input.size()) {
    std::size_t end = input.find('\n', from);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(from, end - from);
    from = end + 1;
    if (line.empty()) continue;
    const auto pick = static_cast<unsigned char>(line[0]);
    std::string path(line.substr(1));
    if (line[0] == '@') {
      // Only well inside the root: the link itself is the hostile part.
      if (trov_sync::tree::is_safe_path(path) && path.size() < 200 &&
          no_link_above(fixture.root, path)) {
        fs::create_directories((fixture.root / path).parent_path(), ec);
        fs::create_directory_symlink(fixture.outside, fixture.root / path, ec);
      }
      continue;
    }
    manifest.entries.push_back(
        {std::move(path), trov_sync::digest_bytes(kContents[pick % 4]), (pick & 4) != 0});
  }

  const auto wanted = manifest;
  auto committed =
      trov_sync::tree::apply(fixture.root.string(), fixture.store, std::move(manifest));
  if (committed) {
    // The last entry for a path is the one that counts.
    std::map<std::string, const v1::FileEntry*> last;
    for (const auto& entry : wanted.entries) last[entry.path] = &entry;
    std::size_t files = 0;
    for (const auto& [path, content] : listing(fixture.root)) {
      if (content == "<dir>" || content.starts_with("-> ")) continue;
      ++files;
      auto it = last.find(path);
      require(it != last.end());
      require(trov_sync::digest_bytes(content) == it->second->digest);
      struct stat st{};
      require(::lstat((fixture.root / path).c_str(), &st) == 0);
      require(((st.st_mode & S_IXUSR) != 0) == it->second->executable);
    }
    require(files == last.size());
  }
  require(listing(fixture.outside) == fixture.outside_before);
  return 0;
}
