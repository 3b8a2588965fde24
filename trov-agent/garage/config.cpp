// File: trov-agent/garage/config.cpp
#include "trov-agent/garage/config.hpp"

#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "platform/base/random.hpp"
#include "platform/fs/fd.hpp"
#include "platform/fs/whole_file.hpp"
#include "platform/text/unicode.hpp"
#include "platform/toml/record.hpp"
#include "trov-agent/internal/private_file.hpp"

namespace trov_agent::garage {
namespace {}  // namespace

// Produces the store's configuration file, or recovers the admin token from one that is already
// there. ensure_config is the entry point: it reads an existing file line by line, or draws two
// secrets, has config_text lay out the file and writes it before returning the token. The writer
// and the reader share no parser, so the form of the admin_token line must stay the same in both.
std::string secret() { return platform::random_hex(32); }

std::string config_text(const Settings& settings, const std::string& rpc_secret,
                        const std::string& admin_token) {
  const std::string root = settings.root.string();
  std::string out;
  // In TOML a key belongs to the table header above it, so these top-level keys must stay ahead of
  // [s3_api].
  out += "metadata_dir = " + platform::toml::quote_string(root + "/meta") + "\n";
  out += "data_dir = " + platform::toml::quote_string(root + "/data") + "\n";
  out += "db_engine = \"lmdb\"\n";
  out += "replication_factor = 1\n";
  out += "\n";
  out += fmt::format("rpc_bind_addr = \"127.0.0.1:{}\"\n", settings.rpc_port);
  out += fmt::format("rpc_public_addr = \"127.0.0.1:{}\"\n", settings.rpc_port);
  out += "rpc_secret = " + platform::toml::quote_string(rpc_secret) + "\n";
  out += "\n";
  out += "[s3_api]\n";
  out += "s3_region = \"garage\"\n";
  out += fmt::format("api_bind_addr = \"[::]:{}\"\n", settings.s3_port);
  out += "root_domain = \".s3.garage\"\n";
  out += "\n";
  out += "[admin]\n";
  out += fmt::format("api_bind_addr = \"127.0.0.1:{}\"\n", settings.admin_port);
  // ensure_config looks for exactly this prefix, spaces included. The generated token is hex, so
  // quoting adds no escapes that the reader would have to undo.
  out += "admin_token = " + platform::toml::quote_string(admin_token) + "\n";
  return out;
}

std::expected<std::string, GarageError> ensure_config(const std::filesystem::path& path,
                                                      const Settings& settings) {
  struct stat status{};
  // A path that cannot be examined or is not a regular file falls through to the writing branch.
  if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    auto text = platform::fs::read_whole_file(path);
    if (!text) return std::unexpected(GarageError::read(path.string(), text.error()));
    if (!platform::text::is_valid_utf8(*text)) {
      return std::unexpected(
          GarageError::read(path.string(), std::make_error_code(std::errc::illegal_byte_sequence)));
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      // On a last line without a line break, find gives npos: substr then takes the whole rest,
      // and the rest becomes empty, which ends the loop.
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!line.starts_with("admin_token = ")) continue;
      // The prefix is 14 characters long. From admin_token = "ab12" this leaves "ab12" with its
      // quotes, which the loops below strip to ab12. Table headers are not looked at.
      std::string_view token = line.substr(14);
      while (token.starts_with('"')) token.remove_prefix(1);
      while (token.ends_with('"')) token.remove_suffix(1);
      return std::string(token);
    }
    return std::unexpected(GarageError::unexpected(path.string() + " has no admin_token"));
  }

  std::string admin_token = secret();
  const std::string rpc_secret = secret();
  auto written = internal::write_private_file(path, config_text(settings, rpc_secret, admin_token),
                                              internal::OwnerOfDirectory::No);
  // The token is returned only after the file is written; otherwise the caller would hold a token
  // that the next start could not read back.
  if (!written) return std::unexpected(GarageError::write(path.string(), written.error().code()));
  return admin_token;
}

// chmod follows symbolic links, so the mode of the target changes.
std::expected<void, GarageError> restrict(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0600) != 0)
    return std::unexpected(GarageError::write(path.string(), platform::fs::last_error()));
  return {};
}

}  // namespace trov_agent::garage
