// File: trov-corla/internal/test_support.hpp
// Helpers of the compiler's back-end tests: the scoped temporary directory, file reading, and
// running a script in the real tclsh.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/testing/temp_dir.hpp"

namespace trov_corla::test {

/// The tests' one temporary directory.
using platform::testing::TempDir;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// What a tclsh run printed and how it ended.
struct TclRun {
  std::string out;  // standard output and standard error, interleaved
  int status = -1;
};

/// Runs `script` in the real tclsh.
inline TclRun run_tclsh(std::string_view script) {
  TempDir dir;
  const auto file = dir.write("script.tcl", script);
  const std::string command = "tclsh '" + file.string() + "' 2>&1";
  TclRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  const int raw = ::pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

/// A Tcl stand-in for the shim's keyword-argument parser `::trov::kwargs`, which the agent's Tcl
/// shim provides at run time. It follows the same rules (defaults, `-name value` pairs, bare flags,
/// the two error texts) so that preludes and lowered procedures can run in a plain tclsh.
inline constexpr std::string_view kKwargsStandIn = R"TCL(
namespace eval ::trov {}
proc ::trov::kwargs {argv sig} {
  set names {}
  foreach {name default} $sig {
    upvar 1 $name var __trov_kw_${name}_set flag
    set var $default
    set flag 0
    lappend names $name
  }
  set i 0
  while {$i < [llength $argv]} {
    set flag [lindex $argv $i]
    if {[string index $flag 0] ne "-"} { error "kwargs: expected -flag, got '$flag'" }
    set name [string range $flag 1 end]
    if {$name ni $names} { error "kwargs: unknown flag '$flag'; allowed: [join $names {, }]" }
    upvar 1 $name var __trov_kw_${name}_set isset
    set isset 1
    set next [lindex $argv [expr {$i + 1}]]
    if {$i + 1 >= [llength $argv] ||
        ([string index $next 0] eq "-" && [string range $next 1 end] in $names)} {
      set var 1
      incr i
    } else {
      set var $next
      incr i 2
    }
  }
}
)TCL";

}  // namespace trov_corla::test
