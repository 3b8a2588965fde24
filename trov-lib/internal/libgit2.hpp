// File: trov-lib/internal/libgit2.hpp
// libgit2, loaded at the first git operation rather than with the program: it and the libraries it
// pulls in (TLS, SSH, Kerberos) would double the start-up of a tool that mostly never fetches.
#pragma once

#include <git2.h>

#include <expected>
#include <string>

namespace trov_lib::internal {

// The libgit2 functions the transport calls, as pointers filled from the loaded library.
#define TROV_LIBGIT2_FUNCTIONS(X)          \
  X(git_libgit2_init)                      \
  X(git_libgit2_opts)                      \
  X(git_error_last)                        \
  X(git_error_set_str)                     \
  X(git_buf_dispose)                       \
  X(git_oid_fromstr)                       \
  X(git_oid_tostr)                         \
  X(git_repository_init)                   \
  X(git_repository_free)                   \
  X(git_repository_set_head_detached)      \
  X(git_remote_create_anonymous)           \
  X(git_remote_free)                       \
  X(git_remote_init_callbacks)             \
  X(git_remote_connect_options_init)       \
  X(git_remote_connect_ext)                \
  X(git_remote_disconnect)                 \
  X(git_remote_ls)                         \
  X(git_fetch_options_init)                \
  X(git_remote_fetch)                      \
  X(git_commit_lookup)                     \
  X(git_commit_free)                       \
  X(git_checkout_options_init)             \
  X(git_checkout_tree)                     \
  X(git_credential_default_new)            \
  X(git_credential_userpass_plaintext_new) \
  X(git_credential_ssh_key_from_agent)     \
  X(git_credential_free)                   \
  X(git_submodule_foreach)                 \
  X(git_submodule_lookup)                  \
  X(git_submodule_free)                    \
  X(git_submodule_name)                    \
  X(git_submodule_url)                     \
  X(git_submodule_init)                    \
  X(git_submodule_resolve_url)             \
  X(git_submodule_update_options_init)     \
  X(git_submodule_update)                  \
  X(git_config_open_default)               \
  X(git_config_iterator_glob_new)          \
  X(git_config_next)                       \
  X(git_config_iterator_free)              \
  X(git_config_free)

/// The loaded library's functions, each named as in libgit2.
struct Libgit2 {
#define TROV_LIBGIT2_POINTER(name) decltype(&::name) name = nullptr;
  TROV_LIBGIT2_FUNCTIONS(TROV_LIBGIT2_POINTER)
#undef TROV_LIBGIT2_POINTER
};

/// libgit2, loaded and initialised on the first call (from any thread), never unloaded nor shut
/// down: an operation that outlived its time limit may still be running in it. Error: why the
/// library could not be loaded, the same text on every call.
std::expected<const Libgit2*, std::string> libgit2();

/// Whether `key` (an SSH host key in wire form) is the key that `known_hosts` (OpenSSH's format,
/// hashed names included) records for `host` at `port`. False when the file or libssh2 cannot be
/// read, or the host is missing or has another key.
bool ssh_host_key_known(const std::string& known_hosts, const std::string& host, int port,
                        const char* key, std::size_t key_length);

}  // namespace trov_lib::internal
