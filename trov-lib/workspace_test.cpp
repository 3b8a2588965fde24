/*
 * Writes small TOML texts to a temporary directory and loads them through `load_workspace_config`,
 * so reading, parsing, mapping and validation are tested together. Accepted files are compared
 * field by field or as whole records, and refused ones mostly by their exact message. `load` and
 * `load_error` serve the tests that need only a text; the tests about the file itself keep a
 * directory of their own and change it between loads. Many texts begin with `kHead`, whose length
 * fixes the line numbers in the expected errors.
 */
#include "trov-lib/workspace.hpp"

#include <gtest/gtest.h>

#include "trov-lib/testing/temp_dir.hpp"

namespace trov_lib {
namespace {

using testing::TempDir;

constexpr std::string_view kHead = "[workspace]\nname = \"ws\"\nversion = \"0.1.0\"\n";

// The directory object lives only for this call, so a test that must change the file or know its
// path creates its own TempDir.
std::expected<WorkspaceConfig, trov_core::TrovError> load(std::string_view text) {
  TempDir dir;
  dir.write("trov.toml", text);
  return load_workspace_config(dir.path());
}

// The marker stands in when a text loads against expectation, so the comparison fails with a
// readable value and `error()` is not called on a success.
std::string load_error(std::string_view text) {
  auto config = load(text);
  if (config) return "<loaded>";
  return config.error().message();
}

TEST(WorkspaceConfig, MinimalFileLoadsWithDefaults) {
  auto config = load(kHead);
  // An ASSERT is needed here, since the lines below dereference `config` and must not run after a
  // failed load.
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->workspace.name, "ws");
  EXPECT_EQ(config->workspace.version, "0.1.0");
  EXPECT_TRUE(config->workspace.target_parts.empty());
  EXPECT_TRUE(config->workspace.variants.empty());
  EXPECT_EQ(config->workspace.top, std::nullopt);
  EXPECT_TRUE(config->dependencies.empty());
  EXPECT_TRUE(config->test_dependencies.empty());
  // An absent table is told apart from an empty one: nullopt, not a TargetsConfig with empty
  // lists.
  EXPECT_EQ(config->targets, std::nullopt);
}

// Unknown keys are mixed in at several levels, `[package]` at the top, `extra` in the workspace
// and `colour` in a variant, to show that they are ignored and not refused.
TEST(WorkspaceConfig, FullFile) {
  auto config = load(R"([package]
name = "ignored"

[[target-parts]]
part = "ignored-too"

[workspace]
name = "radio"
version = "1.2.3"
top = "radio_top"
extra = 5

[[workspace.variants]]
name = "small"
part = "xc7a35t"
default = true
exclusive = ["hdl/small/**"]
colour = "blue"

[[workspace.variants]]
name = "big"
part = "xc7a200t"
top = "big_top"

[dependencies]
inline-lib = { repo = "https://example.com/a.git", branch = "main", src = ["hdl"] }

[dependencies.sub-lib]
repo = "https://example.com/b.git"
commit = "abc123"
submodules = true
recursive = true
sim_only = true
exclude = ["x/**"]
path = "ignored because repo wins"

[test-dependencies]
local = { path = "../local", src = ["a", "b"] }
numbered = { path = "../n", repo = 5 }

[targets]
supported = ["a"]
not-supported = ["b", "c"]
)");
  ASSERT_TRUE(config) << config.error().message();
  const auto& ws = config->workspace;
  EXPECT_EQ(ws.name, "radio");
  EXPECT_EQ(ws.top, "radio_top");
  // The `[[target-parts]]` in the text stands at the top level, outside `[workspace]`, so it is
  // not read. If it were, the file would hold both modes and validation would refuse it.
  EXPECT_TRUE(ws.target_parts.empty());
  ASSERT_EQ(ws.variants.size(), 2u);
  // The values follow the order of the members: name, part, default, exclusive, top. The second
  // variant leaves out `default` and `exclusive` and so shows their defaults.
  EXPECT_EQ(ws.variants[0], (Variant{"small", "xc7a35t", true, {"hdl/small/**"}, std::nullopt}));
  EXPECT_EQ(ws.variants[1], (Variant{"big", "xc7a200t", false, {}, "big_top"}));

  ASSERT_EQ(config->dependencies.size(), 2u);
  const auto& inline_lib = config->dependencies.at("inline-lib");
  EXPECT_EQ(inline_lib.source.value,
            (DependencySource{GitSource{"https://example.com/a.git", "main", std::nullopt, false}}
                 .value));
  EXPECT_EQ(inline_lib.src, std::vector<std::string>{"hdl"});
  const auto& sub = config->dependencies.at("sub-lib");
  // Compares the whole record: the `path` key beside `repo` leaves no trace, and the missing `src`
  // gives an empty list. The two `true` values are `recursive` and `sim_only`, while the one
  // inside GitSource is `submodules`.
  EXPECT_EQ(sub, (Dependency{{GitSource{"https://example.com/b.git", std::nullopt, "abc123", true}},
                             {},
                             true,
                             true,
                             {"x/**"}}));

  ASSERT_EQ(config->test_dependencies.size(), 2u);
  EXPECT_EQ(config->test_dependencies.at("local"),
            (Dependency{{PathSource{"../local"}}, {"a", "b"}, false, false, {}}));
  // A repo of the wrong type only rules out the git arm.
  EXPECT_EQ(config->test_dependencies.at("numbered").source.value,
            (DependencySource{PathSource{"../n"}}.value));
  EXPECT_EQ(config->targets, (TargetsConfig{{"a"}, {"b", "c"}}));
}

TEST(WorkspaceConfig, InlineAndTableFormsAreTheSameData) {
  auto tables =
      load(std::string(kHead) +
           "[[workspace.target-parts]]\npart = \"p1\"\n[[workspace.target-parts]]\npart = \"p2\"\n"
           "default = true\n[dependencies.d]\npath = \"x\"\n");
  // `dependencies` has to come before the `[workspace]` header, because a bare key after it would
  // become a key of the workspace table.
  auto inline_form = load(
      "dependencies = { d = { path = \"x\" } }\n"
      "[workspace]\nname = \"ws\"\nversion = \"0.1.0\"\n"
      "target-parts = [ { part = \"p1\" }, { part = \"p2\", default = true } ]\n");
  ASSERT_TRUE(tables) << tables.error().message();
  ASSERT_TRUE(inline_form) << inline_form.error().message();
  // The defaulted comparison covers every member down to the nested records, and the order of
  // entries in the unordered maps does not matter.
  EXPECT_EQ(*tables, *inline_form);
}

// Messages are compared in full, including the quoted source line and the carets, so a change in
// wording, position or underline length fails here.
TEST(WorkspaceConfig, Refusals) {
  const std::string both =
      "Configuration error: workspace declares both `[[target-parts]]` and "
      "`[[workspace.variants]]` \u2014 they're "
      "mutually exclusive; variants own their parts inline, so remove `[[target-parts]]`";
  auto duplicate = [](std::string_view name) {
    return fmt::format(
        "Configuration error: duplicate variant name `{}` in `[[workspace.variants]]` \u2014 "
        "variant names must be "
        "unique",
        name);
  };
  // Each call yields a complete array element ending in a newline, so results can be joined to
  // make several variants in a chosen order.
  auto variant = [](std::string_view name) {
    return fmt::format("[[workspace.variants]]\nname = \"{}\"\npart = \"p\"\n", name);
  };
  struct Case {
    std::string text, error;
  };
  // Columns count from 1 and point at the value for a wrong type: `version = ` takes ten
  // characters, so the 3 is at column 11. A missing field points at the header of its table
  // instead, and a missing `workspace` has no source excerpt, as the root has no header.
  const std::vector<Case> cases = {
      // Validation: both modes wins over repeated names.
      {std::string(kHead) + "[[workspace.target-parts]]\npart = \"p\"\n" + variant("a") +
           variant("a"),
       both},
      {std::string(kHead) + variant("a") + variant("b") + variant("b") + variant("a"),
       duplicate("b")},
      // Mapping errors, reported by the reader with their place.
      {"[package]\nname = \"x\"\n", "Deserialization error: missing field `workspace`\n"},
      {"[workspace]\nother = 1\n",
       "Deserialization error: TOML parse error at line 1, column 1\n  |\n1 | [workspace]\n  | "
       "^^^^^^^^^^^\n"
       "missing field `name`\n"},
      {"[workspace]\nname = \"ws\"\n",
       "Deserialization error: TOML parse error at line 1, column 1\n  |\n1 | [workspace]\n  | "
       "^^^^^^^^^^^\n"
       "missing field `version`\n"},
      {"workspace = \"ws\"\n",
       "Deserialization error: TOML parse error at line 1, column 13\n  |\n1 | workspace = "
       "\"ws\"\n  |             "
       "^^^^\ninvalid type: string \"ws\", expected struct WorkspaceInfo\n"},
      // The first failing value in file order, before any missing key.
      {"[workspace]\nversion = 3\nname = true\n",
       "Deserialization error: TOML parse error at line 2, column 11\n  |\n2 | version = 3\n  |    "
       "       ^\n"
       "invalid type: integer `3`, expected a string\n"},
      {std::string(kHead) + "[[workspace.variants]]\nname = \"v\"\n",
       "Deserialization error: TOML parse error at line 4, column 1\n  |\n4 | "
       "[[workspace.variants]]\n  | "
       "^^^^^^^^^^^^^^^^^^^^^^\nmissing field `part`\n"},
      {std::string(kHead) + "[[workspace.target-parts]]\ndefault = true\n",
       "Deserialization error: TOML parse error at line 4, column 1\n  |\n4 | "
       "[[workspace.target-parts]]\n  | "
       "^^^^^^^^^^^^^^^^^^^^^^^^^^\nmissing field `part`\n"},
      {std::string(kHead) + "variants = 3\n",
       "Deserialization error: TOML parse error at line 4, column 12\n  |\n4 | variants = 3\n  |   "
       "         ^\n"
       "invalid type: integer `3`, expected a sequence\n"},
      {std::string(kHead) + "[dependencies]\nd = \"1.0\"\n",
       "Deserialization error: TOML parse error at line 5, column 5\n  |\n5 | d = \"1.0\"\n  |     "
       "^^^^^\n"
       "invalid type: string \"1.0\", expected struct Dependency\n"},
      {std::string(kHead) + "[dependencies]\nd = { src = [\"a\"] }\n",
       "Deserialization error: TOML parse error at line 5, column 5\n  |\n5 | d = { src = [\"a\"] "
       "}\n  |     "
       "^^^^^^^^^^^^^^^\ndata did not match any variant of untagged enum DependencySource\n"},
      {std::string(kHead) + "[dependencies]\nd = { path = \"x\", recursive = \"yes\" }\n",
       "Deserialization error: TOML parse error at line 5, column 31\n  |\n5 | d = { path = \"x\", "
       "recursive = "
       "\"yes\" }\n  |                               ^^^^^\ninvalid type: string \"yes\", expected "
       "a boolean\n"},
      {std::string(kHead) + "[targets]\nsupported = \"all\"\n",
       "Deserialization error: TOML parse error at line 5, column 13\n  |\n5 | supported = "
       "\"all\"\n  |           "
       "  ^^^^^\ninvalid type: string \"all\", expected a sequence\n"},
  };
  // The input is printed on a mismatch, since the loop gives no other hint of which case failed.
  for (const auto& c : cases) EXPECT_EQ(load_error(c.text), c.error) << c.text;
}

// These texts sit just inside the rules that validation and the source arms enforce, so a stricter
// check added to loading would show up here.
TEST(WorkspaceConfig, AcceptedEdgeCases) {
  const std::string cases[] = {
      // An explicitly empty list counts as absent.
      std::string(kHead) +
          "target-parts = []\n[[workspace.variants]]\nname = \"a\"\npart = \"p\"\n",
      // Names differ only by case.
      std::string(kHead) +
          "[[workspace.variants]]\nname = \"A\"\npart = \"p\"\n[[workspace.variants]]\n"
          "name = \"a\"\npart = \"p\"\n",
      // Branch and commit are checked later, by the fetch.
      std::string(kHead) + "[dependencies.d]\nrepo = \"r\"\nbranch = \"b\"\ncommit = \"c\"\n",
      std::string(kHead) + "[dependencies.d]\nrepo = \"r\"\n",
      // Target parts may repeat.
      std::string(kHead) +
          "[[workspace.target-parts]]\npart = \"p\"\n[[workspace.target-parts]]\npart = \"p\"\n",
  };
  // The streamed part is evaluated only on failure, and loads the text a second time to get the
  // reason.
  for (const auto& text : cases) EXPECT_TRUE(load(text)) << text << "\n" << load_error(text);
}

// One directory serves all the steps, so each `trov.toml` is removed before the next takes its
// place; a leftover would make the next creation fail or change what is tested.
TEST(WorkspaceConfig, FileLevelFailures) {
  TempDir dir;
  auto missing = load_workspace_config(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Configuration error: No trov.toml file found in " + dir.path().string());

  // The link itself exists but its target does not, which must count as a missing file and not as
  // a read failure.
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "trov.toml");
  auto dangling = load_workspace_config(dir.path());
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message(),
            "Configuration error: No trov.toml file found in " + dir.path().string());
  // Removes the link, not what it points to.
  std::filesystem::remove(dir.path() / "trov.toml");

