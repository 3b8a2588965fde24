// File: trov-lib/internal/git_setup.hpp
// libgit2's one-time set-up, and the SSH host-key check the transport's certificate callback
// needs. Both libraries are bound on their first call (trov_lazy_library), so a program that never
// fetches loads neither them nor the TLS and SSH libraries behind them.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace trov_lib::internal {

/// Sets libgit2 up on the first call (from any thread; its set-up reads the certificate bundle)
/// and never tears it down: an operation that outlived its time limit may still be running in it.
/// Error: why the set-up failed, the same text on every call.
std::expected<void, std::string> init_libgit2();

/// Whether `key` (an SSH host key in wire form) is the key that `known_hosts` (OpenSSH's format,
/// hashed names included) records for `host` at `port`. False when the file cannot be read, or
/// the host is missing or has another key.
bool ssh_host_key_known(const std::string& known_hosts, const std::string& host, int port,
                        const char* key, std::size_t key_length);

}  // namespace trov_lib::internal
