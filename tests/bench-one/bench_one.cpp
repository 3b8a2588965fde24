// File: tests/bench-one/bench_one.cpp
// The VHDL texts the bench-one tests write, and the check of a run against what it must show.
#include "bench_one.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <vector>

namespace trov_test::bench_one {
namespace {

// Writes the texts and workspaces the tests need and holds one bench run against an Expected.
// expect_run starts the bench through bench_one, which removes the old call log first, so the
// calls read afterwards belong to that run. It goes from status and output to the warnings, then
// to the files that analysed takes from the log, and last to further simulator runs for the
// configurations. Lines are compared whole, line end included, so the functions that build
// expected warnings must match the agent's wording exactly.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The lines of `err` that are warnings, in the order printed.
std::vector<std::string> warning_lines(const std::string& err) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < err.size();) {
    // Without a further newline, find gives npos and the minimum falls back to the last character,
    // so an unfinished last line is taken too. In "a\nb" the ends are 2 and 3. The newline stays
    // in the line, as in the expected ones.
    const std::size_t end = std::min(err.find('\n', at), err.size() - 1) + 1;
    std::string line = err.substr(at, end - at);
    if (line.starts_with("warning:")) lines.push_back(std::move(line));
    at = end;
  }
  return lines;
}

}  // namespace

std::string architecture(const std::string& name, const std::string& entity,
                         const std::string& says) {
  return "architecture " + name + " of " + entity + " is\nbegin\n  process\n  begin\n" +
         "    report \"" + says + "\";\n    wait;\n  end process;\nend architecture;\n";
}

std::string reporting_entity(const std::string& entity, const std::string& says,
                             const std::string& context) {
  return context + "entity " + entity + " is\nend entity;\n" + architecture("sim", entity, says);
}

std::string latin1(std::string text) {
  // In UTF-8 the letter takes two bytes, which become the single byte FC. The search ends because
  // that byte does not match again.
  for (std::size_t at; (at = text.find("ü")) != std::string::npos;) text.replace(at, 2, "\xfc");
  return text;
}

::testing::AssertionResult printed(const RunResult& run, const std::string& text) {
  const std::string output = run.out + run.err;
  const bool found = output.find(text) != std::string::npos;
  // The message is attached to success as well, so that EXPECT_FALSE can show where an unwanted
  // text was printed.
  return (found ? ::testing::AssertionSuccess() : ::testing::AssertionFailure())
         << '"' << text << "\" is " << (found ? "" : "not ") << "in the output:\n"
         << output;
}

std::string BenchOne::others_line(const std::string& what, const std::string& chosen,
                                  const std::vector<std::string>& files) const {
  // The count covers all of `files`, but at most three are named, in the order given: five files
  // give "5 other files", three paths and " and 2 more".
  std::string line = fmt::format(
      "warning: not analysing {} other files declaring {}, taken from "
      "{}/{}: ",
      files.size(), what, root(), chosen);
  for (std::size_t i = 0; i < files.size() && i < 3; ++i) {
    line += (i == 0 ? "" : ", ") + root() + "/" + files[i];
  }
  if (files.size() > 3) line += fmt::format(" and {} more", files.size() - 3);
  return line + "\n";
}

void BenchOne::clear_workspace() {
  // Empties the directory but keeps it, since ws_ still refers to it.
  for (const auto& entry : fs::directory_iterator(ws_.path())) fs::remove_all(entry.path());
  write("trov.toml", "[workspace]\nname = \"w\"\nversion = \"0\"\n");
}

