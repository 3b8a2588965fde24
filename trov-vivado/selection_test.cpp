// Tests of the workspace selection, the on-disk project lock and the raw log file names.
#include "trov-vivado/selection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "platform/fs/test_tree.hpp"
#include "trov-vivado/raw_log.hpp"

namespace trov_vivado::selection {
namespace {

using platform::fs::testing::TempDir;
using platform::fs::testing::write_file;

// The first part is the default, which a selection without a query gets. The query `100t` occurs
// only in the second part, so it shows that a fragment of a part name is enough to choose it.
constexpr std::string_view kParts = R"([workspace]
name = "radio"
version = "1"
[[workspace.target-parts]]
part = "xc7a35tcpg236-1"
default = true
[[workspace.target-parts]]
part = "xc7a100tcsg324-1"
)";

// Each variant carries its own part, so a `--part` query is refused here even when it names one of
// these parts exactly.
constexpr std::string_view kVariants = R"([workspace]
name = "radio"
version = "1"
[[workspace.variants]]
name = "small"
part = "xc7a35t"
default = true
[[workspace.variants]]
name = "big"
part = "xc7a200t"
)";

// Flattens a result into one line the table can compare, such as "radio/xc7a35t disk
// variant=small". "disk" means that a persistent directory was obtained, "memory" that it was not.
// Notes are left out, so the tests that care about them compare them separately.
std::string describe(const std::expected<WorkspaceSelection, std::string>& s) {
  if (!s) return "error: " + s.error();
  std::string out;
  if (s->auto_project) {
    out += s->auto_project->name + "/" + s->auto_project->part;
    out += s->auto_project->persist_dir ? " disk" : " memory";
  } else {
    out += "no project";
  }
  if (s->variant) out += " variant=" + *s->variant;
  return out;
}

TEST(Selection, Table) {
  struct Case {
    std::string_view toml;
    std::optional<std::string_view> part, variant;
    std::string expected;
  };
  // The temporary directory's path is known only inside the loop, so the expected texts carry this
  // marker where the path belongs.
  const std::string root_marker = "ROOT";
  for (const Case& c : {
           Case{"", std::nullopt, std::nullopt, "no project"},
           Case{"[workspace]\nname = \"x\"\nversion = \"1\"\n", std::nullopt, std::nullopt,
                "no project"},
           Case{kParts, std::nullopt, std::nullopt, "radio/xc7a35tcpg236-1 disk"},
           Case{kParts, "100t", std::nullopt, "radio/xc7a100tcsg324-1 disk"},
           Case{kParts, "zzz", std::nullopt, "error: no `[[target-parts]]` entry matches `zzz`"},
           Case{kParts, std::nullopt, "small",
                "error: workspace at ROOT has no `[[workspace.variants]]` block; remove "
                "`--variant` or add variants to trov.toml"},
           Case{kVariants, std::nullopt, std::nullopt, "radio/xc7a35t disk variant=small"},
           Case{kVariants, std::nullopt, "big", "radio/xc7a200t disk variant=big"},
           Case{kVariants, std::nullopt, "huge",
                "error: no `[[workspace.variants]]` entry named `huge`"},
           Case{kVariants, "xc7a35t", std::nullopt,
                "error: workspace at ROOT is variant-mode (has `[[workspace.variants]]`); use "
                "`--variant <name>` instead of `--part` — variants own their parts inline"},
       }) {
    // A new directory for each case keeps one case's config and prepared project from reaching the
    // next.
    TempDir dir;
    // An empty text writes no file, so the first case covers a missing trov.toml rather than an
    // empty one.
    if (!c.toml.empty()) write_file(dir / "trov.toml", c.toml);
    std::string expected = c.expected;
    if (auto at = expected.find(root_marker); at != std::string::npos) {
      expected.replace(at, root_marker.size(), dir.path().string());
    }
    EXPECT_EQ(describe(resolve_workspace_selection(dir.path().string(), c.part, c.variant)),
              expected)
        << c.toml;
  }
}

