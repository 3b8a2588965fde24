// File: trov-lib/internal/libgit2.cpp
#include "trov-lib/internal/libgit2.hpp"

#include <dlfcn.h>
#include <libssh2.h>

#include <mutex>

namespace trov_lib::internal {

namespace {

struct Loaded {
  Libgit2 functions;
  std::string error;
};

Loaded load() {
  Loaded out;
  // RTLD_LOCAL keeps its symbols, and those of its dependencies, out of the program's scope.
  void* handle = ::dlopen(TROV_LIBGIT2_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    out.error =
        std::string("Failed to load libgit2: ") + (why != nullptr ? why : TROV_LIBGIT2_SONAME);
    return out;
  }
#define TROV_LIBGIT2_RESOLVE(name)                                                  \
  out.functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (out.functions.name == nullptr) {                                              \
    out.error = "Failed to load libgit2: " TROV_LIBGIT2_SONAME " lacks " #name;     \
    return out;                                                                     \
  }
  TROV_LIBGIT2_FUNCTIONS(TROV_LIBGIT2_RESOLVE)
#undef TROV_LIBGIT2_RESOLVE
  // Its set-up reads the certificate bundle: done here, once, and never undone.
  if (out.functions.git_libgit2_init() < 0) out.error = "Failed to initialize libgit2";
  return out;
}

}  // namespace

std::expected<const Libgit2*, std::string> libgit2() {
  // Never destroyed: late operations may still call into the library while the program ends.
  static const Loaded* loaded = new Loaded(load());
  if (!loaded->error.empty()) return std::unexpected(loaded->error);
  return &loaded->functions;
}

bool ssh_host_key_known(const std::string& known_hosts, const std::string& host, int port,
                        const char* key, std::size_t key_length) {
  // libgit2 has loaded libssh2 by the time a host key is to be checked; it is reached the same
  // way, so that programs that never fetch over ssh never load it.
  struct Ssh2 {
    decltype(&::libssh2_session_init_ex) session_init = nullptr;
    decltype(&::libssh2_session_free) session_free = nullptr;
    decltype(&::libssh2_knownhost_init) init = nullptr;
    decltype(&::libssh2_knownhost_readfile) readfile = nullptr;
    decltype(&::libssh2_knownhost_checkp) checkp = nullptr;
    decltype(&::libssh2_knownhost_free) free = nullptr;
  };
  static const Ssh2* ssh2 = [] {
    auto* out = new Ssh2;
    void* handle = ::dlopen("libssh2.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return out;
    out->session_init =
        reinterpret_cast<decltype(out->session_init)>(::dlsym(handle, "libssh2_session_init_ex"));
    out->session_free =
        reinterpret_cast<decltype(out->session_free)>(::dlsym(handle, "libssh2_session_free"));
    out->init = reinterpret_cast<decltype(out->init)>(::dlsym(handle, "libssh2_knownhost_init"));
    out->readfile =
        reinterpret_cast<decltype(out->readfile)>(::dlsym(handle, "libssh2_knownhost_readfile"));
    out->checkp =
        reinterpret_cast<decltype(out->checkp)>(::dlsym(handle, "libssh2_knownhost_checkp"));
    out->free = reinterpret_cast<decltype(out->free)>(::dlsym(handle, "libssh2_knownhost_free"));
    return out;
  }();
  if (!ssh2->session_init || !ssh2->session_free || !ssh2->init || !ssh2->readfile ||
      !ssh2->checkp || !ssh2->free)
    return false;
  LIBSSH2_SESSION* session = ssh2->session_init(nullptr, nullptr, nullptr, nullptr);
  if (session == nullptr) return false;
  bool known = false;
  if (LIBSSH2_KNOWNHOSTS* hosts = ssh2->init(session)) {
    if (ssh2->readfile(hosts, known_hosts.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) >= 0) {
      known = ssh2->checkp(hosts, host.c_str(), port, key, key_length,
                           LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW,
                           nullptr) == LIBSSH2_KNOWNHOST_CHECK_MATCH;
    }
    ssh2->free(hosts);
  }
  ssh2->session_free(session);
  return known;
}

}  // namespace trov_lib::internal
