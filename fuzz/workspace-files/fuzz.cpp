// Fuzzes the readers of the workspace's TOML files (trov.toml, trov.lock, cindal.toml, a bench
// Cargo.toml). The first byte picks the reader, the rest is the file. A lock that reads must
// write and read back to the same value, and write the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "trov-lib/bench_config.hpp"
#include "trov-lib/lock.hpp"
#include "trov-lib/workspace.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto config = trov_lib::parse_workspace_config(text);
      if (config) {
        (void)config->workspace.select_variant(std::nullopt);
        (void)config->workspace.select_target_part("a");
      }
      break;
    }
    case 1: {
      auto lock = trov_lib::parse_lock_file(text);
      if (!lock) break;
      auto written = trov_lib::render_lock_file(*lock);
      if (!written) break;
      auto back = trov_lib::parse_lock_file(*written);
      if (!back || !(*back == *lock)) std::abort();
      auto again = trov_lib::render_lock_file(*back);
      if (!again || *again != *written) std::abort();
      break;
    }
    case 2:
      (void)trov_lib::parse_cindal_config(text);
      break;
    case 3:
      (void)trov_lib::parse_cargo_toml(text);
      break;
  }
  return 0;
}
