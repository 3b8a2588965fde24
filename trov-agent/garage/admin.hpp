// File: trov-agent/garage/admin.hpp
// The client of Garage's admin API v2: authenticated GET and POST with JSON answers, the readiness
// wait, the cluster's layout version, and the key and bucket calls of provisioning.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/curl/client.hpp"
#include "platform/log/logger.hpp"
#include "trov-agent/garage/error.hpp"

namespace trov_agent::garage {

/// How long the admin client waits. Tests shorten these; the agent uses the defaults.
struct AdminTiming {
  /// The readiness wait ends this long after it began; each attempt is bounded by what is left.
  std::chrono::milliseconds ready_within{60000};
  /// The pause between two readiness attempts.
  std::chrono::milliseconds pause{250};
  /// The longest any other admin call may take.
  std::chrono::milliseconds call_limit{60000};
};

/// What the agent takes from an answer about a key (JSON `accessKeyId`, `secretAccessKey`).
struct CreatedKey {
  std::string access_key_id;
  std::string secret_access_key;
};

/// What the agent takes from an answer about a bucket (JSON `id`).
struct CreatedBucket {
  std::string id;
};

/// An admin endpoint with its query: the name is sent as it is, each value percent-encoded;
/// errors show the query as written.
struct Endpoint {
  using Query = std::vector<std::pair<std::string, std::string>>;
  // Constructors rather than aggregate initialisation: g++ 12 rejects braced string literals as
  // coroutine arguments ("array used as initializer").
  Endpoint(std::string endpoint_name) : name(std::move(endpoint_name)) {}
  Endpoint(std::string endpoint_name, Query endpoint_query)
      : name(std::move(endpoint_name)), query(std::move(endpoint_query)) {}

  std::string name;
  Query query;

  /// "GetKeyInfo?id=<id>&showSecretKey=true", values as written.
  std::string text() const;
  /// The same with every query value percent-encoded, for the URL.
  std::string url_part() const;
};

/// The admin client: one HTTP connection to "http://127.0.0.1:<admin port>/v2/", every request
/// carrying the bearer token. Calls are made one at a time, on the blocking pool.
class Admin {
 public:
  Admin(std::uint16_t admin_port, std::string token, AdminTiming timing = {});

  /// GET /v2/<endpoint>; the decoded answer.
  boost::asio::awaitable<std::expected<nlohmann::json, GarageError>> get(Endpoint endpoint);
  /// POST /v2/<endpoint> with `body` as compact JSON (object members in name order).
  boost::asio::awaitable<std::expected<nlohmann::json, GarageError>> post(Endpoint endpoint,
                                                                          nlohmann::json body);
  /// A 2xx answer's body as one JSON value (`Unexpected` with the endpoint's text when it is empty
  /// or not JSON); any other status is `AdminRefused` with the body decoded by its charset.
  static std::expected<nlohmann::json, GarageError> decode(
      std::string_view endpoint, const platform::curl::Response& response);

  /// The cluster's layout version (member `layoutVersion` of GetClusterStatus).
  boost::asio::awaitable<std::expected<std::uint64_t, GarageError>> layout_version();
  /// Polls the layout version until it answers; `NeverReady` once the wait has run out. After
  /// each attempt that fails, `still_running` (when given) is asked whether the server is still
  /// there: when it is not, the wait ends at once with `Exited` (its status and lines left empty
  /// for the caller, who owns the server, to fill in).
  boost::asio::awaitable<std::expected<void, GarageError>> wait_until_ready(
      std::function<bool()> still_running = {});

  /// The key named `name` with its secret, or nothing when the store has none of that name.
  boost::asio::awaitable<std::expected<std::optional<CreatedKey>, GarageError>> find_key(
      std::string name);
  /// The key named `name`, created when the store has none.
  boost::asio::awaitable<std::expected<CreatedKey, GarageError>> ensure_key(
      std::string name, const platform::log::Logger& log);
  /// The id of the bucket whose global alias is `name`, created or adopted.
  boost::asio::awaitable<std::expected<std::string, GarageError>> ensure_bucket(
      std::string name, const platform::log::Logger& log);
  /// Grants the key read and write (not owner) on the bucket.
  boost::asio::awaitable<std::expected<void, GarageError>> allow(std::string bucket_id,
                                                                 std::string access_key_id);

 private:
  boost::asio::awaitable<std::expected<nlohmann::json, GarageError>> call(
      const Endpoint& endpoint, std::optional<std::string> body, std::chrono::milliseconds limit);

  std::string base_;
  std::string token_;
  AdminTiming timing_;
  std::shared_ptr<platform::curl::Client> client_;
};

}  // namespace trov_agent::garage
