// Fuzzes the readers of mixed-signal bench outputs and inputs: the circuit simulator's result
// table, the plot directives of a netlist, and numbers as Rust reads them. The first byte picks
// the reader, the rest is the text. A table's columns must each hold one value per row for every
// time the header names them; a number that reads must print in plain decimal and read back equal.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "trov-lib/sim/number.hpp"
#include "trov-lib/sim/plot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto table = trov_lib::sim::plot::parse_prn_text(text);
      if (!table) break;
      for (const auto& [name, values] : table->columns) {
        const auto times =
            static_cast<std::size_t>(std::count(table->names.begin(), table->names.end(), name));
        if (values.size() != table->time.size() * times) std::abort();
        if (auto same = trov_lib::sim::plot::eval_signal(*table, name); !same || *same != values)
          std::abort();
      }
      break;
    }
    case 1: {
      for (const auto& d : trov_lib::sim::plot::parse_plot_directives_text(text))
        for (const auto& s : d.signals)
          if (s.empty() || s.starts_with("ui=") || s.starts_with("label=")) std::abort();
      break;
    }
    case 2: {
      auto value = trov_lib::sim::read_f64(text);
      if (!value || std::isnan(*value)) break;
      if (trov_lib::sim::read_f64(trov_lib::sim::plain_decimal(*value)) != *value) std::abort();
      break;
    }
  }
  return 0;
}
