// STAND-IN for the Xyce circuit simulator's C++ interface (N_CIR_Xyce.h), used by the tests of the
// mixed-signal bridge package. It declares only the Simulator members the package's C wrapper
// calls; libxyce.a beside it implements them with a small linear model described in xyce.cpp.
#ifndef TROV_STANDIN_N_CIR_XYCE_H
#define TROV_STANDIN_N_CIR_XYCE_H

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Xyce {
namespace Circuit {

class Simulator {
 public:
  enum RunStatus { ERROR = 0, SUCCESS = 1, DONE = 2 };

  Simulator();
  ~Simulator();

  RunStatus initialize(int argc, char** argv);
  RunStatus runSimulation();
  bool simulateUntil(double requestedUntilTime, double& completedUntilTime);
  double getTime();
  double getFinalTime();
  bool updateTimeVoltagePairs(
      const std::map<std::string, std::vector<std::pair<double, double> >*>& timeVoltageUpdateMap);
  bool checkResponseVar(const std::string& variable_name);
  bool obtainResponse(const std::string& variable_name, double& result);
  bool getCircuitValue(std::string paramName, double& value);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Circuit
}  // namespace Xyce

#endif
