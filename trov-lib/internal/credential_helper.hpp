// File: trov-lib/internal/credential_helper.hpp
// Asks git's configured credential helper for a user name and password (`git credential fill`),
// for the git transport's credential callback, which runs on a thread of its own.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace trov_lib::internal {

/// Whether the user's default git configuration names a credential helper
/// (`credential.helper` or `credential.<url>.helper`).
bool credential_helper_configured();

/// Runs `git credential fill` for `url` (and `username` when given) from "/", with terminal
/// prompts off, in a process group of its own, and answers the user name and password it gives;
/// none when it gives anything less, fails, or `cancel` is raised meanwhile (the helper is then
/// killed). Blocks the calling thread.
std::optional<std::pair<std::string, std::string>> fill_from_credential_helper(
    std::string_view url, const char* username, const std::atomic<bool>* cancel);

}  // namespace trov_lib::internal
