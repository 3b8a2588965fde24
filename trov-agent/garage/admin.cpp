// File: trov-agent/garage/admin.cpp
#include "trov-agent/garage/admin.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "platform/async/blocking.hpp"
#include "platform/json/strict_reader.hpp"
#include "platform/text/charset.hpp"

namespace platform::json {

// Talks to the object store's admin API over loopback HTTP and turns its JSON answers into typed
// results or a GarageError. Requests pass through Admin::call, which builds them, runs them on the
// blocking pool and hands the response to Admin::decode. The wait for readiness is a polling loop
// over the same path. A grant needs the ids that ensure_key and ensure_bucket return, so allow
// comes after both. The Record specialisations tie JSON member names to struct members and must be
// declared before read_record is used with those types.
template <>
struct Record<trov_agent::garage::CreatedKey> {
  static constexpr std::string_view name = "CreatedKey";
  static constexpr auto fields =
      std::make_tuple(field("accessKeyId", &trov_agent::garage::CreatedKey::access_key_id),
                      field("secretAccessKey", &trov_agent::garage::CreatedKey::secret_access_key));
};

// Other members of an answer are ignored, so the same record reads both the CreateBucket and the
// GetBucketInfo answer.
template <>
struct Record<trov_agent::garage::CreatedBucket> {
  static constexpr std::string_view name = "CreatedBucket";
  static constexpr auto fields =
      std::make_tuple(field("id", &trov_agent::garage::CreatedBucket::id));
};

}  // namespace platform::json

