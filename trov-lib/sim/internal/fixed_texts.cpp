// File: trov-lib/sim/internal/fixed_texts.cpp
// The package files that do not depend on the bench: the C++ wrapper of the circuit simulator's
// interface, the Rust module over it, and the ignore list.
#include "trov-lib/sim/bridge.hpp"

namespace trov_lib::sim::bridge {

// The texts below go into the package byte for byte: the formatter must leave them alone (it would
// re-indent a raw string whose delimiter names C++ as if it were code of this file).
// clang-format off
const std::string_view kXyceCInterface = R"cpp(// C wrapper around Xyce::Circuit::Simulator C++ methods.
// Provides the xyce_* C API declared in N_CIR_XyceCInterface.h.

#include <N_CIR_Xyce.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

using Sim = Xyce::Circuit::Simulator;

#define XYCE_C_API extern "C" __attribute__((visibility("default")))

XYCE_C_API void xyce_open(void **ptr) {
  *ptr = static_cast<void *>(new Sim());
}

XYCE_C_API void xyce_close(void **ptr) {
  if (ptr != nullptr && *ptr != nullptr) {
    delete static_cast<Sim *>(*ptr);
    *ptr = nullptr;
  }
}

XYCE_C_API int xyce_initialize(void **ptr, int narg, char **argv) {
  return static_cast<int>(static_cast<Sim *>(*ptr)->initialize(narg, argv));
}

XYCE_C_API int xyce_runSimulation(void **ptr) {
  return static_cast<int>(static_cast<Sim *>(*ptr)->runSimulation());
}

XYCE_C_API int xyce_simulateUntil(void **ptr, double requestedUntilTime,
                                  double *completedUntilTime) {
  return static_cast<int>(
      static_cast<Sim *>(*ptr)->simulateUntil(requestedUntilTime, *completedUntilTime));
}

XYCE_C_API double xyce_getTime(void **ptr) {
  return static_cast<Sim *>(*ptr)->getTime();
}

XYCE_C_API double xyce_getFinalTime(void **ptr) {
  return static_cast<Sim *>(*ptr)->getFinalTime();
}

XYCE_C_API int xyce_updateTimeVoltagePairs(void **ptr, char *DACname, int numPoints,
                                           double *timeArray, double *voltageArray) {
  auto *pairs = new std::vector<std::pair<double, double>>();
  for (int i = 0; i < numPoints; ++i) {
    pairs->push_back(std::make_pair(timeArray[i], voltageArray[i]));
  }
  std::map<std::string, std::vector<std::pair<double, double>> *> update;
  update[std::string(DACname)] = pairs;
  const int status = static_cast<int>(static_cast<Sim *>(*ptr)->updateTimeVoltagePairs(update));
  delete pairs;
  return status;
}

XYCE_C_API int xyce_checkResponseVar(void **ptr, char *variable_name) {
  return static_cast<int>(static_cast<Sim *>(*ptr)->checkResponseVar(std::string(variable_name)));
}

XYCE_C_API int xyce_obtainResponse(void **ptr, char *variable_name, double *value) {
  return static_cast<int>(
      static_cast<Sim *>(*ptr)->obtainResponse(std::string(variable_name), *value));
}

XYCE_C_API double xyce_getCircuitValue(void **ptr, char *paramName) {
  double value = 0.0;
  static_cast<Sim *>(*ptr)->getCircuitValue(std::string(paramName), value);
  return value;
}

XYCE_C_API void xyce_set_working_directory(void **ptr, const char *dirName) {
  (void)ptr;
  if (dirName != nullptr && std::strlen(dirName) > 0) {
    (void)chdir(dirName);
  }
}
)cpp";

// The Rust side of the wrapper above. Linking matches extern "C" functions by name alone, so a
// changed parameter in one text has to be changed by hand in the other. `Xyce` owns the handle:
// once `new` has wrapped it, an early error return drops it and `xyce_close` runs. The working
// directory is set before `xyce_initialize`, so that relative paths the simulator opens start from
// the netlist's directory. `owned` has to outlive that call, because `argv` holds bare pointers
// into its strings. A status of 0 from initialising, simulating, updating or obtaining a response
// becomes an `Err`.
const std::string_view kXyceRs =
    R"rs(//! Safe wrapper over the xyce_* C interface compiled from xyce_cinterface.cpp.

use std::ffi::CString;
use std::os::raw::{c_char, c_double, c_int, c_void};
use std::path::Path;

// FFI declarations matching N_CIR_XyceCInterface.h
extern "C" {
    fn xyce_open(ptr: *mut *mut c_void);
    fn xyce_close(ptr: *mut *mut c_void);
    fn xyce_initialize(ptr: *mut *mut c_void, narg: c_int, argv: *mut *mut c_char) -> c_int;
    fn xyce_simulateUntil(
        ptr: *mut *mut c_void,
        requested_until_time: c_double,
        completed_until_time: *mut c_double,
    ) -> c_int;
    fn xyce_updateTimeVoltagePairs(
        ptr: *mut *mut c_void,
        dac_name: *mut c_char,
        num_points: c_int,
        time_array: *mut c_double,
        voltage_array: *mut c_double,
    ) -> c_int;
    fn xyce_checkResponseVar(ptr: *mut *mut c_void, variable_name: *mut c_char) -> c_int;
    fn xyce_obtainResponse(
        ptr: *mut *mut c_void,
        variable_name: *mut c_char,
        value: *mut c_double,
    ) -> c_int;
    fn xyce_getCircuitValue(ptr: *mut *mut c_void, param_name: *mut c_char) -> c_double;
    fn xyce_set_working_directory(ptr: *mut *mut c_void, dir_name: *const c_char);
}

