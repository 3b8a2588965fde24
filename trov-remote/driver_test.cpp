// The driver session's decisions without cargo: event wire forms, what is delivered, the metadata
// subset, the units of a workspace and the refusal of a contradictory one. Real cargo runs are in
// tests/sessions-e2e.
#include "trov-remote/driver.hpp"

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.hpp"

namespace trov_remote::driver {
namespace {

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
  for (const auto& text : lines) {
    const auto event = DriverEvent::line(text);
    EXPECT_EQ(event_text(event),
              event.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << text;
  }
}

TEST(IsDeliverable, KeepsProductsAndDropsBuildFiles) {
  const std::pair<const char*, bool> cases[] = {
      {"/t/debug/driver", true},      {"/t/debug/libx.so", true},   {"/t/debug/libx.a", true},
      {"/t/debug/.hidden", true},     {"/t/debug/driver.d", false}, {"/t/debug/libx.rlib", false},
      {"/t/debug/libx.rmeta", false}, {"/t/debug/x.d.txt", true},
  };
  for (const auto& [path, deliverable] : cases)
    EXPECT_EQ(is_deliverable(path), deliverable) << path;
}

TEST(CargoMessage, ReadsWhatADocumentWouldShow) {
  // Each line as the members read from it print: reason|message object, rendered|package id|
  // target object, kinds|filenames; "-" where a member is absent and "X" when the line is no
  // object.
  auto shown = [](std::string_view line) {
    auto m = CargoMessage::read(line);
    if (!m) return std::string("X");
    auto text = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
    auto list = [](const std::vector<std::string>& v) {
      std::string out;
      for (const auto& s : v) out += s + ",";
      return out;
    };
    return text(m->reason) + "|" + (m->message_is_object ? "o " : "- ") + text(m->rendered) + "|" +
           text(m->package_id) + "|" + (m->target_is_object ? "o " : "- ") + list(m->target.kind) +
           "|" + list(m->filenames);
  };
  const std::pair<const char*, const char*> cases[] = {
      {R"({"reason":"compiler-message","message":{"rendered":"a\nb","spans":[{"rendered":"no"}]}})",
       "compiler-message|o a\nb|-|- |"},
      {R"({"reason":"compiler-artifact","package_id":"p","target":{"kind":["bin","x"],)"
       R"("name":"kind"},"filenames":["/a","/b",{"kind":["no"]},3]})",
       "compiler-artifact|- -|p|o bin,x,|/a,/b,"},
      // A repeated key counts by its last value, and only a string or an object counts at all.
      {R"({"reason":"a","reason":"b","message":{"rendered":"x"},"message":[1]})", "b|- -|-|- |"},
      {R"({"reason":1,"target":{"kind":["a"]},"target":{"kind":"b"},"package_id":null})",
       "-|- -|-|o |"},
      {R"({"filenames":["/a"],"filenames":["/b"],"x":{"reason":"inner"},"message":{"x":{"rendered":"no"}}})",
       "-|o -|-|- |/b,"},
      {R"({"reason":"a"} trailing)", "X"},
      {R"({"reason":"a")", "X"},
      {R"([{"reason":"a"}])", "X"},
      {R"("reason")", "X"},
      {"{}", "-|- -|-|- |"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(shown(line), expected) << line;
}

/// What a whole document shows of the members `CargoMessage` holds, printed as in
/// `CargoMessage.ReadsWhatADocumentWouldShow`; "X" when `line` is no JSON object.
std::string shown(const std::optional<CargoMessage>& m) {
  if (!m) return "X";
  auto text = [](const std::optional<std::string>& v) { return v ? "<" + *v + ">" : "-"; };
  std::string out = text(m->reason) + "|" + (m->message_is_object ? "o " : "- ") +
                    text(m->rendered) + "|" + text(m->package_id) + "|" +
                    (m->target_is_object ? "o " : "- ");
  for (const auto& s : m->target.kind) out += "<" + s + ">";
  out += "|";
  for (const auto& s : m->filenames) out += "<" + s + ">";
  return out;
}

std::optional<CargoMessage> from_document(std::string_view line) {
  auto doc = nlohmann::json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  CargoMessage m;
  auto string_of = [](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  auto strings_of = [](const nlohmann::json& object, const char* key) {
    std::vector<std::string> out;
    auto found = object.find(key);
    if (found != object.end() && found->is_array())
      for (const auto& item : *found)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
  };
  m.reason = string_of(doc, "reason");
  m.package_id = string_of(doc, "package_id");
  if (auto found = doc.find("message"); found != doc.end() && found->is_object()) {
    m.message_is_object = true;
    m.rendered = string_of(*found, "rendered");
  }
  if (auto found = doc.find("target"); found != doc.end() && found->is_object()) {
    m.target_is_object = true;
    m.target.kind = strings_of(*found, "kind");
  }
  m.filenames = strings_of(doc, "filenames");
  return m;
}

TEST(CargoMessage, AgreesWithAWholeDocumentOnEveryLine) {
  // Cargo's own messages (shortened), then what a line may hold: escapes of every kind, unicode
  // as bytes and as escapes, surrogate pairs, numbers at the edges of what a float holds, nesting,
  // and lines that are not JSON at all.
  const char* lines[] = {
      R"({"reason":"compiler-message","package_id":"path+file:///w/c1#0.1.0","manifest_path":"/w/c1/Cargo.toml",)"
      R"("target":{"kind":["lib"],"crate_types":["lib"],"name":"c1","src_path":"/w/c1/src/lib.rs","edition":"2021",)"
      R"("doc":true,"doctest":true,"test":true},"message":{"rendered":"\u001b[0m\u001b[1m\u001b[33mwarning\u001b[0m: unused variable: `unused`\n  |\n2 | let unused = 1;\n","$message_type":"diagnostic",)"
      R"("children":[{"children":[],"code":null,"level":"note","message":"`#[warn(unused_variables)]` on by default","rendered":null,"spans":[]}],)"
      R"("code":{"code":"unused_variables","explanation":null},"level":"warning","message":"unused variable: `unused`",)"
      R"("spans":[{"byte_end":32,"byte_start":26,"column_end":15,"column_start":9,"expansion":null,"file_name":"src/lib.rs",)"
      R"("is_primary":true,"label":null,"line_end":2,"line_start":2,"suggested_replacement":null,)"
      R"("suggestion_applicability":null,"text":[{"highlight_end":15,"highlight_start":9,"text":"    let unused = 1;"}]}]}})",
      R"({"reason":"compiler-artifact","package_id":"path+file:///w/app#0.1.0","manifest_path":"/w/Cargo.toml",)"
      R"("target":{"kind":["bin"],"crate_types":["bin"],"name":"app"},"profile":{"opt_level":"0","debuginfo":2,)"
      R"("debug_assertions":true,"overflow_checks":true,"test":false},"features":[],)"
      R"("filenames":["/w/target/debug/app","/w/target/debug/app.d"],"executable":"/w/target/debug/app","fresh":true})",
      R"({"reason":"build-finished","success":true})",
      R"({"reason":"a\"b\\c\/d\b\f\n\r\t","package_id":"\u0041\u00e9\u20ac\ud83d\ude00\u0000z"})",
      "{\"reason\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}",
      R"({"re\u0061son":"escaped key","message":{"rend\u0065red":"r"}})",
      R"({"reason":"\uD83D\uDE00 upper-case hex"})",
      R"({"reason":"\ud83d lone high"})",
      R"({"reason":"\ude00 lone low"})",
      R"({"reason":"\ud83d\u0041 high then no low"})",
      R"({"reason":"\ud83d\ud83d two highs"})",
      R"({"reason":"\x"})",
      R"({"reason":"\u12"})",
      R"({"reason":"\u12g4"})",
      R"({"reason":"\)",
      "{\"reason\":\"raw\ttab\"}",
      "{\"reason\":\"raw\x01control\"}",
      "{\"reason\":\"del\x7f is fine\"}",
      "{\"reason\":\"bad \xc3\x28\"}",
      "{\"reason\":\"overlong \xc0\xaf\"}",
      "{\"reason\":\"surrogate as bytes \xed\xa0\x80\"}",
      "{\"reason\":\"truncated \xe2\x82\"}",
      "{\"x\":\"bad in a string nobody reads \xff\"}",
      "{\"x\":\"escape \\q in a string nobody reads\"}",
      "{\"x\xff\":1}",
      "{\"reason\":\"ok\"}\xef\xbb\xbf",
      R"({"n":[0,-0,1,-1,0.5,-0.5e+3,1E-7,12345678901234567890123,1e308,1e-400,2.5e-308]})",
      R"({"n":1e309})",
      R"({"n":-1e400})",
      R"({"n":1)"
      R"(000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000)"
      R"(000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000)"
      R"(000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000)"
      R"(0000000000000000000000000000000000000000000000000000000000000000000000})",
      R"({"n":01})",
      R"({"n":1.})",
      R"({"n":.5})",
      R"({"n":-})",
      R"({"n":+1})",
      R"({"n":1e})",
      R"({"n":1e+})",
      R"({"n":0x10})",
      R"({"l":[true,false,null]})",
      R"({"l":tru})",
      R"({"l":nul})",
      R"({"l":True})",
      R"({"l":truex})",
      " \t\r\n{ \"reason\" : \"spaced\" , \"filenames\" : [ \"/a\" , \"/b\" ] } \n",
      R"({"reason":"a",})",
      R"({"filenames":["/a",]})",
      R"({"reason" "a"})",
      R"({"reason":"a" "b"})",
      R"({reason:"a"})",
      R"({'reason':'a'})",
      R"({"reason":"a"} // comment)",
      R"({"reason":"a"}{"reason":"b"})",
      R"({"a":[[[[[[[[[[{"reason":"deep"}]]]]]]]]]],"reason":"top"})",
      R"({"target":{"kind":["a",["b"],{"kind":["c"]},"d"]},"filenames":[["/x"],"/y"]})",
      R"({"target":{"x":{"kind":["inner"]},"kind":["outer"]}})",
      R"({"message":{"children":[{"rendered":"child"}],"rendered":"own"},"message":{"rendered":1}})",
      R"({"message":"text","target":[],"filenames":{"a":"b"}})",
      R"({"":"","reason":""})",
      "{}",
      "[]",
      "\"reason\"",
      "42",
      "null",
      "",
      " ",
      "{",
      "}",
      "{\"reason\":\"a\"}\x00",
      "not json",
  };
  for (std::string_view line : lines)
    EXPECT_EQ(shown(CargoMessage::read(line)), shown(from_document(line))) << line;
}

TEST(CargoMessage, AgreesWithAWholeDocumentOnEveryDamagedMessage) {
  // Each byte of a message taken away, and replaced by each of the characters that matter to a
  // JSON reader: every such line is read as a whole document would read it.
  const std::string message =
      R"({"reason":"compiler-artifact","package_id":"p \u00e9","target":{"kind":["lib","x"],)"
      R"("n":-1.5e3},"message":{"rendered":"a\n\u001b[0m\"q\"","l":[true,null,false,0]},)"
      R"("filenames":["/a\/b","c"]})";
  std::size_t checked = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    std::string line = message;
    line.erase(i, 1);
    EXPECT_EQ(shown(CargoMessage::read(line)), shown(from_document(line))) << line;
    for (char c : std::string_view("{}[]\":,\\ u0e-.tnfx\x01\x80")) {
      line = message;
      line[i] = c;
      EXPECT_EQ(shown(CargoMessage::read(line)), shown(from_document(line))) << line;
      ++checked;
    }
  }
  EXPECT_GT(checked, 1000u);
}

TEST(Metadata, ReadsItsSubsetAndRefusesWhatIsNotMetadata) {
  auto meta = Metadata::parse(
      R"({"packages":[{"id":"a 0.1","name":"a","manifest_path":"/w/a/Cargo.toml","x":1}],)"
      R"("workspace_members":["a 0.1"],"version":1})");
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->packages.size(), 1u);
  EXPECT_EQ(meta->packages[0].name, "a");
  EXPECT_EQ(meta->workspace_members, std::vector<std::string>{"a 0.1"});
  EXPECT_TRUE(meta->workspace_default_members.empty());
  for (const char* bad : {"", "[]", "{}", "not json", R"({"packages":[{"id":"a","name":"a"}]})"})
    EXPECT_FALSE(Metadata::parse(bad)) << bad;
}

/// A workspace at the root with members `names`, each setting its own target when listed in
/// `targeted`.
struct Workspace {
  platform::testing::TempDir dir;
  Metadata meta;

  void member(const std::string& name, const char* config, bool is_default) {
    auto manifest = dir.write(name + "/Cargo.toml", "[package]\n");
    if (config) dir.write(name + "/.cargo/config.toml", config);
    const std::string id = "path+file://" + name + "#0.1.0";
    meta.packages.push_back(Package{id, name, manifest});
    meta.workspace_members.push_back(id);
    if (is_default) meta.workspace_default_members.push_back(id);
  }
};

TEST(Units, WorkspaceFirstThenSeparatelyTargetedMembersByName) {
  Workspace w;
  w.member("zeta", "[build]\ntarget = \"thumbv7em-none-eabihf\"\n", false);
  w.member("plain", nullptr, true);
  w.member("alpha", "[build]\ntarget = 3\n", false);  // whatever the value
  w.member("broken", "[build\ntarget = \"x\"\n", false);
  w.member("other", "[profile]\ntarget = \"x\"\n", false);
  auto got = units(w.dir.path(), w.meta);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Unit{w.dir.path(), "workspace"}));
  EXPECT_EQ(got[1], (Unit{w.dir / "alpha", "alpha"}));
  EXPECT_EQ(got[2], (Unit{w.dir / "zeta", "zeta"}));
  EXPECT_FALSE(contradiction(w.dir.path(), w.meta));
  // Without metadata: the workspace alone, no refusal.
  EXPECT_EQ(units(w.dir.path(), std::nullopt).size(), 1u);
  EXPECT_FALSE(contradiction(w.dir.path(), std::nullopt));
}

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
