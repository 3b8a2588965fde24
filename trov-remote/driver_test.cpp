// The driver session's decisions without cargo: event wire forms, what is delivered, the metadata
// subset, the units of a workspace and the refusal of a contradictory one. Real cargo runs are in
// tests/sessions-e2e.
#include "trov-remote/driver.hpp"

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.hpp"

namespace trov_remote::driver {
namespace {

// The comparison is on the serialized text, so key order and the absence of spaces are part of
// what is checked, not just the values.
TEST(DriverEvent, WireForms) {
  struct Case {
    DriverEvent event;
    const char* json;
  };
  const Case cases[] = {
      {DriverEvent::building("workspace"), R"({"kind":"building","unit":"workspace"})"},
      {DriverEvent::line("\x1b[1mx"), R"({"kind":"line","text":"\u001b[1mx"})"},
      {DriverEvent::done(true, 0), R"({"kind":"done","success":true,"code":0})"},
      {DriverEvent::done(false, std::nullopt), R"({"kind":"done","success":false,"code":null})"},
      {DriverEvent::produced({"/t/a", "/t/b"}, 1),
       R"({"kind":"produced","artifacts":["/t/a","/t/b"],"stored":1})"},
      {DriverEvent::fatal("no"), R"({"kind":"fatal","message":"no"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_text(c.event), c.json);
  // A line's text is written without a document: the same text as the document's, whatever the
  // line holds.
  const std::string lines[] = {"",
                               "plain",
                               "quote \" and backslash \\ and slash /",
                               std::string("controls \b\f\n\r\t \x01\x1f \x7f end"),
                               std::string("nul \0 inside", 13),
                               "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
                               "bad \xff\xfe bytes \xc3",
                               "\x1b[1m\x1b[92m   Compiling\x1b[0m c7 v0.1.0"};
  // The string holding a NUL is built with an explicit length; from the bare literal it would end
  // at the first NUL and test only "nul ".
  for (const auto& text : lines) {
    const auto event = DriverEvent::line(text);
    // The `replace` handler matters for the line with bytes 0xff and 0xfe: `dump` would otherwise
    // throw on invalid UTF-8. An indent of -1 gives the compact form, and `false` leaves valid
    // non-ASCII text unescaped.
    EXPECT_EQ(event_text(event),
              event.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << text;
  }
}

TEST(IsDeliverable, KeepsProductsAndDropsBuildFiles) {
  // Only the last extension decides: `x.d.txt` ends in `.txt` and is kept, while `driver.d` is
  // dropped. `.hidden` counts as a name without an extension. The paths need not exist on disk.
  const std::pair<const char*, bool> cases[] = {
      {"/t/debug/driver", true},      {"/t/debug/libx.so", true},   {"/t/debug/libx.a", true},
      {"/t/debug/.hidden", true},     {"/t/debug/driver.d", false}, {"/t/debug/libx.rlib", false},
      {"/t/debug/libx.rmeta", false}, {"/t/debug/x.d.txt", true},
  };
  for (const auto& [path, deliverable] : cases)
    EXPECT_EQ(is_deliverable(path), deliverable) << path;
}

TEST(Metadata, ReadsItsSubsetAndRefusesWhatIsNotMetadata) {
  // The extra keys `x` and `version` must be ignored, not refused.
  auto meta = Metadata::parse(
      R"({"packages":[{"id":"a 0.1","name":"a","manifest_path":"/w/a/Cargo.toml","x":1}],)"
      R"("workspace_members":["a 0.1"],"version":1})");
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->packages.size(), 1u);
  EXPECT_EQ(meta->packages[0].name, "a");
  EXPECT_EQ(meta->workspace_members, std::vector<std::string>{"a 0.1"});
  // The input has no `workspace_default_members`; that reads as an empty list, whereas missing
  // `packages` refuses the whole text.
  EXPECT_TRUE(meta->workspace_default_members.empty());
  // In the last case a single package without a manifest path is enough to refuse everything.
  for (const char* bad : {"", "[]", "{}", "not json", R"({"packages":[{"id":"a","name":"a"}]})"})
    EXPECT_FALSE(Metadata::parse(bad)) << bad;
}

/// A workspace at the root with members `names`, each setting its own target when listed in
/// `targeted`.
struct Workspace {
  platform::testing::TempDir dir;
  Metadata meta;

  // The files are really written because the target setting is looked up on disk beside the
  // manifest. A null `config` leaves the member without a config file.
  void member(const std::string& name, const char* config, bool is_default) {
    auto manifest = dir.write(name + "/Cargo.toml", "[package]\n");
    if (config) dir.write(name + "/.cargo/config.toml", config);
    // The same id goes into the package and the membership lists, which is what ties them
    // together.
    const std::string id = "path+file://" + name + "#0.1.0";
    meta.packages.push_back(Package{id, name, manifest});
    meta.workspace_members.push_back(id);
    if (is_default) meta.workspace_default_members.push_back(id);
  }
};

// Members are added as zeta, then alpha, yet alpha must come out first, so the order cannot come
// from insertion. Of five members only these two qualify, which with the workspace makes three
// units.
TEST(Units, WorkspaceFirstThenSeparatelyTargetedMembersByName) {
  Workspace w;
  w.member("zeta", "[build]\ntarget = \"thumbv7em-none-eabihf\"\n", false);
  w.member("plain", nullptr, true);
  w.member("alpha", "[build]\ntarget = 3\n", false);  // whatever the value
  // The unclosed table header makes this invalid TOML, which counts as no setting.
  w.member("broken", "[build\ntarget = \"x\"\n", false);
  // A `target` key outside the `build` table does not count.
  w.member("other", "[profile]\ntarget = \"x\"\n", false);
  auto got = units(w.dir.path(), w.meta);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Unit{w.dir.path(), "workspace"}));
  EXPECT_EQ(got[1], (Unit{w.dir / "alpha", "alpha"}));
  EXPECT_EQ(got[2], (Unit{w.dir / "zeta", "zeta"}));
  // The only default member is `plain`, which sets no target, so nothing conflicts.
  EXPECT_FALSE(contradiction(w.dir.path(), w.meta));
  // Without metadata: the workspace alone, no refusal.
  EXPECT_EQ(units(w.dir.path(), std::nullopt).size(), 1u);
  EXPECT_FALSE(contradiction(w.dir.path(), std::nullopt));
}

// The root package both sets a target and is a default member, the pair that is refused for a
// member in a subdirectory; here it gives one unit and no refusal.
TEST(Units, ARootPackageIsNeverBuiltSeparately) {
  Workspace w;
  w.dir.write(".cargo/config.toml", "[build]\ntarget = \"thumbv7em-none-eabihf\"\n");
  auto manifest = w.dir.write("Cargo.toml", "[package]\n");
  w.meta.packages.push_back(Package{"root#0.1", "root", manifest});
  w.meta.workspace_members.push_back("root#0.1");
  w.meta.workspace_default_members.push_back("root#0.1");
  EXPECT_EQ(units(w.dir.path(), w.meta).size(), 1u);
  EXPECT_FALSE(contradiction(w.dir.path(), w.meta));
}

TEST(Contradiction, NamesTheDefaultMemberThatSetsItsOwnTarget) {
  Workspace w;
  w.member("fw", "[build]\ntarget = \"thumbv7em-none-eabihf\"\n", true);
  auto refusal = contradiction(w.dir.path(), w.meta);
  ASSERT_TRUE(refusal);
  // The manifest lies under a temporary directory, but the message names the config relative to
  // the workspace root.
  EXPECT_EQ(*refusal,
            "`fw` sets its own build target in fw/.cargo/config.toml, but it is also one of this "
            "workspace's `default-members`. Cargo does not read a member's config when it runs "
            "from the workspace root, so building it that way compiles it for this machine "
            "instead of for the target it asks for. Remove `fw` from `default-members` \u2014 "
            "trov builds it separately, from its own directory, which is the only way that "
            "config takes effect.");
}

}  // namespace
}  // namespace trov_remote::driver