/// One circuit simulator instance.
pub struct Xyce {
    handle: *mut c_void,
}

// The simulator is not thread-safe; it is only used from a single-threaded executor.
unsafe impl Send for Xyce {}

fn c_text(text: &str) -> CString {
    CString::new(text.replace('\0', "")).unwrap_or_default()
}

impl Xyce {
    /// Opens a simulator and initialises it with the netlist at `netlist`.
    pub fn new(netlist: &Path) -> Result<Xyce, String> {
        let mut handle: *mut c_void = std::ptr::null_mut();
        unsafe { xyce_open(&mut handle) };
        if handle.is_null() {
            return Err("xyce_open returned null".to_string());
        }
        let mut xyce = Xyce { handle };
        if let Some(parent) = netlist.parent() {
            let dir = c_text(&parent.to_string_lossy());
            unsafe { xyce_set_working_directory(&mut xyce.handle, dir.as_ptr()) };
        }
        let path = netlist.to_str().ok_or("invalid netlist path")?;
        let mut args = vec!["Xyce".to_string()];
        if let (Some(dir), Some(name)) = (lumetra::output_dir(), netlist.file_name()) {
            args.push("-o".to_string());
            args.push(dir.join(name).to_string_lossy().into_owned());
        }
        args.push(path.to_string());
        let owned: Vec<CString> = args.iter().map(|a| c_text(a)).collect();
        let mut argv: Vec<*mut c_char> = owned.iter().map(|a| a.as_ptr() as *mut c_char).collect();
        let status =
            unsafe { xyce_initialize(&mut xyce.handle, argv.len() as c_int, argv.as_mut_ptr()) };
        if status == 0 {
            return Err("xyce_initialize failed (ERROR)".to_string());
        }
        Ok(xyce)
    }

    /// Simulates up to `until_time` seconds: whether the time was reached, and the time reached.
    pub fn simulate_until(&mut self, until_time: f64) -> Result<(bool, f64), String> {
        let mut reached: c_double = 0.0;
        let status = unsafe { xyce_simulateUntil(&mut self.handle, until_time, &mut reached) };
        if status == 0 {
            return Err(format!("xyce_simulateUntil failed at t={until_time}"));
        }
        Ok((reached >= until_time, reached))
    }

    /// Replaces the (time, voltage) points of the DAC `dac_name`.
    pub fn update_dac(
        &mut self,
        dac_name: &str,
        times: &[f64],
        voltages: &[f64],
    ) -> Result<(), String> {
        let name = c_text(dac_name);
        let mut times = times.to_vec();
        let mut voltages = voltages.to_vec();
        let status = unsafe {
            xyce_updateTimeVoltagePairs(
                &mut self.handle,
                name.as_ptr() as *mut c_char,
                times.len() as c_int,
                times.as_mut_ptr(),
                voltages.as_mut_ptr(),
            )
        };
        if status == 0 {
            return Err(format!("xyce_updateTimeVoltagePairs failed for {dac_name}"));
        }
        Ok(())
    }

    /// The value of the response variable (a `.MEASURE` result) `var_name`.
    pub fn get_response(&mut self, var_name: &str) -> Result<f64, String> {
        let name = c_text(var_name);
        let mut value: c_double = 0.0;
        let status = unsafe {
            xyce_obtainResponse(&mut self.handle, name.as_ptr() as *mut c_char, &mut value)
        };
        if status == 0 {
            return Err(format!("xyce_obtainResponse failed for {var_name}"));
        }
        Ok(value)
    }

    /// The present value of a circuit quantity such as "V(OUT_P)".
    pub fn get_circuit_value(&mut self, name: &str) -> f64 {
        let name = c_text(name);
        unsafe { xyce_getCircuitValue(&mut self.handle, name.as_ptr() as *mut c_char) }
    }

    /// Whether `name` is a response variable of the circuit.
    pub fn check_response_var(&mut self, name: &str) -> bool {
        let name = c_text(name);
        unsafe { xyce_checkResponseVar(&mut self.handle, name.as_ptr() as *mut c_char) == 1 }
    }
}

impl Drop for Xyce {
    fn drop(&mut self) {
        unsafe { xyce_close(&mut self.handle) };
    }
}
)rs";

const std::string_view kGitignore =
    "# Auto-generated by `trov test --scaffold` \u2014 safe to regenerate.\n"
    "# These files are derived from cindal.toml and [tools] config.\n"
    "Cargo.toml\n"
    "build.rs\n"
    "xyce_cinterface.cpp\n"
    "src/xyce.rs\n"
    "src/generated.rs\n"
    "\n"
    "# Build artifacts\n"
    "/target/\n"
    "/output/\n"
    "*.prn\n";

// clang-format on

}  // namespace trov_lib::sim::bridge
