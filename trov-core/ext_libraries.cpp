// File: trov-core/ext_libraries.cpp
// Orders the external libraries by the library clauses of their files (breadth first, falling
// back to the listing order on a cycle) and analyses each one, its files in dependency order, with
// nvc.
#include "trov-core/ext_libraries.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/async/blocking.hpp"
#include "platform/text/unicode.hpp"
#include "trov-core/names.hpp"
#include "trov-core/nvc_helpers.hpp"
#include "trov-core/ordering.hpp"

namespace trov_core {
namespace {

namespace fs = std::filesystem;
using Home = std::function<std::optional<fs::path>()>;

constexpr std::string_view kDesignLibrary = "defaultlib";

bool starts_with_home(const fs::path& path) { return !path.empty() && *path.begin() == "$HOME"; }

// `path` with a leading `$HOME` component replaced by `home`.
fs::path below_home(const fs::path& path, const fs::path& home) {
  fs::path out = home;
  for (auto it = std::next(path.begin()); it != path.end(); ++it) out /= *it;
  return out;
}

// The name of the nvc library a configured library is analysed into.
std::string nvc_name(std::string name) {
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// The libraries in analysis order: each after the libraries it names, breadth first; the listing
// itself when the names form a cycle.
std::vector<std::string> analysis_order(
    const std::vector<std::string>& libraries,
    const std::unordered_map<std::string, std::vector<std::string>>& references) {
  std::unordered_map<std::string, std::size_t> in_degree;
  std::unordered_map<std::string, std::vector<std::string>> dependents;
  for (const std::string& library : libraries) in_degree[library] = 0;
  for (const std::string& library : libraries) {
    for (const std::string& referenced : references.at(library)) {
      dependents[referenced].push_back(library);
      ++in_degree[library];
    }
  }
  std::deque<std::string> queue;
  for (const std::string& library : libraries) {
    if (in_degree[library] == 0) queue.push_back(library);
  }
  std::vector<std::string> order;
  while (!queue.empty()) {
    std::string next = std::move(queue.front());
    queue.pop_front();
    for (const std::string& dependent : dependents[next]) {
      if (--in_degree[dependent] == 0) queue.push_back(dependent);
    }
    order.push_back(std::move(next));
  }
  // A cycle leaves libraries out; nvc then reports what it cannot resolve.
  if (order.size() < libraries.size()) return libraries;
  return order;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

boost::asio::awaitable<std::expected<void, TrovError>> analyze_ext_libraries(
    const VhdlLsConfig& config, std::string build_dir, VhdlStandard standard,
    RecordProcessor& processor, FileCache& cache, FileWork file_work) {
  co_return co_await analyze_ext_libraries(config, std::move(build_dir), standard, processor, cache,
                                           Home(home_dir), file_work);
}

boost::asio::awaitable<std::expected<void, TrovError>> analyze_ext_libraries(
    const VhdlLsConfig& config, std::string build_dir, VhdlStandard standard,
    RecordProcessor& processor, FileCache& cache, Home home, FileWork file_work) {
  // The configuration's order is unspecified; sorting the names makes runs repeatable.
  std::vector<std::string> libraries;
  for (const auto& [name, library] : config.libraries) {
    if (name != kDesignLibrary) libraries.push_back(name);
  }
  std::sort(libraries.begin(), libraries.end());
  // VHDL names a library by its logical name, the nvc library's, in any letter case.
  std::unordered_map<std::string, std::string> by_logical_name;
  for (const std::string& library : libraries) {
    by_logical_name.emplace(name_key(nvc_name(library)), library);
  }

  // References: the libraries named in each file's library clauses, once per clause naming them.
  // Unreadable or non-UTF-8 files are passed over, and a `$HOME` path without a home directory is
  // tried as written.
  std::unordered_map<std::string, std::vector<std::string>> references;
  for (const std::string& library : libraries) {
    std::vector<std::string>& found = references[library];
    for (const fs::path& file : config.libraries.at(library).files) {
      fs::path path = file;
      if (starts_with_home(file)) {
        if (auto dir = home()) path = below_home(file, *dir);
      }
      auto units = cache.get_units(path);
      if (!units) continue;
      for (const std::string& named : units->get().libraries) {
        auto it = by_logical_name.find(named);
        if (it != by_logical_name.end() && it->second != library) found.push_back(it->second);
      }
    }
  }

  for (const std::string& library : analysis_order(libraries, references)) {
    auto entry = config.libraries.find(library);
    if (entry == config.libraries.end()) continue;
    const std::string nvc_library = nvc_name(library);
    std::vector<fs::path> files;
    for (const fs::path& file : entry->second.files) {
      if (!starts_with_home(file)) {
        files.push_back(file);
        continue;
      }
      auto dir = home();
      if (!dir) {
        co_return std::unexpected(TrovError::FileSystem{"Could not determine home directory"});
      }
      files.push_back(below_home(file, *dir));
    }
    // Parsing a library's files is long work: it goes to the blocking pool, never a loop that
    // serves others.
    auto order_files = [&] {
      return sort_files_by_dependencies(processor, files, cache, nvc_library);
    };
    std::expected<void, TrovError> sorted;
    if (file_work == FileWork::Inline) {
      sorted = order_files();
    } else {
      auto on_pool = co_await platform::async::run_blocking(order_files);
      sorted = std::move(on_pool);
    }
    if (!sorted) co_return std::unexpected(std::move(sorted).error());
    std::vector<std::string> texts;
    texts.reserve(files.size());
    for (const fs::path& file : files)
      texts.push_back(platform::text::to_utf8_lossy(file.native()));
    auto analysed = co_await nvc_helpers::run_nvc_analysis(
        standard, build_dir, nvc_library, std::move(texts), nvc_helpers::Capture::No);
    if (!analysed) co_return std::unexpected(std::move(analysed).error());
  }
  co_return std::expected<void, TrovError>{};
}

}  // namespace trov_core
