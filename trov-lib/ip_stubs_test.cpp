// File: trov-lib/ip_stubs_test.cpp
// Stub extraction from instantiation templates, and the writes into a project tree: counts,
// rewrites only on change, unreadable places skipped, links replaced rather than written through.
#include "trov-lib/ip_stubs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "trov-lib/testing/temp_dir.hpp"

namespace trov_lib {
namespace {

using testing::read;
using testing::TempDir;
namespace fs = std::filesystem;

// The word COMPONENT stands in comments before and after the real declaration. If they were not
// stripped, the first line alone would yield a component named "declaration".
constexpr const char* kTemplate = R"(-- The component declaration below is what you need.
-- COMPONENT in a comment does not count
------------- Begin Cut here for COMPONENT Declaration ------ COMP_TAG
COMPONENT core_a
  PORT (
    clk : IN STD_LOGIC; -- the clock
    dout : OUT STD_LOGIC_VECTOR(7 DOWNTO 0)
  );
END COMPONENT;
-- COMP_TAG_END ------ End COMPONENT Declaration ------------
)";

// Spells the stub out a second time instead of calling the code under test, so a change to the
// wording has to be made in both places.
std::string stub_for(const std::string& name, const std::string& body) {
  return "-- Auto-generated black-box stub for IP `" + name +
         "`, derived from\n-- Vivado's VHDL instantiation template (`" + name +
         ".vho`) so the\n-- static VHDL check can resolve `entity xil_defaultlib." + name +
         "`.\n-- NOT for synthesis \u2014 trov::synth uses the real IP netlist.\nlibrary "
         "ieee;\nuse "
         "ieee.std_logic_1164.all;\nuse ieee.numeric_std.all;\n\nentity " +
         name + " is\n" + body + "\nend entity;\n\narchitecture stub of " + name +
         " is\nbegin\nend architecture;\n";
}

TEST(IpStubs, StripsLineComments) {
  // Only the comment goes: the space before it stays, and a line that was all comment stays as an
  // empty line, so four lines remain four.
  EXPECT_EQ(strip_vhdl_line_comments("a -- x\r\nb\n--c\nd"), "a \nb\n\nd");
  // The final line end closes the line and does not begin another.
  EXPECT_EQ(strip_vhdl_line_comments("a\n"), "a");
  // Quotes are not considered, so the cut also falls inside a string literal.
  EXPECT_EQ(strip_vhdl_line_comments("s := \"--\";"), "s := \"");
  // Lines end as VHDL ends them: CR alone, VT and FF too, and CR LF is one line end.
  EXPECT_EQ(strip_vhdl_line_comments("a\r"), "a");
  // Two CRs in a row are two line ends, which gives the empty line before "c".
  EXPECT_EQ(strip_vhdl_line_comments("a -- x\rb -- y\r\rc"), "a \nb \n\nc");
  // CR LF is one line end but LF CR is two, hence the empty line between "c" and "d".
  EXPECT_EQ(strip_vhdl_line_comments("--x\vb--y\fc\n\rd"), "\nb\nc\n\nd");
}

// A template saved with CR alone ending its lines gives the stub its LF form gives: its first
// comment does not run to the end of the file.
TEST(IpStubs, ATemplateWithCarriageReturnsAloneGivesTheSameStub) {
  std::string cr(kTemplate);
  // Swaps one byte for another, so the two templates differ in nothing but their line ends.
  std::replace(cr.begin(), cr.end(), '\n', '\r');
  const auto stub = ip_stub_from_template(cr);
  // Stops the test here when there is no stub, because the next line dereferences it.
  ASSERT_TRUE(stub);
  EXPECT_EQ(*stub, *ip_stub_from_template(kTemplate));
}

TEST(IpStubs, ExtractsTheComponentDeclaration) {
  // The body is trimmed at its ends only. Inner indentation stays, and so does the space that
  // stood before "-- the clock".
  EXPECT_EQ(ip_stub_from_template(kTemplate),
            stub_for("core_a",
                     "PORT (\n    clk : IN STD_LOGIC; \n    dout : OUT STD_LOGIC_VECTOR(7 DOWNTO "
                     "0)\n  );"));
  struct Case {
    const char* text;
    std::optional<std::string> body;  // none: no stub
  };
  // Covers the choice of the component first: `my_component` is no whole word, and in the fourth
  // case the first hit follows `end`, so `y` is taken. The cases without a body then lack a name
  // or an `end component` with a single space, or have `end` on the line before.
  const Case cases[] = {
      {"component x is\n port (a : in bit);\nend component;", "port (a : in bit);"},
      {"COMPONENT x IS port(a : in bit); END COMPONENT;", "port(a : in bit);"},
      {"signal my_component : bit;\ncomponent x port(a:bit); end component;", "port(a:bit);"},
      {"end component; component y generic (n : natural); end component;",
       "generic (n : natural);"},
      {"end\n  Component\tz;", std::nullopt},
      {"component x port(a:bit); end  component;", std::nullopt},
      {"component x port(a:bit); end\ncomponent;", std::nullopt},
      {"component", std::nullopt},
      {"component   ", std::nullopt},
      {"component (", std::nullopt},
      {"component x is", std::nullopt},
      {"component x isport; end component;", "isport;"},
      {"component x is end component;", "is"},  // no white space after `is`: kept
  };
  for (const auto& c : cases) {
    auto got = ip_stub_from_template(c.text);
    if (!c.body) {
      // The template text is printed on failure, since all cases share these lines.
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    // The table names its component `x` in every case that yields a stub but one.
    const std::string name =
        std::string(c.text).find("component y") != std::string::npos ? "y" : "x";
    EXPECT_EQ(*got, stub_for(name, *c.body)) << c.text;
  }
}

// Gives each test its own root, removed from the others', so counts start from an empty tree.
class StubTree : public ::testing::Test {
 protected:
  // Must follow the layout that `write_ip_stubs_from_templates` searches, with `proj` as the
  // project.
  fs::path ip(const std::string& core) const {
    return ws_.path() / "target/trov-project/proj/proj.gen/sources_1/ip" / core;
  }
  TempDir ws_;
};

TEST_F(StubTree, WritesOnlyWhatChanged) {
  EXPECT_EQ(*write_ip_stubs_from_templates(ws_.path()), 0u);  // no project directory
  ws_.write("target/trov-project/proj/proj.gen/sources_1/ip/core_a/core_a.vho", kTemplate);
  // The file name differs from the directory and from nothing else, which shows that the stub
  // takes its name from the file.
  ws_.write("target/trov-project/proj/proj.gen/sources_1/ip/core_b/b.vho",
            "component b port(x:bit); end component;");
  // Three templates that must give nothing: one without a declaration, one lying beside the IP
  // directories instead of in one, and one whose extension is in capitals.
  ws_.write("target/trov-project/proj/proj.gen/sources_1/ip/core_c/c.vho", "no declaration");
  ws_.write("target/trov-project/proj/proj.gen/sources_1/ip/loose.vho", kTemplate);
  ws_.write("target/trov-project/proj/proj.gen/sources_1/ip/core_d/d.VHO", kTemplate);
  // A plain file where a project directory is expected; listing below it finds nothing and the run
  // goes on.
  ws_.write("target/trov-project/plain-file", "");

  // Only `core_a` and `core_b` count.
  EXPECT_EQ(*write_ip_stubs_from_templates(ws_.path()), 2u);
  EXPECT_EQ(read(ip("core_a") / "core_a_stub.vhdl"), *ip_stub_from_template(kTemplate));
  EXPECT_TRUE(fs::exists(ip("core_b") / "b_stub.vhdl"));
  EXPECT_FALSE(fs::exists(ip("core_c") / "c_stub.vhdl"));
  EXPECT_FALSE(
      fs::exists(ws_.path() / "target/trov-project/proj/proj.gen/sources_1/ip/loose_stub.vhdl"));
  EXPECT_FALSE(fs::exists(ip("core_d") / "d_stub.vhdl"));

  // Nothing changed since the last run, so each stub is found equal and left alone.
  EXPECT_EQ(*write_ip_stubs_from_templates(ws_.path()), 0u);
  // Renaming the port from `x` to `y` changes one stub's text, so the next run counts 1 and not 2.
  ws_.write("target/trov-project/proj/proj.gen/sources_1/ip/core_b/b.vho",
            "component b port(y:bit); end component;");
  EXPECT_EQ(*write_ip_stubs_from_templates(ws_.path()), 1u);
}

TEST_F(StubTree, ReplacesLinksWithoutWritingThroughThem) {
  // A second directory outside the root, standing for files that a link could reach.
  TempDir outside;
  outside.write("victim", "keep me");
  ws_.write("target/trov-project/proj/proj.gen/sources_1/ip/core_a/core_a.vho", kTemplate);
  ASSERT_EQ(
      ::symlink((outside.path() / "victim").c_str(), (ip("core_a") / "core_a_stub.vhdl").c_str()),
      0);
  // An IP directory that is a link is read but never written into.
  outside.write("linked/l.vho", kTemplate);
  ASSERT_EQ(::symlink((outside.path() / "linked").c_str(), ip("core_l").c_str()), 0);

  // Only `core_a` is counted: the template behind `core_l` is read, but its directory is a link
  // and is not opened for writing.
  EXPECT_EQ(*write_ip_stubs_from_templates(ws_.path()), 1u);
  EXPECT_EQ(read(outside.path() / "victim"), "keep me");
  // The rename replaces the link itself, so a regular file now stands there and the link's target
  // keeps its text.
  EXPECT_FALSE(fs::is_symlink(ip("core_a") / "core_a_stub.vhdl"));
  EXPECT_EQ(read(ip("core_a") / "core_a_stub.vhdl"), *ip_stub_from_template(kTemplate));
  EXPECT_FALSE(fs::exists(outside.path() / "linked/l_stub.vhdl"));
}

TEST_F(StubTree, UnwritableDirectoryIsSkipped) {
  ws_.write("target/trov-project/proj/proj.gen/sources_1/ip/ro/ro.vho", kTemplate);
  ws_.write("target/trov-project/proj/proj.gen/sources_1/ip/rw/rw.vho",
            "component rw port(x:bit); end component;");
  ::chmod(ip("ro").c_str(), 0555);
  // Root writes anywhere, so the call runs in a child without privileges.
  ::chmod(ws_.path().c_str(), 0777);
  // The child may run as another user, so it needs access to every directory on the way and write
  // access to `rw`. `ro` is not in the list and keeps 0555.
  for (const char* d :
       {"target", "target/trov-project", "target/trov-project/proj",
        "target/trov-project/proj/proj.gen", "target/trov-project/proj/proj.gen/sources_1",
        "target/trov-project/proj/proj.gen/sources_1/ip/rw"})
    ::chmod((ws_.path() / d).c_str(), 0777);
  // Dropping privileges cannot be undone, so it happens in a child and the test process keeps its
  // own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after `setuid` the process may no longer change it. Exit code
    // 2 tells a failed drop from a wrong count, which gives 1. `_exit` skips destructors and exit
    // handlers, so the child does not clean up what the parent still uses.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto n = write_ip_stubs_from_templates(ws_.path());
    ::_exit(n && *n == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child's verdict arrives only through its exit code; a child killed by a signal fails the
  // first half of the condition.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The tree is shared with the child, so the parent can check which stub was written.
  EXPECT_TRUE(fs::exists(ip("rw") / "rw_stub.vhdl"));
  EXPECT_FALSE(fs::exists(ip("ro") / "ro_stub.vhdl"));
  ::chmod(ip("ro").c_str(), 0755);
}

}  // namespace
}  // namespace trov_lib
