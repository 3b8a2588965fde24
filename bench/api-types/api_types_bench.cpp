// Reading and writing a large TreeManifest (the body of a plan or commit for a big tree) against
// nlohmann's own DOM parse and dump of the same text, the peer measured in the same run. The strict
// reader streams through SAX, so it should cost about what a plain parse costs.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "api-types/records.hpp"

namespace v1 = trov_api_types_versions::v1;

namespace {

std::string manifest_text(std::size_t entries) {
  v1::TreeManifest manifest;
  for (std::size_t i = 0; i < entries; ++i) {
    std::string digest(64, '0');
    std::string n = std::to_string(i);
    digest.replace(64 - n.size(), n.size(), n);
    manifest.entries.push_back({"src/module_" + std::to_string(i % 97) + "/file_" + n + ".vhdl",
                                v1::Digest(digest), i % 7 == 0});
  }
  return v1::to_json_text(manifest);
}

constexpr std::size_t kEntries = 100000;

void BM_StrictReadManifest(benchmark::State& state) {
  const std::string text = manifest_text(kEntries);
  for (auto _ : state) {
    auto read = v1::read_body<v1::TreeManifest>(std::nullopt, text);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// As the agent reads a plan or commit body: 5,000 entries arriving in pieces of 16 KiB.
void BM_StrictReadManifestInPieces(benchmark::State& state) {
  const std::string text = manifest_text(5000);
  constexpr std::size_t kPiece = 16 * 1024;
  for (auto _ : state) {
    auto reader = *v1::BodyReader<v1::TreeManifest>::start(std::nullopt);
    for (std::size_t at = 0; at < text.size(); at += kPiece)
      reader.feed(std::string_view(text).substr(at, kPiece));
    auto read = reader.finish();
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_PeerNlohmannParse(benchmark::State& state) {
  const std::string text = manifest_text(kEntries);
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteManifest(benchmark::State& state) {
  auto manifest = *v1::read_body<v1::TreeManifest>(std::nullopt, manifest_text(kEntries));
  for (auto _ : state) benchmark::DoNotOptimize(v1::to_json_text(manifest));
}

void BM_PeerNlohmannDump(benchmark::State& state) {
  auto parsed = nlohmann::json::parse(manifest_text(kEntries));
  for (auto _ : state) benchmark::DoNotOptimize(parsed.dump());
}

BENCHMARK(BM_StrictReadManifest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictReadManifestInPieces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerNlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteManifest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerNlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