  // A directory passes the existence check, so the failure comes from the read and is a FileSystem
  // error.
  std::filesystem::create_directory(dir.path() / "trov.toml");
  auto directory = load_workspace_config(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(),
            "File system error: Failed to read trov.toml: Is a directory (os error 21)");
  std::filesystem::remove(dir.path() / "trov.toml");

  // The byte 0xE9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence, and the quote
  // after it cannot continue one. The text is refused while being read, before the TOML parser
  // sees it.
  dir.write("trov.toml", std::string(kHead) + "top = \"caf\xe9\"\n");
  auto latin1 = load_workspace_config(dir.path());
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().message(),
            "File system error: Failed to read trov.toml: stream did not contain valid UTF-8");

  // A file under a path component that is a file, not a directory.
  dir.write("plain", "x");
  // Here the root is a regular file, so looking for `plain/trov.toml` fails because a path
  // component is not a directory. That too is reported as no file found, hence Config.
  auto under_file = load_workspace_config(dir.path() / "plain");
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().is<trov_core::TrovError::Config>());
}

TEST(WorkspaceConfig, SyntaxErrorIsDeserialization) {
  auto config = load(std::string(kHead) + "name = \"again\"\n");
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().is<trov_core::TrovError::Deserialization>());
  // Only the start is compared, which fixes the kind and the line but leaves the parser's own
  // wording open.
  EXPECT_TRUE(
      config.error().message().starts_with("Deserialization error: TOML parse error at line 4"))
      << config.error().message();
}

// Two loads of an unchanged file give equal configs, and a load after the file is rewritten sees
// the new `top`, so a result cached by path would fail this test.
TEST(WorkspaceConfig, ReadsAfresh) {
  TempDir dir;
  dir.write("trov.toml", kHead);
  auto first = load_workspace_config(dir.path());
  EXPECT_EQ(*first, *load_workspace_config(dir.path()));
  dir.write("trov.toml", std::string(kHead) + "top = \"t\"\n");
  EXPECT_EQ(load_workspace_config(dir.path())->workspace.top, "t");
}

}  // namespace
}  // namespace trov_lib
