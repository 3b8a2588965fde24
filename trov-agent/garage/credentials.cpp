// File: trov-agent/garage/credentials.cpp
#include "trov-agent/garage/credentials.hpp"

#include <sys/stat.h>

#include "api-types/json_mapping.hpp"
#include "platform/fs/whole_file.hpp"
#include "platform/json/strict_reader.hpp"
#include "platform/text/unicode.hpp"
#include "trov-agent/internal/private_file.hpp"

namespace platform::json {

// Provides the environment's store key and buckets, from credentials.json when it exists and from
// the admin API otherwise. ensure_credentials drives this: it parses a stored file and returns
// early, or gets the key, gets and grants a bucket for each kind, and writes the result last.
// minted_text and parse_minted are the two directions of the file format and both rest on this
// mapping, so renaming a field here makes existing files unreadable.
template <>
struct Record<trov_agent::garage::Minted> {
  static constexpr std::string_view name = "Minted";
  static constexpr auto fields =
      std::make_tuple(field("credentials", &trov_agent::garage::Minted::credentials),
                      field("buckets", &trov_agent::garage::Minted::buckets));
};

}  // namespace platform::json

namespace trov_agent::garage {

namespace asio = boost::asio;

namespace {

/// The instance kinds that take sources, each with a bucket of its own, in minting order.
constexpr std::string_view bucket_kinds[] = {"vivado", "talvex"};

}  // namespace

std::string minted_text(const Minted& minted) {
  return platform::json::dump_pretty(platform::json::write(minted));
}

// Text after the JSON value is refused unless it is white space, so a file with a final line break
// still reads.
std::optional<Minted> parse_minted(std::string_view text) {
  auto minted = platform::json::read<Minted>(text, platform::json::Trailing::WhiteSpaceOnly);
  if (!minted) return std::nullopt;
  return std::move(*minted);
}

// Settings, admin and log are held by reference across suspensions and must outlive the awaited
// call; environment is copied into the frame.
asio::awaitable<std::expected<Minted, GarageError>> ensure_credentials(
    const Settings& settings, Admin& admin, std::string environment,
    const platform::log::Logger& log) {
  const std::filesystem::path path = settings.root / "credentials.json";

  struct stat status{};
  if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    auto text = platform::fs::read_whole_file(path);
    if (!text) co_return std::unexpected(GarageError::read(path.string(), text.error()));
    if (!platform::text::is_valid_utf8(*text)) {
      co_return std::unexpected(
          GarageError::read(path.string(), std::make_error_code(std::errc::illegal_byte_sequence)));
    }
    auto minted = parse_minted(*text);
    // A damaged file stops the start with an error and is not replaced, so the stored secret is
    // never overwritten on this path.
    if (!minted) co_return std::unexpected(GarageError::unexpected(path.string()));
    log.info("reusing the store credentials from a previous run",
             {{"buckets", minted->buckets.size()}});
    co_return std::move(*minted);
  }

  // The key comes first because each grant below needs its id.
  auto key = co_await admin.ensure_key("trov-" + environment, log);
  if (!key) co_return std::unexpected(std::move(key).error());
  Minted minted;
  for (const std::string_view kind : bucket_kinds) {
    // For the environment dev the names are vivado-dev and talvex-dev. They must stay the same
    // between starts, since a run that failed halfway finds its buckets again by name.
    std::string name = std::string(kind) + "-" + environment;
    auto id = co_await admin.ensure_bucket(name, log);
    if (!id) co_return std::unexpected(std::move(id).error());
    // Adopted buckets are granted as well, because an earlier run may have stopped between
    // creating a bucket and granting it.
    auto granted = co_await admin.allow(*id, key->access_key_id);
    if (!granted) co_return std::unexpected(std::move(granted).error());
    // The name is moved here, after its last use in this round.
    minted.buckets.emplace(std::string(kind), std::move(name));
  }
  minted.credentials = {.endpoint = "",
                        .port = settings.s3_port,
                        .region = "garage",
                        .bucket = "",
                        .access_key_id = key->access_key_id,
                        .secret_access_key = key->secret_access_key};

  // Written whole under a temporary name with mode 0600 from its first byte: a crash leaves either
  // no file (the next start mints again and finds everything by name) or the whole file.
  auto written =
      internal::write_private_file(path, minted_text(minted), internal::OwnerOfDirectory::No);
  if (!written)
    co_return std::unexpected(GarageError::write(path.string(), written.error().code()));

  std::string names = "[";
  for (const auto& [kind, name] : minted.buckets) {
    // The size is above 1 once a name follows the bracket. The map sorts by kind, so dev gives
    // ["talvex-dev", "vivado-dev"], not the minting order.
    if (names.size() > 1) names += ", ";
    names += "\"" + name + "\"";
  }
  names += "]";
  log.info("created the store for this environment", {{"buckets", names}});
  co_return minted;
}

}  // namespace trov_agent::garage
