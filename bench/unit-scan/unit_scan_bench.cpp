// The cost of reading what VHDL files declare and name: the unit scan (`trov_core::scan_units`:
// lexing, parsing and the walk over tokens and tree) over every file of a directory, beside
// lexing alone, the declaring words (the cheap first look) and lexing with parsing, each the
// best of several rounds over texts held in memory, in processor time.
//   unit_scan_bench DIR [ROUNDS]
// Prints one line per reading: its milliseconds for all files and its ratio to lexing alone, then
// the scan's ratio to lexing and parsing (which it does, and then walks tokens and tree), with
// its target.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/vhdl/lexer.hpp"
#include "platform/vhdl/parser.hpp"
#include "trov-core/declaring_words.hpp"
#include "trov-core/units.hpp"

namespace {

namespace vhdl = platform::vhdl;

// The scan may cost at most this many times lexing and parsing the same texts.
constexpr double kTarget = 1.5;

// One reading of every text: its name and the work, which returns a count so that the work is
// not optimised away.
struct Reading {
  const char* name;
  std::function<std::size_t()> once;
  double best_ms = 1e300;
};

// The processor time this thread has used: other work on a busy machine weighs on it far less
// than on the time that passes.
double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Runs the readings in turn, `rounds` times, keeping each one's best time: taking turns gives
// every reading the same state of the machine and of the allocator.
void time_in_turns(std::vector<Reading>& readings, int rounds) {
  std::size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    for (Reading& reading : readings) {
      const double start = thread_cpu_ms();
      sink += reading.once();
      reading.best_ms = std::min(reading.best_ms, thread_cpu_ms() - start);
    }
  }
  if (sink == 42) std::puts("");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: unit_scan_bench DIR [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[1])) {
    if (!entry.is_regular_file() || entry.path().extension() != ".vhd") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    bytes += texts.back().size();
  }
  std::printf("%zu files, %.1f MB\n", texts.size(), static_cast<double>(bytes) / 1e6);

  std::vector<Reading> readings;
  readings.push_back({"lexing", [&] {
                        std::size_t n = 0;
                        for (const std::string& text : texts) {
                          std::vector<vhdl::Diagnostic> diagnostics;
                          n += vhdl::tokenize(text, vhdl::Standard::Vhdl2008, diagnostics).size();
                        }
                        return n;
                      }});
  readings.push_back({"declaring words", [&] {
                        std::size_t n = 0;
                        for (const std::string& text : texts) {
                          std::vector<std::string> out;
                          trov_core::declaring_words_scanner().scan(text, out);
                          n += out.size();
                        }
                        return n;
                      }});
  readings.push_back(
      {"lexing and parsing", [&] {
         std::size_t n = 0;
         for (const std::string& text : texts) {
           std::vector<vhdl::Diagnostic> diagnostics;
           n += vhdl::parse_design_file(text, vhdl::Standard::Vhdl2008, diagnostics).units.size();
         }
         return n;
       }});
  readings.push_back({"unit scan", [&] {
                        std::size_t n = 0;
                        for (const std::string& text : texts) {
                          n += trov_core::scan_units(text).references.size();
                        }
                        return n;
                      }});
  time_in_turns(readings, rounds);
  for (const Reading& reading : readings) {
    std::printf("%-20s %9.1f ms  %5.2fx lexing\n", reading.name, reading.best_ms,
                reading.best_ms / readings.front().best_ms);
  }
  // The scan lexes and parses each file and walks both: what it costs beyond that is the walk.
  const double beyond = readings[3].best_ms / readings[2].best_ms;
  std::printf("unit scan / lexing and parsing: %.2fx (target <= %.1fx: %s)\n", beyond, kTarget,
              beyond <= kTarget ? "met" : "missed");
  return 0;
}
