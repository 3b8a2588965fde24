// File: trov-lib/plaxed.hpp
// The gate in front of the plaxer generator: the record structs are generated again only when a
// design file asks for them and the design files changed since the last generation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "trov-core/error.hpp"
#include "trov-core/standard.hpp"

namespace trov_lib {

/// The fingerprint stored in a `target/plaxer/.fingerprint` text: its decimal number (blanks
/// around it and a leading "+" allowed), or nothing when the text holds anything else.
std::optional<std::uint64_t> parse_plaxer_fingerprint(std::string_view text);

/// Makes `target/plaxer/gen/generated_structs.rs` current for the workspace at `root`: nothing
/// when no "defaultlib" file mentions "serialize_rust", or when the generated file exists and the
/// design files' fingerprint equals the stored one; otherwise runs plaxer and then stores the new
/// fingerprint (replacing the file whole). A failed run leaves the stored fingerprint as it was.
/// Reading and fingerprinting the files runs on the blocking pool.
boost::asio::awaitable<std::expected<void, trov_core::TrovError>> ensure_plaxed(
    std::filesystem::path root, trov_core::VhdlStandard standard);

}  // namespace trov_lib