void BenchOne::use_workspace(const std::string& name) {
  clear_workspace();
  // Overwriting is needed because clear_workspace has just written a trov.toml, which the copied
  // code base replaces with its own.
  fs::copy(fs::path(BENCH_ONE_TESTDATA) / name, ws_.path(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

std::vector<std::string> BenchOne::analysed() const {
  const std::vector<Call> logged = calls();
  // Takes the first analysis into `work`; a later one would not be looked at.
  const auto work = std::find_if(logged.begin(), logged.end(), [](const Call& call) {
    return call.command() == "-a" && call.library() == "work";
  });
  if (work == logged.end()) return {};
  const std::string prefix = root() + "/";
  std::vector<std::string> files;
  const auto command = std::find(work->argv.begin(), work->argv.end(), "-a");
  // Everything after "-a" counts as a file. Under the root /tmp/w, "/tmp/w/hdl/p.vhd" becomes
  // "hdl/p.vhd"; a path outside the root stays whole.
  for (auto arg = command + 1; arg != work->argv.end(); ++arg) {
    files.push_back(arg->starts_with(prefix) ? arg->substr(prefix.size()) : *arg);
  }
  return files;
}

void BenchOne::expect_run(const std::string& bench, const Expected& expected) {
  const RunResult result = bench_one(bench);
  const std::vector<Call> logged = calls();
  const std::string output = result.out + result.err;
  // A refusal is checked on its own: exact error text, status 1 and no call for `work`. The other
  // fields of `expected` are then not looked at.
  if (!expected.error.empty()) {
    EXPECT_EQ(result.status, 1) << output;
    EXPECT_EQ(result.err, expected.error);
    for (const Call& call : logged) EXPECT_NE(call.library(), "work") << "nothing is analysed";
    return;
  }
  ASSERT_EQ(result.status, 0) << output;
  for (const std::string& text : expected.outputs) EXPECT_TRUE(printed(result, text));
  for (const std::string& text : expected.absent) EXPECT_FALSE(printed(result, text));

  // Every warning line is one the run must or may give, and each it must give is there.
  const std::vector<std::string> warnings = warning_lines(result.err);
  for (const std::string& line : expected.warnings) {
    EXPECT_TRUE(contains(warnings, line)) << "missing " << line << "in\n" << result.err;
  }
  for (const std::string& line : warnings) {
    EXPECT_TRUE(contains(expected.warnings, line) || contains(expected.allowed, line))
        << "unexpected " << line;
  }
  // Keeps the printed lines that are required, repeats included, so a required line printed twice
  // fails here though it passes the checks above.
  if (expected.warnings_in_order) {
    std::vector<std::string> required;
    for (const std::string& line : warnings) {
      if (contains(expected.warnings, line)) required.push_back(line);
    }
    EXPECT_EQ(required, expected.warnings) << "the required warnings as printed, in order";
  }

  const std::vector<std::string> analysed = this->analysed();
  // Stops here on an empty list, which would otherwise satisfy the check of left-out files without
  // showing anything.
  ASSERT_FALSE(analysed.empty()) << "nothing analysed into work";
  if (!expected.analysed.empty()) {
    // Sorted copies are compared, because `analysed` must keep its order for the checks of
    // `before`. A file analysed twice still makes a difference.
    std::vector<std::string> all = analysed;
    std::vector<std::string> wanted = expected.analysed;
    std::sort(all.begin(), all.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(all, wanted) << "the files analysed into work";
  }
  // The index of the first file ending in `tail`, or the list's size when there is none.
  auto at = [&](const std::string& tail) {
    return std::find_if(analysed.begin(), analysed.end(),
                        [&](const std::string& f) { return f.ends_with(tail); }) -
           analysed.begin();
  };
  for (const auto& [first, then] : expected.before) {
    // A missing `first` gets the size as its index and fails here. A missing `then` could pass
    // this line, which is why the next one checks it.
    EXPECT_LT(at(first), at(then)) << first << " before " << then;
    EXPECT_LT(at(then), std::ssize(analysed)) << then << " is analysed";
  }
  std::vector<std::string> unwanted;
  for (const std::string& file : analysed) {
    if (std::any_of(expected.left_out.begin(), expected.left_out.end(),
                    [&](const std::string& part) { return file.find(part) != std::string::npos; }))
      unwanted.push_back(file);
  }
  EXPECT_TRUE(unwanted.empty()) << "analysed: " << fmt::format("{}", fmt::join(unwanted, " "));

  if (!expected.elaborated.empty()) {
    // The positions below rest on a log of exactly four calls: the top is the last argument of the
    // third and the fourth from the end in the last.
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[2].argv.back(), expected.elaborated);
    EXPECT_EQ(logged[3].argv[logged[3].argv.size() - 4], expected.elaborated);
  }
  if (expected.configurations.empty()) return;
  // The elaboration's command line with another top: what the bench's libraries hold.
  const auto elaboration = std::find_if(logged.begin(), logged.end(),
                                        [](const Call& call) { return call.command() == "-e"; });
  ASSERT_NE(elaboration, logged.end());
  for (const std::string& configuration : expected.configurations) {
    for (const std::string command : {"-e", "-r"}) {
      // The logged command line ends in the command and the top, so replacing these two keeps the
      // library options before them. The program name is put in front for the shell to find on
      // PATH.
      std::vector<std::string> argv = elaboration->argv;
      argv.back() = configuration;
      argv[argv.size() - 2] = command;
      argv.insert(argv.begin(), "nvc");
      const RunResult configured = run_in_workspace(argv);
      ASSERT_EQ(configured.status, 0)
          << configuration << command << configured.out << configured.err;
      if (command == "-r") {
        // The number is what follows the last underscore: "cfg_tb_2" must print "case 2".
        EXPECT_TRUE(
            printed(configured, "case " + configuration.substr(configuration.rfind('_') + 1)));
      }
    }
  }
}

}  // namespace trov_test::bench_one
