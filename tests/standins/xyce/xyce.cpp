// STAND-IN for the Xyce circuit simulator library (libxyce.a), for the tests of the mixed-signal
// bridge package. It does real work on a tiny model, never echoing what a test expects:
//
//   - initialize(argc, argv) reads "-o BASE" and the netlist (the last argument). It fails on an
//     unreadable netlist. The netlist's `YDAC` devices are the DACs ("YDAC <name> ..." gives the
//     DAC "YDAC!<NAME>"), its ".PRINT TRAN" line the output columns. The table goes to
//     "BASE.prn" (BASE defaults to the netlist path) and starts with "Index TIME <columns>".
//   - updateTimeVoltagePairs sets each named DAC to the last voltage of its list; an unknown DAC
//     fails.
//   - simulateUntil(t) reaches t exactly and appends one row: the index, t, and each column.
//   - The model: with L_j the level of the j-th DAC in netlist order, column k is
//         (k even ? 1 : -0.5) * sum_j (j + 1) * L_j
//     and getCircuitValue gives the same for a column name (letter case ignored), else fails.
//   - Destroying the simulator writes "End of Xyce(TM) Simulation" to the table.
//   - Every call is appended as a line to the file named by TROV_STANDIN_XYCE_LOG, and
//     TROV_STANDIN_XYCE_FAIL=<member> makes that member fail.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "N_CIR_Xyce.h"

namespace Xyce {
namespace Circuit {

struct Simulator::State {
  std::vector<std::string> dacs;
  std::vector<double> levels;
  std::vector<std::string> columns;
  std::FILE* table = nullptr;
  long rows = 0;
  double time = 0;
};

namespace {

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

void log_call(const std::string& line) {
  const char* path = std::getenv("TROV_STANDIN_XYCE_LOG");
  if (path == nullptr || *path == '\0') return;
  std::ofstream(path, std::ios::app) << line << "\n";
}

bool told_to_fail(const char* member) {
  const char* which = std::getenv("TROV_STANDIN_XYCE_FAIL");
  return which != nullptr && std::string(which) == member;
}

}  // namespace

Simulator::Simulator() : state_(new State) {}

Simulator::~Simulator() {
  log_call("close");
  if (state_->table != nullptr) {
    std::fputs("End of Xyce(TM) Simulation\n", state_->table);
    std::fclose(state_->table);
  }
}

Simulator::RunStatus Simulator::initialize(int argc, char** argv) {
  std::string line = "initialize";
  for (int i = 0; i < argc; ++i) line += std::string(" ") + argv[i];
  log_call(line);
  if (told_to_fail("initialize") || argc < 2) return ERROR;
  std::string base;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "-o") base = argv[i + 1];
  const std::string netlist = argv[argc - 1];
  std::ifstream in(netlist);
  if (!in) return ERROR;
  for (std::string text; std::getline(in, text);) {
    std::istringstream words(text);
    std::string first;
    words >> first;
    if (upper(first) == "YDAC") {
      std::string name;
      words >> name;
      state_->dacs.push_back("YDAC!" + upper(name));
      state_->levels.push_back(0);
    } else if (upper(first) == ".PRINT") {
      std::string kind, column;
      words >> kind;
      while (words >> column) state_->columns.push_back(upper(column));
    }
  }
  if (base.empty()) base = netlist;
  state_->table = std::fopen((base + ".prn").c_str(), "w");
  if (state_->table == nullptr) return ERROR;
  std::fputs("Index TIME", state_->table);
  for (const auto& c : state_->columns) std::fprintf(state_->table, " %s", c.c_str());
  std::fputs("\n", state_->table);
  return SUCCESS;
}

Simulator::RunStatus Simulator::runSimulation() {
  log_call("runSimulation");
  return told_to_fail("runSimulation") ? ERROR : SUCCESS;
}

bool Simulator::simulateUntil(double requestedUntilTime, double& completedUntilTime) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", requestedUntilTime);
  log_call(std::string("simulateUntil ") + text);
  if (told_to_fail("simulateUntil") || state_->table == nullptr) return false;
  state_->time = requestedUntilTime;
  completedUntilTime = requestedUntilTime;
  std::fprintf(state_->table, "%ld %.17g", state_->rows++, requestedUntilTime);
  for (const auto& c : state_->columns) {
    double v = 0;
    getCircuitValue(c, v);
    std::fprintf(state_->table, " %.17g", v);
  }
  std::fputs("\n", state_->table);
  return true;
}

double Simulator::getTime() { return state_->time; }

double Simulator::getFinalTime() { return state_->time; }

bool Simulator::updateTimeVoltagePairs(
    const std::map<std::string, std::vector<std::pair<double, double> >*>& timeVoltageUpdateMap) {
  for (const auto& [name, points] : timeVoltageUpdateMap) {
    std::string line = "updateTimeVoltagePairs " + name;
    for (const auto& [t, v] : *points) {
      char text[80];
      std::snprintf(text, sizeof text, " %.17g:%.17g", t, v);
      line += text;
    }
    log_call(line);
    if (told_to_fail("updateTimeVoltagePairs")) return false;
    const auto at = std::find(state_->dacs.begin(), state_->dacs.end(), upper(name));
    if (at == state_->dacs.end()) return false;
    if (!points->empty()) state_->levels[at - state_->dacs.begin()] = points->back().second;
  }
  return true;
}

bool Simulator::checkResponseVar(const std::string& variable_name) {
  log_call("checkResponseVar " + variable_name);
  return false;
}

bool Simulator::obtainResponse(const std::string& variable_name, double& result) {
  log_call("obtainResponse " + variable_name);
  result = 0;
  return false;
}

bool Simulator::getCircuitValue(std::string paramName, double& value) {
  if (told_to_fail("getCircuitValue")) return false;
  const auto at = std::find(state_->columns.begin(), state_->columns.end(), upper(paramName));
  if (at == state_->columns.end()) return false;
  double sum = 0;
  for (std::size_t j = 0; j < state_->levels.size(); ++j)
    sum += static_cast<double>(j + 1) * state_->levels[j];
  value = ((at - state_->columns.begin()) % 2 == 0 ? 1.0 : -0.5) * sum;
  return true;
}

}  // namespace Circuit
}  // namespace Xyce
