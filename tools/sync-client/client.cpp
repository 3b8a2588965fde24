// File: tools/sync-client/client.cpp
#include "tools/sync-client/client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tree-sync/scan.hpp"

namespace sync_client {

namespace {

// Speaks the agent's HTTP API through libcurl and builds a whole directory synchronization on top
// of it. Small requests go through send, which opens a handle per call, and their answers pass
// through a status check and, where a result is expected, a JSON parse. Bulk content goes through
// upload, whose worker threads each keep one handle and stream files from disk. The
// synchronization scans, plans, uploads and commits in that order, and the first error ends it.
// Failures travel as ClientError, whose status stays 0 when no usable answer arrived.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Cleaning up a handle also closes the connections it kept open, so a handle's lifetime bounds
// connection reuse.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// libcurl may call this several times for one body, so it appends. Returning anything other than
// the number of bytes offered would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

/// One request on `easy` (which keeps its connection open for the next).
std::expected<Answer, ClientError> perform(CURL* easy, const std::string& url,
                                           std::string_view method, std::string_view body,
                                           std::string_view content_type) {
  // Reset drops the options of the previous request, so none leak into this one, but leaves live
  // connections in place.
  curl_easy_reset(easy);
  Answer answer;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // libcurl copies string options such as this one, so the temporary may die at the end of the
  // statement.
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.body);
  // Keeps libcurl from using signals, which are process-wide and do not mix with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  if (method != "GET" && method != "DELETE") {
    // Unlike other strings, the POSTFIELDS data is not copied: body must stay alive until the
    // transfer ends. The explicit size allows zero bytes inside it and needs no terminator. A body
    // given with GET or DELETE is ignored.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // No "Expect: 100-continue" round trip: the agent answers every request whole anyway.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  const std::string type = "Content-Type: " + std::string(content_type);
  headers = curl_slist_append(headers, type.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  const CURLcode code = curl_easy_perform(easy);
  // The handle only points at the list, so it can be freed no earlier than after the transfer.
  curl_slist_free_all(headers);
  // Only transport failures become errors here; a 404 or 500 is still an Answer, and callers judge
  // its status.
  if (code != CURLE_OK) {
    return std::unexpected(
        ClientError{fmt::format("{} {}: {}", method, url, curl_easy_strerror(code)), 0, {}});
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// Passes a transport error through unchanged. An unexpected status becomes an error that keeps the
// status and body, so callers can still inspect them.
std::expected<Answer, ClientError> expect_status(std::expected<Answer, ClientError> answer,
                                                 long status, std::string_view what) {
  if (!answer) return answer;
  if (answer->status != status) {
    return std::unexpected(
        ClientError{fmt::format("{} answered {}: {}", what, answer->status, answer->body),
                    answer->status, answer->body});
  }
  return answer;
}

// Requires status 200 before parsing. A body that does not parse is reported with status 200,
// which tells it apart from a transport failure with status 0.
template <class T>
std::expected<T, ClientError> read_answer(std::expected<Answer, ClientError> answer,
                                          std::string_view what) {
  answer = expect_status(std::move(answer), 200, what);
  if (!answer) return std::unexpected(std::move(answer).error());
  auto value = v1::read_json<T>(answer->body, true);
  if (!value)
    return std::unexpected(
        ClientError{fmt::format("{}: {}", what, value.error().message()), 200, answer->body});
  return std::move(*value);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Client::Client(std::string base_url, std::string environment)
    : base_url_(std::move(base_url)), environment_(std::move(environment)) {
  init_curl_once();
}

// Each call owns its handle, so concurrent calls share no curl state; the price is a new
// connection per call. The rest is appended to the URL as it stands, so it must bring its own
// leading slash and any escaping.
std::expected<Answer, ClientError> Client::send(std::string_view method, std::string_view rest,
                                                std::string_view body,
                                                std::string_view content_type) const {
  Easy easy(curl_easy_init());
  const std::string url = base_url_ + "/environment/" + environment_ + std::string(rest);
  return perform(easy.get(), url, method, body, content_type);
}

std::expected<v1::SyncPlan, ClientError> Client::plan(const v1::TreeManifest& manifest) const {
  return read_answer<v1::SyncPlan>(send("POST", "/sync/plan", v1::to_json_text(manifest)), "plan");
}

std::expected<v1::CommitResult, ClientError> Client::commit(
    const v1::TreeManifest& manifest) const {
  return read_answer<v1::CommitResult>(send("POST", "/sync/commit", v1::to_json_text(manifest)),
                                       "commit");
}

std::expected<v1::CommitResult, ClientError> Client::clear() const {
  return read_answer<v1::CommitResult>(send("DELETE", "/sync"), "clear");
}

std::expected<v1::CleanResult, ClientError> Client::clean() const {
  return read_answer<v1::CleanResult>(send("DELETE", "/build-output"), "build-output removal");
}

// Success is 204 with no content to parse, so this checks the status directly instead of going
// through read_answer.
std::expected<void, ClientError> Client::put_blob(const v1::Digest& digest,
                                                  std::string_view bytes) const {
  auto answer =
      expect_status(send("PUT", "/sync/blob/" + digest.text(), bytes, "application/octet-stream"),
                    204, "blob " + digest.text());
  if (!answer) return std::unexpected(std::move(answer).error());
  return {};
}

std::expected<std::uint64_t, ClientError> Client::upload(const std::vector<Blob>& blobs,
                                                         unsigned connections) const {
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::optional<ClientError> first_error;
  auto fail = [&](ClientError error) {
    std::lock_guard lock(mutex);
    if (!first_error) first_error = std::move(error);
    failed = true;
  };
  auto worker = [&] {
    Easy easy(curl_easy_init());
    for (;;) {
      // A failure stops workers from taking another blob, but transfers already under way run to
      // their end.
      if (failed.load()) return;
      // The atomic increment hands each index to exactly one worker. With 3 blobs and 2 workers,
      // indexes 0 to 2 are uploaded, and the workers stop on drawing 3 and 4.
      const std::size_t index = next.fetch_add(1);
      if (index >= blobs.size()) return;
      const Blob& blob = blobs[index];
      auto answer = put_file(easy.get(), blob);
      if (!answer) return fail(std::move(answer).error());
      sent += *answer;
    }
  };
  std::vector<std::thread> threads;
  // Asking for 0 connections still starts one worker, since otherwise nothing would be sent and
  // the call would report success.
  for (unsigned i = 0; i < std::max(1u, connections); ++i) threads.emplace_back(worker);
  for (auto& thread : threads) thread.join();
  // All workers have been joined, so first_error can be read without the mutex.
  if (first_error) return std::unexpected(std::move(*first_error));
  return sent.load();
}

std::expected<std::uint64_t, ClientError> Client::put_file(void* handle, const Blob& blob) const {
  // The file is streamed from its descriptor: no copy of it is held in memory.
  CURL* easy = static_cast<CURL*>(handle);
  const int fd = ::open(blob.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        ClientError{fmt::format("reading {}: {}", blob.file, std::strerror(errno)), 0, {}});
  struct stat st{};
  ::fstat(fd, &st);
  struct Source {
    int fd;
    bool failed = false;
  } source{fd};
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. A return of 0 tells libcurl that the file has ended.
  auto read_some = +[](char* buffer, size_t size, size_t count, void* data) -> size_t {
    auto* source = static_cast<Source*>(data);
    for (;;) {
      const ssize_t got = ::read(source->fd, buffer, size * count);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        source->failed = true;
        return CURL_READFUNC_ABORT;
      }
      return static_cast<size_t>(got);
    }
  };
  curl_easy_reset(easy);
  std::string body;
  const std::string url =
      base_url_ + "/environment/" + environment_ + "/sync/blob/" + blob.digest.text();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Upload mode makes this a PUT whose body is pulled from the read callback.
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, read_some);
  curl_easy_setopt(easy, CURLOPT_READDATA, &source);
  curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  const CURLcode code = curl_easy_perform(easy);
  curl_slist_free_all(headers);
  ::close(fd);
  // Checked before the curl code: an aborted read also fails the transfer, and that message would
  // blame the URL instead of the file.
  if (source.failed)
    return std::unexpected(ClientError{fmt::format("reading {}: read failed", blob.file), 0, {}});
  if (code != CURLE_OK) {
    return std::unexpected(
        ClientError{fmt::format("PUT {}: {}", url, curl_easy_strerror(code)), 0, {}});
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 204) {
    return std::unexpected(ClientError{
        fmt::format("blob {} answered {}: {}", blob.digest.text(), status, body), status, body});
  }
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::pair<v1::TreeManifest, std::vector<Blob>>, ClientError> manifest_of(
    const std::string& directory) {
  auto entries = trov_sync::scan::scan(directory);
  if (!entries) return std::unexpected(ClientError{platform::report(entries.error()), 0, {}});
  // Keyed by digest, so files with equal content give one blob, held by the first path scanned.
  // The manifest still lists every entry.
  std::map<v1::Digest, std::string> files;
  for (const auto& entry : *entries) files.emplace(entry.digest, directory + "/" + entry.path);
  std::vector<Blob> blobs;
  for (auto& [digest, file] : files) blobs.push_back(Blob{digest, std::move(file)});
  return std::pair{v1::TreeManifest{std::move(*entries)}, std::move(blobs)};
}

std::expected<Report, ClientError> synchronize(const Client& client, const std::string& directory,
                                               unsigned connections) {
  Report report;
  auto start = std::chrono::steady_clock::now();
  auto local = manifest_of(directory);
  if (!local) return std::unexpected(std::move(local).error());
  auto& [manifest, blobs] = *local;
  report.files = manifest.entries.size();
  report.scan_seconds = seconds_since(start);

  start = std::chrono::steady_clock::now();
  auto plan = client.plan(manifest);
  if (!plan) return std::unexpected(std::move(plan).error());
  report.missing = plan->missing.size();
  report.plan_seconds = seconds_since(start);

  start = std::chrono::steady_clock::now();
  std::map<v1::Digest, std::string> by_digest;
  for (const Blob& blob : blobs) by_digest.emplace(blob.digest, blob.file);
  std::vector<Blob> wanted;
  for (const v1::Digest& digest : plan->missing) {
    auto found = by_digest.find(digest);
    // Without a local file for the digest there is nothing to send, so this ends before any upload
    // starts.
    if (found == by_digest.end()) {
      return std::unexpected(ClientError{
          "the plan asks for " + digest.text() + ", which the manifest does not name", 0, {}});
    }
    wanted.push_back(Blob{digest, found->second});
  }
  // The largest first, so that one big file does not start last and finish alone.
  std::vector<std::pair<off_t, std::size_t>> order;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    struct stat st{};
    ::stat(wanted[i].file.c_str(), &st);
    // Negated sizes make an ascending sort put the largest first: sizes 10, 300 and 20 sort as
    // -300, -20, -10, giving indexes 1, 2, 0. Equal sizes keep the plan's order through the index.
    order.emplace_back(-st.st_size, i);
  }
  std::sort(order.begin(), order.end());
  std::vector<Blob> sorted;
  for (const auto& [size, i] : order) sorted.push_back(std::move(wanted[i]));
  wanted = std::move(sorted);
  auto sent = client.upload(wanted, connections);
  if (!sent) return std::unexpected(std::move(sent).error());
  report.bytes_sent = *sent;
  report.upload_seconds = seconds_since(start);

  start = std::chrono::steady_clock::now();
  // Commits the same manifest that was planned, and only once every missing blob has been
  // accepted.
  auto result = client.commit(manifest);
  if (!result) return std::unexpected(std::move(result).error());
  report.result = *result;
  report.commit_seconds = seconds_since(start);
  return report;
}

}  // namespace sync_client
