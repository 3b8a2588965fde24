// File: trov-lib/internal/git_setup.cpp
// libgit2's set-up, once and never undone, and the known_hosts check through libssh2's reader.
#include "trov-lib/internal/git_setup.hpp"

#include <git2.h>
#include <libssh2.h>

namespace trov_lib::internal {

std::expected<void, std::string> init_libgit2() {
  // Never destroyed: late operations may still call into the library while the program ends.
  static const std::string* const failure = [] {
    return git_libgit2_init() < 0 ? new std::string("Failed to initialize libgit2")
                                  : new std::string();
  }();
  if (!failure->empty()) return std::unexpected(*failure);
  return {};
}

bool ssh_host_key_known(const std::string& known_hosts, const std::string& host, int port,
                        const char* key, std::size_t key_length) {
  LIBSSH2_SESSION* session = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
  if (session == nullptr) return false;
  bool known = false;
  if (LIBSSH2_KNOWNHOSTS* hosts = libssh2_knownhost_init(session)) {
    if (libssh2_knownhost_readfile(hosts, known_hosts.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) >=
        0) {
      known = libssh2_knownhost_checkp(hosts, host.c_str(), port, key, key_length,
                                       LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW,
                                       nullptr) == LIBSSH2_KNOWNHOST_CHECK_MATCH;
    }
    libssh2_knownhost_free(hosts);
  }
  libssh2_session_free(session);
  return known;
}

}  // namespace trov_lib::internal
