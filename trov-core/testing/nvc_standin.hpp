// File: trov-core/testing/nvc_standin.hpp
// Test helpers for code that runs nvc: a fixture that puts an nvc stand-in first on PATH with a
// call log and a reply script, the reader of that log, and a loop to run one coroutine on.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/test_tree.hpp"

namespace trov_core::testing {

namespace asio = boost::asio;
using platform::fs::testing::read_file;
using platform::fs::testing::TempDir;
using platform::fs::testing::write_file;

// One logged call: its arguments and its environment entries.
struct Call {
  std::vector<std::string> argv;
  std::vector<std::string> env;

  /// "-a", "-e" or "-r".
  std::string command() const {
    for (const std::string& a : argv) {
      if (a == "-a" || a == "-e" || a == "-r") return a;
    }
    return "";
  }
  /// The library of the --work= option.
  std::string library() const {
    for (const std::string& a : argv) {
      if (a.starts_with("--work=")) return a.substr(a.rfind('/') + 1);
    }
    return "";
  }
  /// The value of the environment variable `name`, if set.
  std::optional<std::string> env_value(const std::string& name) const {
    for (const std::string& e : env) {
      if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
    }
    return std::nullopt;
  }
  /// Every entry of the environment that sets `name`.
  std::vector<std::string> env_named(const std::string& name) const {
    std::vector<std::string> out;
    for (const std::string& entry : env) {
      if (entry.starts_with(name + "=")) out.push_back(entry);
    }
    return out;
  }
};

inline std::vector<Call> read_calls(const std::string& log) {
  std::string text = read_file(log);
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      fields.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  std::vector<Call> calls;
  for (std::size_t i = 0; i < fields.size();) {
    Call call;
    std::size_t argc = std::stoul(fields[i++].substr(5));
    for (std::size_t k = 0; k < argc; ++k) call.argv.push_back(fields[i++]);
    while (!fields[i].empty()) call.env.push_back(fields[i++]);
    ++i;
    calls.push_back(std::move(call));
  }
  return calls;
}

// The bytes the stand-in writes for "stdout-bytes N": "ab\377\n" repeated, cut at N.
inline std::string pattern_bytes(std::size_t n) {
  std::string out;
  while (out.size() < n) out += "ab\377\n";
  out.resize(n);
  return out;
}

/// Puts a stand-in for nvc first on PATH: the recording one (runs nothing, replies as `script`
/// says) unless `standin()` answers "." for the one in tests/standins itself, which runs GHDL.
class NvcRunner : public ::testing::Test {
 protected:
  virtual std::string standin() const { return "nvc-recording"; }

  void SetUp() override {
    const char* standins = std::getenv("TROV_STANDINS");
    ASSERT_NE(standins, nullptr) << "TROV_STANDINS names tests/standins";
    saved_path_ = std::getenv("PATH");
    ::setenv("PATH", (std::string(standins) + "/" + standin() + ":" + saved_path_).c_str(), 1);
    ::setenv("NVC_STANDIN_LOG", (dir_ / "log").c_str(), 1);
    ::setenv("NVC_STANDIN_SCRIPT", (dir_ / "script").c_str(), 1);
    write_file(dir_ / "script", "");
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("NVC_STANDIN_LOG");
    ::unsetenv("NVC_STANDIN_SCRIPT");
    ::unsetenv("GPI_USERS");
  }
  void script(const std::string& text) { write_file(dir_ / "script", text); }
  std::vector<Call> calls() const { return read_calls(dir_ / "log"); }

  TempDir dir_;
  std::string saved_path_;
};

}  // namespace trov_core::testing
