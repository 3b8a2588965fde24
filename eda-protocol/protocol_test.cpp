// Tests of the loopback line protocol: how lines are recognised as stream chunks, responses and
// calls, the reading rules, and the exact text the agent writes.
#include "eda-protocol/protocol.hpp"

#include <gtest/gtest.h>

namespace trov_eda::protocol {
namespace {

using stream::StreamKind;

// If the line is accepted after all, the failure is recorded and an empty text returned, so the
// remaining lines still run.
std::string read_error(std::string_view line) {
  auto read = read_wire_message(line);
  EXPECT_FALSE(read.has_value()) << line;
  return read ? std::string() : read.error().message();
}

TEST(WireMessage, RecognisesEachShapeInOrder) {
  // The extra `ok` does not turn the line into a response, because the stream shape is tried first
  // and ignores it. In the raw string `\n` is a JSON escape, which the parser turns into the line
  // break compared below.
  auto stream = read_wire_message(R"({"id":3,"stream":"warning","data":"x\n","ok":true})");
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(std::get<StreamMessage>(*stream), (StreamMessage{3, StreamKind::Warning, "x\n"}));

  // Members arrive in reverse order with an unknown one among them, and neither matters. Comparing
  // the dumped text shows that `b` stays ahead of `a`.
  auto ok = read_wire_message(R"({"result":{"b":1,"a":[2]},"ok":true,"id":7,"extra":null})");
  ASSERT_TRUE(ok.has_value());
  const auto& response = std::get<Response>(*ok);
  EXPECT_EQ(response.id, 7u);
  ASSERT_TRUE(response.is_ok());
  EXPECT_EQ(std::get<ResponseOk>(response.result).result.dump(), R"({"b":1,"a":[2]})");

  // A null `code` and a missing `info` must both read as absent.
  auto err = read_wire_message(R"({"id":0,"ok":false,"error":{"message":"m","code":null}})");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(std::get<ResponseErr>(std::get<Response>(*err).result).error,
            (ErrorPayload{"m", std::nullopt, std::nullopt}));

  auto call = read_wire_message(R"({"id":1,"rpc":true,"method":"top"})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(std::get<RpcCall>(*call), (RpcCall{1, "top", Value()}));
  EXPECT_TRUE(std::get<RpcCall>(*call).args.is_null());
}

TEST(WireMessage, RefusesLinesThatFitNoShape) {
  const char* const kNoVariant = "data did not match any variant of untagged enum WireMessage";
  // Each entry is well-formed JSON that breaks a rule of every shape, so all give the same general
  // text. For the ids, -1 is parsed as signed, and 18446744073709551616, which is 2^64 and one
  // above the largest 64-bit value, is parsed as floating point; neither is the unsigned integer
  // an id must be.
  const std::vector<std::string_view> lines = {
      R"({"id":1,"ok":true})",                                // ok without result
      R"({"id":1,"ok":"true","result":"x"})",                 // ok as a string
      R"({"id":1,"rpc":false,"method":"top"})",               // rpc false
      R"({"id":1,"method":"top"})",                           // no rpc
      R"({"id":1,"stream":"fatal","data":"x"})",              // stream outside the five
      R"({"id":-1,"ok":true,"result":1})",                    // negative id
      R"({"id":18446744073709551616,"ok":true,"result":1})",  // id beyond 64 bits
      R"({"id":1,"id":2,"ok":true,"result":1})",              // repeated member
      R"({"id":1,"ok":false,"error":{"message":"a","message":"b"}})",
      R"([1,"stdout","x"])",
  };
  for (auto line : lines) EXPECT_EQ(read_error(line), kNoVariant) << line;
  // Cut-off text fails in the parser before any shape is tried, so its own description comes
  // through.
  EXPECT_NE(read_error("{\"id\":1,").find("parse error"), std::string::npos);
  // A line that is not UTF-8 is refused by the parser.
  EXPECT_FALSE(read_wire_message("{\"id\":1,\"stream\":\"stdout\",\"data\":\"\xff\"}"));
}

// Zero is also the default id of a fresh record, yet it must be accepted when read.
TEST(WireMessage, IdZeroIsValid) {
  auto read = read_wire_message(R"({"id":0,"ok":true,"result":""})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::get<Response>(*read).id, 0u);
}

TEST(Request, ReadsAndWrites) {
  std::string out;
  // This literal holds a real tab and line break, while the raw string below holds their escapes:
  // a multi-line script still gives a one-line record.
  write_request(out, Request{5, EvalOp{"puts \"a\tb\"\n"}});
  EXPECT_EQ(out, R"({"id":5,"op":"eval","tcl":"puts \"a\tb\"\n"})");
  // The writers append, so the text has to be emptied between cases.
  out.clear();
  write_request(out, Request{6, ShutdownOp{}});
  EXPECT_EQ(out, R"({"id":6,"op":"shutdown"})");

  // The explicit string_view picks the overload: a bare literal converts equally well to a JSON
  // value, and the call would be ambiguous.
  auto read = read_request(std::string_view(R"({"op":"eval","tcl":"x","id":9})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (Request{9, EvalOp{"x"}}));

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Unlike the wire reader, a request has one possible shape, so the exact reason reaches the
  // caller. Each text breaks a single rule, and the wording is compared in full.
  for (const Case& c : {
           Case{R"({"op":"eval","tcl":"x"})", "missing field `id`"},
           Case{R"({"id":1,"op":"eval"})", "missing field `tcl`"},
           Case{R"({"id":1})", "missing field `op`"},
           Case{R"({"id":1,"op":"run"})", "unknown variant `run`, expected `eval` or `shutdown`"},
           Case{R"({"id":1,"id":1,"op":"shutdown"})", "duplicate field `id`"},
           Case{R"({"id":"1","op":"shutdown"})", "invalid type: string \"1\", expected u64"},
       }) {
    auto r = read_request(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(Response, WritesMembersInOrder) {
  std::string out;
  // `z` before `a` would be swapped by a JSON type that sorts its members.
  write_response(out, Response::ok(4, Value::parse(R"({"z":1,"a":2})")));
  EXPECT_EQ(out, R"({"id":4,"ok":true,"result":{"z":1,"a":2}})");
  out.clear();
  write_response(out, Response::err(4, ErrorPayload{"no", std::nullopt, std::nullopt}));
  EXPECT_EQ(out, R"({"id":4,"ok":false,"error":{"message":"no"}})");
  out.clear();
  write_response(out, Response::err(4, ErrorPayload{"no", "C", "I"}));
  EXPECT_EQ(out, R"({"id":4,"ok":false,"error":{"message":"no","code":"C","info":"I"}})");

  // The object already has a member, which shows that the response's members are placed after it
  // in their usual order.
  Value event = Value::object();
  event["response"] = nullptr;
  write_response_members(event, Response::ok(2, "r"));
  EXPECT_EQ(event.dump(), R"({"response":null,"id":2,"ok":true,"result":"r"})");

  // With `info` missing from the text, the result must equal a payload built with no info.
  auto back = read_response(R"({"id":4,"ok":false,"error":{"message":"no","code":"C"}})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, Response::err(4, ErrorPayload{"no", "C", std::nullopt}));
}

}  // namespace
}  // namespace trov_eda::protocol