TEST(Selection, PartlessWorkspaceStillPreparesTheDirectoryWithItsNotes) {
  TempDir dir;
  write_file(dir / "trov.toml", "[workspace]\nname = \"x\"\nversion = \"1\"\n");
  // Three entries, so the note must count 3 and use the plural "entries".
  for (auto entry : {"bd", "xci", ".ip-cache"})
    write_file(dir / ("target/ip/" + std::string(entry) + "/f"), "x");
  auto selection = resolve_workspace_selection(dir.path().string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(selection.has_value());
  EXPECT_FALSE(selection->auto_project.has_value());
  // Comparing the whole vector also proves that no other note, such as one about a wiped project,
  // was added.
  EXPECT_EQ(selection->notes, std::vector<std::string>{
                                  "removed 3 legacy IP cache entries under " + dir.path().string() +
                                  "/target/ip — replaced by on-disk Vivado project"});
  EXPECT_TRUE(std::filesystem::is_directory(dir / "target/trov-project"));
}

// Both sessions run in this one process. That works because flock treats two separate opens of the
// lock file as rivals, but `first` has to stay alive, since its project holds the lock.
TEST(Selection, ASecondSessionLeavesTheLockedProjectAlone) {
  TempDir dir;
  write_file(dir / "trov.toml", kParts);
  auto first = resolve_workspace_selection(dir.path().string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(first && first->auto_project && first->auto_project->persist_dir);
  // This file stands for the first session's work; its survival shows that the second selection
  // did not prepare the directory again.
  write_file(dir / "target/trov-project/radio/live.txt", "in use");
  auto second = resolve_workspace_selection(dir.path().string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(second && second->auto_project);
  EXPECT_FALSE(second->auto_project->persist_dir.has_value());
  EXPECT_EQ(second->notes,
            std::vector<std::string>{"another vivado session is using the on-disk project under " +
                                     dir.path().string() +
                                     "/target/trov-project; this session uses an in-memory "
                                     "project (state won't persist across sessions)"});
  EXPECT_TRUE(std::filesystem::exists(dir / "target/trov-project/radio/live.txt"));
  // Once the first session is gone, the next one gets the directory.
  first->auto_project.reset();
  // The reset dropped the last reference to the lock's descriptor, and closing that released the
  // flock, although `first` itself still exists.
  auto third = resolve_workspace_selection(dir.path().string(), std::nullopt, std::nullopt);
  EXPECT_TRUE(third && third->auto_project && third->auto_project->persist_dir);
}

// With a regular file in the place of `target`, the failure comes before the lock file can even be
// created, and the selection must still succeed with a project.
TEST(Selection, AnUnpreparableDirectoryFallsBackToMemory) {
  TempDir dir;
  write_file(dir / "trov.toml", kParts);
  write_file(dir / "target", "a file where the directory should be");
  auto selection = resolve_workspace_selection(dir.path().string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(selection && selection->auto_project);
  EXPECT_FALSE(selection->auto_project->persist_dir.has_value());
  // An ASSERT rather than an EXPECT, because the next check indexes the first note.
  ASSERT_EQ(selection->notes.size(), 1u);
  // Only the start is compared, since the system's error text follows in the parentheses.
  EXPECT_TRUE(
      selection->notes[0].starts_with("failed to prepare on-disk Vivado project dir under " +
                                      dir.path().string() + "/target/trov-project ("))
      << selection->notes[0];
}

TEST(RawLog, NewFilesNeverShareANameAndNeverFollowLinks) {
  TempDir dir;
  // With the umask cleared, the mode checked below can come only from the code that creates the
  // file. The umask belongs to the whole process, so it is restored right after the two calls.
  const mode_t old = ::umask(0);
  auto first = raw_log::raw_log_path_for_workspace(dir.path().string());
  auto second = raw_log::raw_log_path_for_workspace(dir.path().string());
  ::umask(old);
  ASSERT_TRUE(first && second);
  // Two calls this close together may agree in both groups of digits; the optional number at the
  // end admits a name that differs only there.
  EXPECT_TRUE(std::regex_match(first->filename().string(),
                               std::regex("vivado-\\d{8}-\\d{6}(-\\d+)?\\.log")));
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), std::filesystem::path(dir / "target/logs"));
  EXPECT_EQ(platform::fs::testing::mode_of(first->string()), 0600u);

  // A link planted where the logs directory goes is refused, and its target stays untouched.
  TempDir other;
  // A root of its own, `w`, is used because the calls above already made a real logs directory
  // under the first one.
  std::filesystem::create_directories(dir / "w/target");
  std::filesystem::create_directory_symlink(other.path().string(), dir / "w/target/logs");
  auto refused = raw_log::raw_log_path_for_workspace(dir / "w");
  EXPECT_FALSE(refused.has_value());
  // Refusing is not enough: a file created through the link before the refusal would show up here.
  EXPECT_TRUE(std::filesystem::is_empty(other.path().string()));
}

}  // namespace
}  // namespace trov_vivado::selection
