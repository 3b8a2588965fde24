// File: trov-agent/artifacts/upload.cpp
#include "trov-agent/artifacts/upload.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <functional>

#include "platform/async/blocking.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/fd.hpp"

namespace trov_agent::artifacts {

namespace asio = boost::asio;
using trov_api_types_versions::v1::S3Credentials;

UploadError UploadError::client(std::string text) {
  return UploadError(Kind::Client, std::move(text));
}

UploadError UploadError::open(std::error_code error) {
  return UploadError(Kind::Open, platform::system_error_text(error));
}

UploadError UploadError::status(long status) {
  return UploadError(Kind::Status, fmt::format("the object store answered {}", status));
}

std::string UploadError::message() const { return text_; }

platform::curl::Limits s3_limits() {
  return {.connect = std::chrono::seconds(10),
          .total = {},
          .low_speed_bytes = 1024,
          .low_speed_time = std::chrono::seconds(30)};
}

namespace {

/// The part of `path` below `base`, component by component; nothing when it is not below it.
std::optional<std::filesystem::path> below(const std::filesystem::path& base,
                                           const std::filesystem::path& path) {
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    // A trailing separator of the base is an empty last component; it takes nothing away.
    if (b->empty() && std::next(b) == base.end()) break;
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

/// Opens the artifact for reading. Below the root no component may be a link; elsewhere the last
/// one may not. Anything but a regular file is refused (a FIFO is opened without blocking first).
std::expected<platform::fs::Fd, std::error_code> open_artifact(const std::filesystem::path& root,
                                                               const std::filesystem::path& path) {
  platform::fs::Fd fd;
  if (auto rel = below(root, path); rel && !rel->empty() && !root.empty()) {
    auto root_fd = platform::fs::open_directory(root.string());
    if (!root_fd) return std::unexpected(root_fd.error());
    auto opened = platform::fs::open_file_beneath(root_fd->get(), rel->generic_string());
    if (!opened) return std::unexpected(opened.error());
    fd = std::move(*opened);
  } else {
    fd = platform::fs::Fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(platform::fs::last_error());
  }
  struct stat status{};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(platform::fs::last_error());
  if (S_ISDIR(status.st_mode))
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(status.st_mode))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return fd;
}

/// The object's URL: the endpoint as given, then the bucket and each part of the key as path
/// segments, encoded as S3 canonicalises them (so the signature libcurl makes over the path as
/// written is the one the store computes).
std::string object_url(const S3Credentials& target, std::string_view key) {
  std::string url = target.endpoint;
  if (!url.ends_with('/')) url += '/';
  url += platform::curl::percent_encode(target.bucket);
  for (;;) {
    const auto slash = key.find('/');
    url += '/';
    url += platform::curl::percent_encode(key.substr(0, slash));
    if (slash == std::string_view::npos) break;
    key.remove_prefix(slash + 1);
  }
  return url;
}

}  // namespace

std::string object_key(const std::filesystem::path& root, const std::filesystem::path& path) {
  if (auto rest = below(root / "target", path); rest && !rest->empty())
    return rest->generic_string();
  // Cargo names its products by their canonical paths: a root written otherwise (relative, or
  // through a link) is compared in that form too, so debug and release keep their directories.
  std::error_code error;
  const auto canonical = std::filesystem::weakly_canonical(root, error);
  if (!error && canonical != root) {
    if (auto rest = below(canonical / "target", path); rest && !rest->empty())
      return rest->generic_string();
  }
  if (path.has_filename()) return path.filename().string();
  return "artifact";
}

Uploader::Uploader(platform::curl::Limits limits) : limits_(limits) {}

std::expected<void, UploadError> Uploader::put(const S3Credentials& target,
                                               const std::filesystem::path& root,
                                               const std::filesystem::path& path,
                                               std::string_view key, std::stop_token stop) {
  auto file = open_artifact(root, path);
  if (!file) return std::unexpected(UploadError::open(file.error()));
  struct stat status{};
  if (::fstat(file->get(), &status) != 0)
    return std::unexpected(UploadError::open(platform::fs::last_error()));
  auto answer =
      client_.put_file({.url = object_url(target, key),
                        .fd = file->get(),
                        .size = static_cast<std::uint64_t>(status.st_size),
                        .content_type = "application/octet-stream",
                        .signing = {target.region, target.access_key_id, target.secret_access_key},
                        .limits = limits_,
                        .stop = std::move(stop)});
  if (!answer) return std::unexpected(UploadError::client(answer.error().message()));
  if (answer->status >= 300) return std::unexpected(UploadError::status(answer->status));
  return {};
}

namespace {

// The blocking jobs are made outside the coroutines: g++ 12 mishandles lambdas with captures
// built inside them. Each takes the stop token that cancelling the awaiting task requests.

std::function<std::expected<void, UploadError>(std::stop_token)> upload_job(
    S3Credentials target, std::filesystem::path root, std::filesystem::path path, std::string key) {
  return [=](std::stop_token stop) { return Uploader().put(target, root, path, key, stop); };
}

std::function<std::uint64_t(std::stop_token)> upload_all_job(
    platform::log::Logger log, S3Credentials target, std::filesystem::path root,
    std::vector<std::filesystem::path> paths, platform::curl::Limits limits) {
  return [=](std::stop_token stop) {
    Uploader uploader(limits);
    return upload_all_blocking(log, target, root, paths, uploader, stop);
  };
}

}  // namespace

asio::awaitable<std::expected<void, UploadError>> upload(S3Credentials target,
                                                         std::filesystem::path root,
                                                         std::filesystem::path path,
                                                         std::string key) {
  auto job = upload_job(std::move(target), std::move(root), std::move(path), std::move(key));
  co_return co_await platform::async::run_blocking(std::move(job));
}

std::uint64_t upload_all_blocking(const platform::log::Logger& log, const S3Credentials& target,
                                  const std::filesystem::path& root,
                                  const std::vector<std::filesystem::path>& paths,
                                  Uploader& uploader, std::stop_token stop) {
  std::uint64_t count = 0;
  for (const auto& path : paths) {
    if (stop.stop_requested()) break;
    const std::string key = object_key(root, path);
    auto put = uploader.put(target, root, path, key, stop);
    if (!put) {
      log.warning("cannot upload a build artifact",
                  {{"error", put.error().message()}, {"path", path}});
      continue;
    }
    log.info("uploaded a build artifact",
             {{"key", key}, {"bucket", target.bucket}, {"path", path}});
    ++count;
  }
  return count;
}

asio::awaitable<std::uint64_t> upload_all(platform::log::Logger log, S3Credentials target,
                                          std::filesystem::path root,
                                          std::vector<std::filesystem::path> paths,
                                          platform::curl::Limits limits) {
  if (paths.empty()) co_return 0;
  auto job =
      upload_all_job(std::move(log), std::move(target), std::move(root), std::move(paths), limits);
  co_return co_await platform::async::run_blocking(std::move(job));
}

}  // namespace trov_agent::artifacts