namespace trov_agent::garage {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

/// The record read from an already parsed answer, under the strict rules (every member required,
/// none null, others ignored, or an array of the members in order).
template <class T>
std::optional<T> read_record(const json& value) {
  // The strict reader takes text, so the parsed value is written out again; this puts the strict
  // member rules on top of the plain syntax check made in decode.
  auto record = platform::json::read<T>(value.dump(), platform::json::Trailing::WhiteSpaceOnly);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Requests are built outside the coroutines: g++ 12 cannot compile braced lists of string literals
// inside them.

Endpoint key_info_endpoint(const std::string& id) {
  // CreatedKey requires secretAccessKey, so the secret is asked for explicitly; an answer without
  // it would fail in read_record and make find_key return Unexpected.
  return Endpoint("GetKeyInfo", {{"id", id}, {"showSecretKey", "true"}});
}

Endpoint bucket_info_endpoint(const std::string& alias) {
  return Endpoint("GetBucketInfo", {{"globalAlias", alias}});
}

// nlohmann's json turns a brace list of pairs that start with a string into an object, so the name
// trov-dev gives {"name":"trov-dev"} and not a nested array.
json create_key_body(const std::string& name) { return json{{"name", name}}; }

json create_bucket_body(const std::string& alias) { return json{{"globalAlias", alias}}; }

// Both arguments are ids taken from earlier answers, not the bucket's alias or the key's name.
json allow_body(const std::string& bucket_id, const std::string& access_key_id) {
  return json{{"bucketId", bucket_id},
              {"accessKeyId", access_key_id},
              {"permissions", json{{"read", true}, {"write", true}, {"owner", false}}}};
}

// The presence of a body picks the method, so an empty string would still make a POST. The body is
// tested twice before it is moved into the request; moving it earlier would upset that order.
platform::curl::Request make_request(const std::string& base, const std::string& token,
                                     const Endpoint& endpoint, std::optional<std::string> body,
                                     std::chrono::milliseconds limit) {
  platform::curl::Request request;
  request.method = body ? "POST" : "GET";
  request.url = base + "/v2/" + endpoint.url_part();
  request.headers.push_back("Authorization: Bearer " + token);
  if (body) request.headers.emplace_back("Content-Type: application/json");
  request.body = std::move(body);
  request.limits.total = limit;
  return request;
}

/// The blocking half of a call, for the pool. Made outside the coroutine: g++ 12 destroys a
/// lambda's init-captures twice when the lambda is built inside one.
std::function<std::expected<platform::curl::Response, platform::curl::CurlError>()> perform_job(
    std::shared_ptr<platform::curl::Client> client, platform::curl::Request request) {
  // The job owns its request and a share of the client, so both stay alive while a pool thread
  // works, whatever happens to the caller. std::function needs copyable captures, which rules out
  // a unique_ptr here.
  return [client = std::move(client), request = std::move(request)] {
    return client->perform(request);
  };
}

}  // namespace

std::string Endpoint::text() const {
  std::string out = name;
  char separator = '?';
  for (const auto& [key, value] : query) {
    // The separator is '?' for the first pair and '&' afterwards: id K1 gives
    // GetKeyInfo?id=K1&showSecretKey=true, and an empty query leaves the bare name.
    out += separator + key + "=" + value;
    separator = '&';
  }
  return out;
}

std::string Endpoint::url_part() const {
  std::string out = name;
  char separator = '?';
  for (const auto& [key, value] : query) {
    // Keys go in unencoded and must already fit a URL. The alias a&b becomes globalAlias=a%26b;
    // left as it is, its '&' would start another parameter.
    out += separator + key + "=" + platform::curl::percent_encode(value);
    separator = '&';
  }
  return out;
}

// The base ends at the port, because make_request adds "/v2/" with its own leading slash.
Admin::Admin(std::uint16_t admin_port, std::string token, AdminTiming timing)
    : base_("http://127.0.0.1:" + std::to_string(admin_port)),
      token_(std::move(token)),
      timing_(timing),
      client_(std::make_shared<platform::curl::Client>()) {}

// The endpoint is held by reference across the suspension, so it must outlive the await. Callers
// here await at once, which keeps a temporary alive, or pass a parameter held in their own
// coroutine frame.
asio::awaitable<std::expected<json, GarageError>> Admin::call(const Endpoint& endpoint,
                                                              std::optional<std::string> body,
                                                              std::chrono::milliseconds limit) {
  auto job = perform_job(client_, make_request(base_, token_, endpoint, std::move(body), limit));
  auto response = co_await platform::async::run_blocking(std::move(job));
  // An error here means that no HTTP response was obtained; a response with a refusing status goes
  // on to decode and becomes AdminRefused instead.
  if (!response) co_return std::unexpected(GarageError::admin(platform::Cause(response.error())));
  co_return decode(endpoint.text(), *response);
}

asio::awaitable<std::expected<json, GarageError>> Admin::get(Endpoint endpoint) {
  co_return co_await call(endpoint, std::nullopt, timing_.call_limit);
}

asio::awaitable<std::expected<json, GarageError>> Admin::post(Endpoint endpoint, json body) {
  // nlohmann's json keeps object members sorted by name, which is the order the store expects.
  co_return co_await call(endpoint, body.dump(), timing_.call_limit);
}

std::expected<json, GarageError> Admin::decode(std::string_view endpoint,
                                               const platform::curl::Response& response) {
  if (response.status >= 200 && response.status <= 299) {
    // With exceptions off, bad JSON gives a discarded value instead of a throw, hence the test
    // below. A 204 with an empty body fails too, so even a call whose answer is dropped, such as
    // allow, needs a JSON body.
    json value = json::parse(response.body, nullptr, /*allow_exceptions=*/false);
    if (response.body.empty() || value.is_discarded())
      return std::unexpected(GarageError::unexpected(std::string(endpoint)));
    return value;
  }
  // Any status outside 200 to 299 ends here, a 302 as much as a 409; ensure_bucket depends on the
  // status being kept.
  return std::unexpected(GarageError::admin_refused(
      static_cast<std::uint16_t>(response.status),
      platform::text::decode_charset(response.body,
                                     platform::text::charset_of(response.content_type))));
}

namespace {

std::optional<std::uint64_t> layout_version_of(const json& status) {
  if (!status.is_object()) return std::nullopt;
  const auto it = status.find("layoutVersion");
  if (it == status.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Parsed non-negative integers are stored as unsigned, so this serves values held as signed. The
  // sign is checked first because -1 would wrap to a huge version.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<std::uint64_t, GarageError>> Admin::layout_version() {
  auto status = co_await get(Endpoint("GetClusterStatus"));
  if (!status) co_return std::unexpected(std::move(status).error());
  const auto version = layout_version_of(*status);
  // Valid JSON without a usable version is an error here, whereas wait_until_ready would try
  // again.
  if (!version) co_return std::unexpected(GarageError::unexpected("GetClusterStatus"));
  co_return *version;
}

// A round makes an attempt, asks whether the server still runs, then checks the deadline. So there
// is at least one attempt even with a zero wait, and a server that has ended is reported as Exited
// even when the deadline has passed too. Errors of single attempts are dropped.
asio::awaitable<std::expected<void, GarageError>> Admin::wait_until_ready(
    std::function<bool()> still_running) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timing_.ready_within;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // No attempt may outlast the wait: a store that accepts and never answers must not hold the
    // start-up past its deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // What is left can be negative, since the pause comes after the deadline check. With a wait of
    // 60000 ms and a pause of 250, an attempt failing at 59900 sleeps until about 60150; left is
    // then -150 and the final attempt gets 1 ms.
    auto status = co_await call(Endpoint("GetClusterStatus"), std::nullopt,
                                std::max(left, std::chrono::milliseconds(1)));
    if (status && layout_version_of(*status)) co_return std::expected<void, GarageError>();
    // A server that has ended will never answer: waiting out the deadline would only hide why.
    if (still_running && !still_running()) co_return std::unexpected(GarageError::exited({}, {}));
    if (Clock::now() >= deadline) {
      // The cast drops fractions: a wait of 1500 ms is reported as 1 second.
      co_return std::unexpected(GarageError::never_ready(
          std::chrono::duration_cast<std::chrono::seconds>(timing_.ready_within)));
    }
    // Awaiting the timer suspends the coroutine and leaves the executor's thread free for other
    // work, which a sleep would not.
    timer.expires_after(timing_.pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<std::expected<std::optional<CreatedKey>, GarageError>> Admin::find_key(
    std::string name) {
  auto keys = co_await get({"ListKeys"});
  if (!keys) co_return std::unexpected(std::move(keys).error());
  // An answer that is not an array counts as an empty list, so ensure_key goes on to create the
  // key.
  if (!keys->is_array()) co_return std::optional<CreatedKey>();
  for (const json& entry : *keys) {
    if (!entry.is_object()) continue;
    const auto entry_name = entry.find("name");
    // The type is tested before get_ref, which throws on a value that is not a string.
    if (entry_name == entry.end() || !entry_name->is_string() ||
        entry_name->get_ref<const std::string&>() != name)
      continue;
    // A matching entry without an id is an error and is not skipped: skipping it would report the
    // key as absent and make ensure_key create another.
    const auto id = entry.find("id");
    if (id == entry.end() || !id->is_string())
      co_return std::unexpected(GarageError::unexpected("ListKeys"));
    // The list supplies just the id; the secret comes from this second call. The first entry with
    // the name decides the result, so later duplicates are not looked at.
    auto info = co_await get(key_info_endpoint(id->get<std::string>()));
    if (!info) co_return std::unexpected(std::move(info).error());
    auto key = read_record<CreatedKey>(*info);
    if (!key) co_return std::unexpected(GarageError::unexpected("GetKeyInfo"));
    co_return std::optional(std::move(*key));
  }
  co_return std::optional<CreatedKey>();
}

asio::awaitable<std::expected<CreatedKey, GarageError>> Admin::ensure_key(
    std::string name, const platform::log::Logger& log) {
  auto found = co_await find_key(name);
  if (!found) co_return std::unexpected(std::move(found).error());
  // The check above catches a failed lookup; this one tells a found key from an absent one. Mixing
  // them up would create a key after a mere connection error.
  if (*found) {
    log.info("reusing the key this store was set up with", {{"key", (*found)->access_key_id}});
    co_return std::move(**found);
  }
  auto created = co_await post(Endpoint("CreateKey"), create_key_body(name));
  if (!created) co_return std::unexpected(std::move(created).error());
  // The creation answer must already carry the secret, as no GetKeyInfo call follows on this path.
  auto key = read_record<CreatedKey>(*created);
  if (!key) co_return std::unexpected(GarageError::unexpected("CreateKey"));
  co_return std::move(*key);
}

// Creates first and looks up after a conflict, the reverse of ensure_key, so there is no gap
// between a lookup and the creation in which the alias could be taken.
asio::awaitable<std::expected<std::string, GarageError>> Admin::ensure_bucket(
    std::string name, const platform::log::Logger& log) {
  auto created = co_await post(Endpoint("CreateBucket"), create_bucket_body(name));
  if (created) {
    auto bucket = read_record<CreatedBucket>(*created);
    if (!bucket) co_return std::unexpected(GarageError::unexpected("CreateBucket"));
    co_return std::move(bucket->id);
  }
  const GarageError& error = created.error();
  // Just a 409 refusal means that the alias is in use; transport errors, bad answers and other
  // statuses go back to the caller unchanged.
  if (error.kind() != GarageError::Kind::AdminRefused || error.status() != 409)
    co_return std::unexpected(std::move(created).error());
  // The alias is taken: the bucket exists from an earlier start, so it is taken over.
  auto info = co_await get(bucket_info_endpoint(name));
  if (!info) co_return std::unexpected(std::move(info).error());
  auto bucket = read_record<CreatedBucket>(*info);
  if (!bucket) co_return std::unexpected(GarageError::unexpected("GetBucketInfo"));
  log.info("adopting a bucket that already exists", {{"bucket", name}});
  co_return std::move(bucket->id);
}

asio::awaitable<std::expected<void, GarageError>> Admin::allow(std::string bucket_id,
                                                               std::string access_key_id) {
  // The content of the answer is not used: post has already checked for a 2xx status and a JSON
  // body.
  auto granted = co_await post(Endpoint("AllowBucketKey"), allow_body(bucket_id, access_key_id));
  if (!granted) co_return std::unexpected(std::move(granted).error());
  co_return std::expected<void, GarageError>();
}

}  // namespace trov_agent::garage
