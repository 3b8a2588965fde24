// File: trov-agent/identity.cpp
#include "trov-agent/identity.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/text/unicode.hpp"

namespace trov_agent {

// Works out which instance this is from its host name, and where its netrc file lies. A name comes
// from the system call or, failing that, from a file, and is then split into kind and environment.
// The sources and the home directory are passed in as arguments, with overloads that fill in the
// real ones.
HostnameSources system_hostname_sources() {
  return HostnameSources{
      .hostname = []() -> std::optional<std::string> {
        std::array<char, 256> buffer{};
        // One byte less than the zeroed buffer is offered, so the text ends in a NUL even if a
        // long name is cut without one.
        if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
        return std::string(buffer.data());
      },
      .etc_hostname = "/etc/hostname",
  };
}

InstanceKind instance_kind(std::string_view name) {
  if (name == "artifact") return InstanceKind::Artifact;
  if (name == "vivado") return InstanceKind::Vivado;
  if (name == "talvex") return InstanceKind::Talvex;
  return InstanceKind::Other;
}

// Splits at the first dash only, so "vivado-my-env" gives kind "vivado" and environment "my-env".
// Trimming first drops the newline that ends a host name file.
std::optional<Identity> identity_from_name(std::string_view name) {
  name = platform::text::trim_unicode_white_space(name);
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view kind = name.substr(0, dash);
  const std::string_view environment = name.substr(dash + 1);
  if (instance_kind(kind) == InstanceKind::Other) return std::nullopt;
  if (environment.empty()) return std::nullopt;
  return Identity{std::string(kind), std::string(environment)};
}

namespace {

bool usable(const std::optional<std::string>& name) {
  return name && platform::text::is_valid_utf8(*name) &&
         !platform::text::trim_unicode_white_space(*name).empty();
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !platform::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<Identity> identity_from_hostname(const HostnameSources& sources) {
  std::optional<std::string> name = sources.hostname ? sources.hostname() : std::nullopt;
  // Only an unusable name leads to the file: "localhost" is usable, so it yields no identity
  // without the file being read.
  if (!usable(name)) {
    name = read_utf8_file(sources.etc_hostname);
    if (!name) return std::nullopt;
  }
  return identity_from_name(*name);
}

std::optional<Identity> identity_from_hostname() {
  return identity_from_hostname(system_hostname_sources());
}

std::optional<std::filesystem::path> netrc_path(const ServerArgs& args, const char* home) {
  // A configured path wins before HOME is looked at, so it works even with HOME unset.
  if (args.netrc) return *args.netrc;
  if (home == nullptr || !platform::text::is_valid_utf8(home)) return std::nullopt;
  // An empty HOME gives the relative path ".netrc".
  return std::filesystem::path(home) / ".netrc";
}

std::optional<std::filesystem::path> netrc_path(const ServerArgs& args) {
  return netrc_path(args, std::getenv("HOME"));
}

}  // namespace trov_agent
