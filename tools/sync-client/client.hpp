// File: tools/sync-client/client.hpp
// A small client of the agent's synchronization API, for tests and benchmarks: it scans a local
// directory with the agent's own scan rules, asks for a plan, uploads the missing content over
// several connections at once and commits. Not a product feature: the real sender is `trov-svc`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/records.hpp"
#include "platform/base/error.hpp"

namespace sync_client {

namespace v1 = trov_api_types_versions::v1;

/// A transport failure, or an answer with another status than the call expects. Its text is whole
/// (the cause included), so it has no cause of its own.
struct ClientError {
  std::string text;
  /// The HTTP status, 0 when no answer arrived.
  long status = 0;
  /// The answer's body as received.
  std::string body;

  std::string message() const { return text; }
  const platform::Cause* cause() const { return nullptr; }
};

/// An answer as received.
struct Answer {
  long status = 0;
  std::string body;
};

/// One piece of content to deliver: its digest and the local file that holds it.
struct Blob {
  v1::Digest digest;
  std::string file;
};

/// A client of one agent, for one environment. Calls may come from several threads at once.
class Client {
 public:
  /// `base_url` is the agent's address, e.g. "http://127.0.0.1:2729".
  Client(std::string base_url, std::string environment);

  /// Sends one request to `/environment/{environment}{rest}` and answers whatever came back.
  std::expected<Answer, ClientError> send(std::string_view method, std::string_view rest,
                                          std::string_view body = {},
                                          std::string_view content_type = "application/json") const;

  std::expected<v1::SyncPlan, ClientError> plan(const v1::TreeManifest& manifest) const;
  std::expected<v1::CommitResult, ClientError> commit(const v1::TreeManifest& manifest) const;
  std::expected<v1::CommitResult, ClientError> clear() const;
  std::expected<v1::CleanResult, ClientError> clean() const;
  /// Delivers the content of one digest.
  std::expected<void, ClientError> put_blob(const v1::Digest& digest, std::string_view bytes) const;
  /// Delivers every blob, `connections` at a time, each connection kept open for its next blob.
  /// Answers the number of bytes sent; the first failure stops further uploads.
  std::expected<std::uint64_t, ClientError> upload(const std::vector<Blob>& blobs,
                                                   unsigned connections) const;

  const std::string& environment() const { return environment_; }

 private:
  /// Streams one file as a blob on the connection of `easy`; answers the bytes sent.
  std::expected<std::uint64_t, ClientError> put_file(void* easy, const Blob& blob) const;

  std::string base_url_;
  std::string environment_;
};

/// What one synchronization did and how long each step took.
struct Report {
  std::size_t files = 0;
  std::size_t missing = 0;
  std::uint64_t bytes_sent = 0;
  v1::CommitResult result;
  double scan_seconds = 0;
  double plan_seconds = 0;
  double upload_seconds = 0;
  double commit_seconds = 0;
};

/// The manifest of a local directory under the agent's scan rules, with the local file of each
/// digest.
std::expected<std::pair<v1::TreeManifest, std::vector<Blob>>, ClientError> manifest_of(
    const std::string& directory);

/// Makes the agent's tree equal to `directory`: scan, plan, upload what is missing, commit.
std::expected<Report, ClientError> synchronize(const Client& client, const std::string& directory,
                                               unsigned connections);

}  // namespace sync_client
