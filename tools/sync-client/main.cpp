// File: tools/sync-client/main.cpp
// sync-client: makes an agent's tree equal to a local directory (scan, plan, parallel uploads,
// commit) and prints what it did. Test and benchmark tooling.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "tools/sync-client/client.hpp"

// Turns the command line into one Client and one call to synchronize, then prints the returned
// report. Clearing, when asked for, comes first, so the plan is made against the emptied tree. A
// failure in either step prints one line to stderr and exits with 1, and a failed clear prevents
// the synchronization.
int main(int argc, char** argv) {
  CLI::App app{"Synchronize a local directory to a trov agent (test and benchmark tool)."};
  std::string url;
  std::string environment;
  std::string directory;
  // Stays at 8 unless the option is given; the help text shows this default.
  unsigned connections = 8;
  bool clear = false;
  bool quiet = false;
  app.add_option("--url", url, "the agent's address, e.g. http://127.0.0.1:2729")->required();
  app.add_option("--environment", environment, "the environment the agent serves")->required();
  app.add_option("--connections", connections, "parallel uploads")->capture_default_str();
  app.add_flag("--clear", clear, "clear the agent's tree and store first");
  app.add_flag("--quiet", quiet, "print nothing on success");
  app.add_option("directory", directory, "the local tree")->required();
  // On bad arguments or a help request this macro prints the message and returns from main, so
  // nothing below runs.
  CLI11_PARSE(app, argc, argv);

  sync_client::Client client(url, environment);
  if (clear) {
    if (auto cleared = client.clear(); !cleared) {
      std::fprintf(stderr, "sync-client: %s\n", cleared.error().message().c_str());
      return 1;
    }
  }
  auto report = sync_client::synchronize(client, directory, connections);
  if (!report) {
    std::fprintf(stderr, "sync-client: %s\n", report.error().message().c_str());
    return 1;
  }
  // Quiet silences only the report; errors have already been printed by this point.
  if (quiet) return 0;
  std::fputs(
      fmt::format(
          "files {} missing {} sent {} bytes; created {} updated {} deleted {} unchanged {}\n"
          "scan {:.3f}s plan {:.3f}s upload {:.3f}s commit {:.3f}s\n",
          report->files, report->missing, report->bytes_sent, report->result.created,
          report->result.updated, report->result.deleted, report->result.unchanged,
          report->scan_seconds, report->plan_seconds, report->upload_seconds,
          report->commit_seconds)
          .c_str(),
      stdout);
  return 0;
}
