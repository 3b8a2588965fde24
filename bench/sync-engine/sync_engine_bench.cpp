// File: bench/sync-engine/sync_engine_bench.cpp
// Drives the synchronization engine the way a client and the agent do together, minus the network:
//   sync_engine_bench generate DIR [FILES] [MEGABYTES]   a nested tree with some executables
//   sync_engine_bench sync CLIENT ROOT STORE             scan the client, plan, store what is
//                                                        missing, commit
// `sync` prints the phases' times and the commit's counts on standard error.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "tree-sync/digest.hpp"
#include "tree-sync/scan.hpp"
#include "tree-sync/store.hpp"
#include "tree-sync/tree.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int generate(const std::string& dir, std::size_t files, std::size_t megabytes) {
  std::mt19937_64 rng(2729);
  const std::size_t total = megabytes << 20;
  std::string buffer;
  for (std::size_t i = 0; i < files; ++i) {
    // Sizes vary widely around the mean, as sources and generated files do.
    const std::size_t mean = total / files;
    const std::size_t size =
        (i % 50 == 0) ? mean * 12 : (rng() % (mean * 2 - mean / 2 + 1)) * 19 / 20;
    const std::string path = dir + "/d" + std::to_string(i % 17) + "/s" + std::to_string(i % 7) +
                             "/t" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".vhd";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    buffer.resize(size);
    for (std::size_t k = 0; k + 8 <= size; k += 8) {
      const std::uint64_t v = rng();
      std::memcpy(buffer.data() + k, &v, 8);
    }
    std::ofstream(path, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(size));
    ::chmod(path.c_str(), i % 13 == 0 ? 0755 : 0644);
  }
  return 0;
}

int sync(const std::string& client, const std::string& root, const std::string& store_dir) {
  const trov_sync::store::Store store(store_dir);
  auto t = Clock::now();
  auto scanned = trov_sync::scan::scan(client);
  if (!scanned) {
    std::fprintf(stderr, "%s\n", platform::report(scanned.error()).c_str());
    return 1;
  }
  const double scan_s = since(t);
  trov_api_types_versions::v1::TreeManifest manifest{std::move(*scanned)};

  t = Clock::now();
  auto lacking = trov_sync::tree::missing(root, store, manifest);
  if (!lacking) {
    std::fprintf(stderr, "%s\n", platform::report(lacking.error()).c_str());
    return 1;
  }
  const double plan_s = since(t);

  t = Clock::now();
  std::size_t uploaded = 0;
  std::map<trov_sync::Digest, const std::string*> path_of;
  for (const auto& e : manifest.entries) path_of.emplace(e.digest, &e.path);
  for (const auto& d : *lacking) {
    // The body of an upload: the whole file in memory, as the client sends it.
    const std::string path = client + "/" + *path_of.at(d);
    std::string body(std::filesystem::file_size(path), '\0');
    std::ifstream(path, std::ios::binary)
        .read(body.data(), static_cast<std::streamsize>(body.size()));
    if (auto r = store.put(d, body); !r) {
      std::fprintf(stderr, "%s\n", platform::report(r.error()).c_str());
      return 1;
    }
    ++uploaded;
  }
  const double upload_s = since(t);

  t = Clock::now();
  auto result = trov_sync::tree::apply(root, store, manifest);
  if (!result) {
    std::fprintf(stderr, "%s\n", platform::report(result.error()).c_str());
    return 1;
  }
  const double commit_s = since(t);
  std::fprintf(stderr,
               "engine phases: scan %.3f s, plan %.3f s, store %zu blobs %.3f s, commit %.3f s "
               "(created %llu, updated %llu, deleted %llu, unchanged %llu)\n",
               scan_s, plan_s, uploaded, upload_s, commit_s,
               static_cast<unsigned long long>(result->created),
               static_cast<unsigned long long>(result->updated),
               static_cast<unsigned long long>(result->deleted),
               static_cast<unsigned long long>(result->unchanged));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "generate" && argc >= 3) {
    return generate(argv[2], argc > 3 ? std::stoul(argv[3]) : 5000,
                    argc > 4 ? std::stoul(argv[4]) : 130);
  }
  if (cmd == "sync" && argc == 5) return sync(argv[2], argv[3], argv[4]);
  std::fprintf(stderr,
               "usage: %s generate DIR [FILES] [MEGABYTES]\n"
               "       %s sync CLIENT ROOT STORE\n",
               argv[0], argv[0]);
  return 2;
}
