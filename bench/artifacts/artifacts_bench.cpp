// File: bench/artifacts/artifacts_bench.cpp
// Times the artifact work the agent does, without the HTTP server around it:
//   artifacts_bench upload <root> <endpoint>   one pass that uploads every artifact (after a pass
//                                              that only stamps them)
//   artifacts_bench nochange <root> <endpoint> passes over uploaded, unchanged artifacts: hashing
//                                              every file, then with the digest cache
//   artifacts_bench generated <root>           one listing of the generated IP files
// Each prints "<what> <seconds>" lines for run.sh to compare with the peer tools.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/log/logger.hpp"
#include "trov-agent/artifacts/loop.hpp"
#include "trov-agent/generated/generated.hpp"

namespace {

namespace artifacts = trov_agent::artifacts;

/// Discards the records: the figure is the work, not the log.
class NullSink : public platform::log::Sink {
 public:
  void write(std::string_view) override {}
};

template <class Fn>
double seconds(Fn&& fn) {
  const auto began = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

trov_api_types_versions::v1::S3Credentials target(const std::string& endpoint) {
  return {endpoint, 0, "garage", "bench", "GKbench", "secret"};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: artifacts_bench upload|nochange <root> <endpoint> | generated <root>\n",
               stderr);
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path root = argv[2];
  auto drain =
      std::make_shared<platform::log::Drain>(std::make_unique<NullSink>(), platform::log::Format{});
  const platform::log::Logger log(drain);

  if (mode == "generated") {
    std::size_t files = 0;
    const double took = seconds([&] {
      trov_agent::generated::prepare(root);
      files = trov_agent::generated::manifest(root).size();
    });
    fmt::print("generated {:.3f} files={}\n", took, files);
    return 0;
  }
  if (argc < 4) return 2;
  const auto where = target(argv[3]);
  artifacts::LoopState state;
  artifacts::Uploader uploader;
  artifacts::run_pass(state, root, where, uploader, log);  // stamps only
  const double upload = seconds([&] { artifacts::run_pass(state, root, where, uploader, log); });
  if (mode == "upload") {
    fmt::print("upload {:.3f} uploaded={}\n", upload, state.uploaded.size());
    return state.uploaded.empty() ? 1 : 0;
  }
  state.digests.clear();
  const double hashed = seconds([&] { artifacts::run_pass(state, root, where, uploader, log); });
  const double cached = seconds([&] { artifacts::run_pass(state, root, where, uploader, log); });
  fmt::print("nochange {:.3f}\nnochange-cached {:.3f}\n", hashed, cached);
  return 0;
}
