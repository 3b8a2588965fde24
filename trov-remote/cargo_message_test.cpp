// The scanner of cargo's JSON messages against a whole JSON document: the same members on every
// line cargo prints, and the same verdict on every damaged one.
#include "trov-remote/cargo_message.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace trov_remote::driver {
namespace {

// The expected texts here are written by hand, so this test still means something if the scanner
// and the JSON library share a mistake. The two tests further down only check that both readers
// agree.
TEST(CargoMessage, ReadsWhatADocumentWouldShow) {
  // Each line as the members read from it print: reason|message object, rendered|package id|
  // target object, kinds|filenames; "-" where a member is absent and "X" when the line is no
  // object.
  auto shown = [](std::string_view line) {
    auto m = CargoMessage::read(line);
    if (!m) return std::string("X");
    // An absent member and a member holding the text "-" print alike here, which is fine as long
    // as no case in the table uses such a value.
    auto text = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
    // The comma follows each entry instead of separating them, so an empty list prints nothing
    // while a list with one empty string prints ",".
    auto list = [](const std::vector<std::string>& v) {
      std::string out;
      for (const auto& s : v) out += s + ",";
      return out;
    };
    // The object flag and the rendered text print independently: a "message" object without a
    // string "rendered" of its own gives "o -", and a "message" that is an array gives "- -".
    return text(m->reason) + "|" + (m->message_is_object ? "o " : "- ") + text(m->rendered) + "|" +
           text(m->package_id) + "|" + (m->target_is_object ? "o " : "- ") + list(m->target.kind) +
           "|" + list(m->filenames);
  };
  // Several cases hold a known key at the wrong depth. In the first, the "rendered" inside "spans"
  // must not replace "a\nb"; in the second, the object and the 3 inside "filenames" are passed
  // over while "/a" and "/b" stay.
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
  // A refused line must differ from an accepted line with nothing in it: "{}" prints "-|- -|-|-
  // |", not "X".
  if (!m) return "X";
  // The angle brackets tell an empty string, "<>", from an absent member, "-". The lines with
  // `"reason":""` need this difference to prove anything.
  auto text = [](const std::optional<std::string>& v) { return v ? "<" + *v + ">" : "-"; };
  std::string out = text(m->reason) + "|" + (m->message_is_object ? "o " : "- ") +
                    text(m->rendered) + "|" + text(m->package_id) + "|" +
                    (m->target_is_object ? "o " : "- ");
  // Each entry gets its own brackets, so the lists ["a","b"] and ["ab"] print as "<a><b>" and
  // "<ab>" and cannot be confused.
  for (const auto& s : m->target.kind) out += "<" + s + ">";
  out += "|";
  for (const auto& s : m->filenames) out += "<" + s + ">";
  return out;
}

// The reference reading: it parses the line into a full nlohmann document and then picks out the
// same members. For a repeated key that document keeps the last value, which is the rule the
// scanner has to reproduce by resetting members in its `key()`.
std::optional<CargoMessage> from_document(std::string_view line) {
  // The null is for no parser callback, and false turns exceptions off: malformed input comes back
  // as a discarded value. With exceptions on, the first damaged line would end the test instead of
  // being compared.
  auto doc = nlohmann::json::parse(line, nullptr, false);
  // Valid JSON such as 42 or [] also counts as nothing, because `CargoMessage::read` accepts only
  // an object at the top.
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  CargoMessage m;
  // A null, a number or any other value that is not a string reads the same as a missing key. The
  // return type is spelled out because the branches return different types.
  auto string_of = [](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  // Items that are not strings are dropped one by one without ending the list:
  // ["a",["b"],{"kind":["c"]},"d"] gives "a" and "d". A value that is no array gives an empty
  // list.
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
  // "rendered" is looked up only inside an object, so a "message" that is plain text leaves both
  // the flag and the rendered text at their defaults.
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

// Raw literals pass backslash escapes to the readers undecoded, while ordinary literals place
// exact bytes in the line. Among the numbers, 1e309 overflows a double and must be refused, but
// 1e-400 merely shrinks towards zero and must be accepted.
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
  // The printed forms are compared because `CargoMessage` declares no equality, and a failure then
  // shows which member differs.
  for (std::string_view line : lines)
    EXPECT_EQ(shown(CargoMessage::read(line)), shown(from_document(line))) << line;
}

// Damage does not always make a line invalid: without the "r" of "reason" the key becomes "eason",
// the line is still JSON, and both readers must report the reason as absent.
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
    // The view leaves out the literal's terminating NUL, which a loop over the bare array would
    // include. The last two characters are a raw control character and a lone UTF-8 continuation
    // byte, neither of which a JSON string may hold.
    for (char c : std::string_view("{}[]\":,\\ u0e-.tnfx\x01\x80")) {
      // Starting again from the whole message keeps the damage to one byte per line. When the
      // replacement equals the byte already there, the undamaged message itself is compared.
      line = message;
      line[i] = c;
      EXPECT_EQ(shown(CargoMessage::read(line)), shown(from_document(line))) << line;
      ++checked;
    }
  }
  // Guards against loops that hardly run and so pass without testing much. Only replacements are
  // counted, 20 for each byte, so the message must be longer than 50 bytes.
  EXPECT_GT(checked, 1000u);
}

}  // namespace
}  // namespace trov_remote::driver
