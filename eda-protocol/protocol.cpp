/*
 * Reads and writes the JSON records of the tool protocol. A text is parsed once into a value tree
 * plus the names that were repeated, since the tree keeps just one member per name. Small readers
 * then fetch members, consult those names and check types, and the first failure ends that
 * record's reading. Where several shapes are possible, each is tried on the same parsed tree and
 * the individual reasons are dropped for one general text. The request and response writers append
 * to the caller's string and put members in a fixed order.
 */
#include "eda-protocol/protocol.hpp"

#include <set>
#include <vector>

#include "platform/base/try.hpp"
#include "platform/json/strict_reader.hpp"

namespace trov_eda::protocol {

namespace {

/// A parsed JSON text with the member names that appeared more than once at the outermost level
/// and inside the outermost object's `error` member (the two levels records are read from).
struct Parsed {
  Value value;
  std::set<std::string> repeated;
  std::set<std::string> repeated_in_error;
};

// Parses the text and notes repeated names in the parser callback, because they can no longer be
// seen in the finished tree. In `{"id":1,"id":2}` the second `id` fails to insert at depth 1 and
// lands in `repeated`. Repeats inside `result` or `args` are not recorded, so such lines are still
// accepted.
std::expected<Parsed, JsonError> parse(std::string_view text) {
  Parsed parsed;
  // One entry per open object: the names seen so far and the member that holds the object.
  struct Open {
    std::set<std::string> names;
    std::string holder;
  };
  std::vector<Open> open;
  std::string last_key;
  auto callback = [&](int, nlohmann::detail::parse_event_t event, Value& value) {
    using Event = nlohmann::detail::parse_event_t;
    switch (event) {
      case Event::object_start:
        // An object that is a member's value starts right after its key event, so `last_key` still
        // names that member here. The outermost object has no holder.
        open.push_back(Open{{}, open.empty() ? std::string() : last_key});
        break;
      case Event::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Event::key: {
        last_key = value.get<std::string>();
        if (open.empty()) break;
        const bool fresh = open.back().names.insert(last_key).second;
        if (!fresh && open.size() == 1) parsed.repeated.insert(last_key);
        // Depth 2 alone is not enough: the holder check keeps a repeat inside `result` from being
        // charged to the error payload.
        if (!fresh && open.size() == 2 && open.back().holder == "error")
          parsed.repeated_in_error.insert(last_key);
        break;
      }
      default:
        break;
    }
    // Returning false would make the parser drop the element from the tree.
    return true;
  };
  // The parser reports malformed text by throwing; the exception stops here and becomes an
  // ordinary error value.
  try {
    parsed.value = Value::parse(text.begin(), text.end(), callback);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(JsonError(error.what()));
  }
  return parsed;
}

/// How serde names a value of the wrong type: "invalid type: string \"x\", expected u64".
std::string invalid_type(const Value& value, std::string_view expected) {
  std::string found;
  switch (value.type()) {
    case Value::value_t::null:
      found = "null";
      break;
    case Value::value_t::boolean:
      found = value.get<bool>() ? "boolean `true`" : "boolean `false`";
      break;
    case Value::value_t::number_unsigned:
      found = "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
      break;
    case Value::value_t::number_integer:
      found = "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
      break;
    case Value::value_t::number_float:
      // dump() writes 1.5 as `1.5`, where std::to_string would give `1.500000`.
      found = "floating point `" + value.dump() + "`";
      break;
    case Value::value_t::string:
      // dump() adds the quotes and escapes. The replace handler matters for values built in code,
      // whose strings may hold invalid UTF-8 that would otherwise make dump() throw.
      found = "string " + value.dump(-1, ' ', false, Value::error_handler_t::replace);
      break;
    case Value::value_t::array:
      found = "sequence";
      break;
    default:
      found = "map";
      break;
  }
  return "invalid type: " + found + ", expected " + std::string(expected);
}

using Fault = std::unexpected<JsonError>;

// The unexpected value converts to every std::expected with a JsonError, so readers of different
// result types can all return it.
Fault fault(std::string text) { return std::unexpected(JsonError(std::move(text))); }

/// The member `name` of a record object: absent, or present and not repeated.
std::expected<const Value*, JsonError> member(const Value& object,
                                              const std::set<std::string>& repeated,
                                              std::string_view name) {
  const std::string key(name);
  // This must come before the lookup, which would find the one surviving member and hide the
  // repeat. Only names that are asked for are checked, so a repeated unknown member is passed
  // over.
  if (repeated.contains(key)) return fault("duplicate field `" + key + "`");
  auto it = object.find(key);
  // A null pointer means the member is absent; a member holding JSON null gives a pointer to that
  // null value. The pointer leads into `object` and must not outlive it.
  if (it == object.end()) return nullptr;
  return &*it;
}

// A member holding null counts as present, so `"id":null` fails later as a wrong type and not as a
// missing field.
std::expected<const Value*, JsonError> required(const Value& object,
                                                const std::set<std::string>& repeated,
                                                std::string_view name) {
  const Value* value = TRY(member(object, repeated, name));
  if (value == nullptr) return fault("missing field `" + std::string(name) + "`");
  return value;
}

std::expected<std::uint64_t, JsonError> read_id(const Value& value) {
  // The parser stores a non-negative integer of up to 64 bits as unsigned. It stores -1 as signed,
  // and 5.0 or an integer beyond 64 bits as floating point, so all of these are refused. An id set
  // in code needs an unsigned type too, since a signed 5 is stored as signed.
  if (!value.is_number_unsigned()) return fault(invalid_type(value, "u64"));
  return value.get<std::uint64_t>();
}

std::expected<std::string, JsonError> read_text(const Value& value) {
  if (!value.is_string()) return fault(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<std::optional<std::string>, JsonError> read_optional_text(const Value* value) {
  // Absent and null mean the same here; any other value that is not a string is an error.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  return TRY(read_text(*value));
}

/// The marker members: only the one boolean each accepts.
std::expected<void, JsonError> read_marker(const Value& value, bool wanted) {
  if (!value.is_boolean()) return fault(invalid_type(value, "a boolean"));
  if (value.get<bool>() != wanted) return fault(wanted ? "expected `true`" : "expected `false`");
  return {};
}

std::expected<void, JsonError> require_object(const Value& value, std::string_view record) {
  // find() on a value that is not an object reports nothing found, so without this check an array
  // would be described as a missing field.
  if (!value.is_object()) return fault(invalid_type(value, "struct " + std::string(record)));
  return {};
}

std::expected<StreamMessage, JsonError> read_stream_message(const Parsed& parsed) {
  const Value& object = parsed.value;
  TRY(require_object(object, "StreamMessage"));
  StreamMessage message;
  message.id = TRY(read_id(*TRY(required(object, parsed.repeated, "id"))));
  const std::string kind = TRY(read_text(*TRY(required(object, parsed.repeated, "stream"))));
  auto stream = stream::from_json_text(kind);
  if (!stream) {
    return fault("unknown variant `" + kind +
                 "`, expected one of `stdout`, `info`, `warning`, `critical_warning`, `error`");
  }
  message.stream = *stream;
  message.data = TRY(read_text(*TRY(required(object, parsed.repeated, "data"))));
  return message;
}

std::expected<ErrorPayload, JsonError> read_error_payload(const Value& value,
                                                          const std::set<std::string>& repeated) {
  TRY(require_object(value, "ErrorPayload"));
  ErrorPayload payload;
  payload.message = TRY(read_text(*TRY(required(value, repeated, "message"))));
  payload.code = TRY(read_optional_text(TRY(member(value, repeated, "code"))));
  payload.info = TRY(read_optional_text(TRY(member(value, repeated, "info"))));
  return payload;
}

// Tries success, then failure. The required values of `ok` exclude each other, so at most one
// attempt can succeed. For `{"id":1,"ok":true}` the first lacks `result`, the second rejects
// `true`, and the caller gets the general text.
std::expected<ResponseResult, JsonError> read_outcome(const Parsed& parsed) {
  const Value& object = parsed.value;
  // Each attempt is a lambda called on the spot, so that an early return from TRY ends the attempt
  // and not the whole function.
  auto ok = [&]() -> std::expected<ResponseResult, JsonError> {
    TRY(read_marker(*TRY(required(object, parsed.repeated, "ok")), true));
    const Value* result = TRY(required(object, parsed.repeated, "result"));
    return ResponseOk{OkMarker{true}, *result};
  }();
  if (ok) return ok;
  auto err = [&]() -> std::expected<ResponseResult, JsonError> {
    TRY(read_marker(*TRY(required(object, parsed.repeated, "ok")), false));
    const Value* error = TRY(required(object, parsed.repeated, "error"));
    // The payload is checked against the names repeated inside `error`, not those of the outer
    // object.
    return ResponseErr{ErrMarker{false}, TRY(read_error_payload(*error, parsed.repeated_in_error))};
  }();
  if (err) return err;
  return fault("data did not match any variant of untagged enum ResponseResult");
}

std::expected<Response, JsonError> read_response_object(const Parsed& parsed) {
  TRY(require_object(parsed.value, "Response"));
  Response response;
  response.id = TRY(read_id(*TRY(required(parsed.value, parsed.repeated, "id"))));
  response.result = TRY(read_outcome(parsed));
  return response;
}

std::expected<RpcCall, JsonError> read_rpc_call(const Parsed& parsed) {
  const Value& object = parsed.value;
  TRY(require_object(object, "RpcCall"));
  RpcCall call;
  call.id = TRY(read_id(*TRY(required(object, parsed.repeated, "id"))));
  TRY(read_marker(*TRY(required(object, parsed.repeated, "rpc")), true));
  call.method = TRY(read_text(*TRY(required(object, parsed.repeated, "method"))));
  // Without `args` the call keeps its default null, so an absent member and an explicit null read
  // alike.
  if (const Value* args = TRY(member(object, parsed.repeated, "args"))) call.args = *args;
  return call;
}

std::expected<Request, JsonError> read_request_parsed(const Parsed& parsed) {
  const Value& object = parsed.value;
  TRY(require_object(object, "Request"));
  Request request;
  request.id = TRY(read_id(*TRY(required(object, parsed.repeated, "id"))));
  const std::string op = TRY(read_text(*TRY(required(object, parsed.repeated, "op"))));
  if (op == "eval") {
    request.op = EvalOp{TRY(read_text(*TRY(required(object, parsed.repeated, "tcl"))))};
  } else if (op == "shutdown") {
    // A `tcl` member on a shutdown request is never looked at.
    request.op = ShutdownOp{};
  } else {
    return fault("unknown variant `" + op + "`, expected `eval` or `shutdown`");
  }
  return request;
}

// Gives text without indentation, with non-ASCII characters kept as they are. Line breaks inside
// strings come out escaped, so the record stays on one line, and invalid UTF-8 is replaced instead
// of throwing.
std::string compact(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace

Response Response::ok(std::uint64_t id, Value result) {
  return Response{id, ResponseOk{OkMarker{true}, std::move(result)}};
}

Response Response::err(std::uint64_t id, ErrorPayload error) {
  return Response{id, ResponseErr{ErrMarker{false}, std::move(error)}};
}

// Malformed JSON returns at once with the parser's own description; the general text means valid
// JSON of no known shape. The order decides for lines that fit twice: one with `stream`, `data`,
// `ok` and `result` is read as a stream chunk.
std::expected<WireMessage, JsonError> read_wire_message(std::string_view line) {
  const Parsed parsed = TRY(parse(line));
  if (auto stream = read_stream_message(parsed)) return WireMessage(std::move(*stream));
  if (auto response = read_response_object(parsed)) return WireMessage(std::move(*response));
  if (auto call = read_rpc_call(parsed)) return WireMessage(std::move(*call));
  return fault("data did not match any variant of untagged enum WireMessage");
}

std::expected<Request, JsonError> read_request(const Value& value) {
  // Repeated members cannot survive in a value that is already built.
  return read_request_parsed(Parsed{value, {}, {}});
}

std::expected<Request, JsonError> read_request(std::string_view text) {
  return read_request_parsed(TRY(parse(text)));
}

std::expected<Response, JsonError> read_response(std::string_view text) {
  return read_response_object(TRY(parse(text)));
}

// Appends without clearing `out` and adds no line break. Only the Tcl text is free-form and needs
// escaping.
void write_request(std::string& out, const Request& request) {
  out += "{\"id\":";
  out += std::to_string(request.id);
  if (const auto* eval = std::get_if<EvalOp>(&request.op)) {
    out += ",\"op\":\"eval\",\"tcl\":";
    platform::json::append_string(out, eval->tcl);
  } else {
    out += ",\"op\":\"shutdown\"";
  }
  out += '}';
}

Value error_payload_json(const ErrorPayload& payload) {
  Value object = Value::object();
  object["message"] = payload.message;
  // Presence is tested, not content: an absent code leaves the member out instead of writing null.
  if (payload.code) object["code"] = *payload.code;
  if (payload.info) object["info"] = *payload.info;
  return object;
}

void write_response(std::string& out, const Response& response) {
  out += "{\"id\":";
  out += std::to_string(response.id);
  // The written `ok` follows from the alternative held; the marker's stored value is not
  // consulted.
  if (const auto* ok = std::get_if<ResponseOk>(&response.result)) {
    out += ",\"ok\":true,\"result\":";
    out += compact(ok->result);
  } else {
    const auto& err = std::get<ResponseErr>(response.result);
    out += ",\"ok\":false,\"error\":";
    out += compact(error_payload_json(err.error));
  }
  out += '}';
}

// New names go after the members already there, but a name that `object` already has is
// overwritten in its old place.
void write_response_members(Value& object, const Response& response) {
  object["id"] = response.id;
  if (const auto* ok = std::get_if<ResponseOk>(&response.result)) {
    object["ok"] = true;
    object["result"] = ok->result;
  } else {
    object["ok"] = false;
    object["error"] = error_payload_json(std::get<ResponseErr>(response.result).error);
  }
}

}  // namespace trov_eda::protocol
