// File: trov-lib/checkpoint.cpp
#include "trov-lib/checkpoint.hpp"

#include <fmt/format.h>

#include "platform/base/error.hpp"
#include "platform/fs/whole_file.hpp"
#include "platform/text/unicode.hpp"
#include "trov-lib/constraints.hpp"
#include "trov-lib/internal/files.hpp"
#include "trov-lib/internal/walk.hpp"
#include "trov-lib/path_order.hpp"
#include "trov-lib/vhdl_sources.hpp"

namespace trov_lib {

namespace {

// The starting value and multiplier of 64-bit FNV-1a. Manifests on disk hold results computed with
// these numbers, so changing either makes the recorded fingerprints stop matching unchanged
// sources.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// A running hash that takes its input in pieces: feeding "ab" and then "c" leaves the same state
// as feeding "abc", so any boundary between fields has to be fed as a byte of its own.
// Multiplication wraps modulo 2^64 by design.
struct Fnv {
  std::uint64_t state = kFnvOffset;
  void feed(unsigned char byte) {
    state ^= byte;
    state *= kFnvPrime;
  }
  void feed(std::string_view bytes) {
    for (char c : bytes) feed(static_cast<unsigned char>(c));
  }
};

// The manifest's value: an optional "+" and decimal digits that fit 64 bits.
std::optional<std::uint64_t> parse_manifest(std::string_view text) {
  // Trimming comes before the sign, which also removes the newline that the manifest writer
  // appends. A space after the sign is not trimmed, so "+ 42" fails in the digit loop, as does the
  // second plus of "++42".
  text = platform::text::trim_unicode_white_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  // Covers both a blank manifest and a lone "+"; without it the loop would not run and the result
  // would be 0, a valid fingerprint.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
    // value 1844674407370955161, digit 5 gives a limit of 1844674407370955161 and passes, reaching
    // UINT64_MAX; digit 6 gives 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// The result depends on the order of the list and on repeated entries, so the stage functions
// below pass their lists through sort_unique_paths first.
std::uint64_t fingerprint_paths(const std::filesystem::path& root,
                                const std::vector<std::filesystem::path>& paths) {
  Fnv fnv;
  for (const auto& path : paths) {
    fnv.feed(platform::text::to_utf8_lossy(relative_text(root, path)));
    // Only a regular file counts by its content, and none is waited on: a FIFO or a device named
    // like a source counts as unreadable.
    auto content = platform::fs::read_regular_file(path);
    // An unreadable file is part of the fingerprint rather than an error. Its marker differs from
    // that of an empty file, so creating an empty trov.lock still changes the result.
    if (!content) {
      fnv.feed(0x00);
      continue;
    }
    fnv.feed(0x01);
    // The content gets its own hash, so a file adds exactly eight bytes after its marker whatever
    // its size, and content cannot run into the path text of the next entry.
    Fnv inner;
    inner.feed(*content);
    // Shifting takes the lowest byte first on every host, which keeps the fingerprint independent
    // of the machine's byte order.
    for (int i = 0; i < 8; ++i) fnv.feed(static_cast<unsigned char>(inner.state >> (8 * i)));
  }
  return fnv.state;
}

std::expected<std::uint64_t, trov_core::TrovError> project_source_fingerprint(
    const std::filesystem::path& root) {
  auto files = list_ip_corla_files(root);
  if (!files) return std::unexpected(std::move(files).error());
  // Added without checking that it exists; fingerprint_paths handles a missing file. The sort that
  // follows puts it in its place among the `ip` paths.
  files->push_back(root / "trov.toml");
  sort_unique_paths(*files);
  return fingerprint_paths(root, *files);
}

namespace {

using Paths = std::vector<std::filesystem::path>;

// Takes the listing's result directly, so a caller can wrap the call in one line. On an error
// `out` is left as it was and the error is handed on.
std::expected<void, trov_core::TrovError> append(Paths& out,
                                                 std::expected<Paths, trov_core::TrovError> more) {
  if (!more) return std::unexpected(std::move(more).error());
  out.insert(out.end(), std::make_move_iterator(more->begin()),
             std::make_move_iterator(more->end()));
  return {};
}

// A stage that reads its constraints and the previous stage's checkpoint.
std::expected<std::uint64_t, trov_core::TrovError> chained_fingerprint(
    const std::filesystem::path& root, std::string_view stage,
    const std::filesystem::path& input_checkpoint) {
  Paths files;
  if (auto ok = append(files, design_constraints_in(root, stage)); !ok)
    return std::unexpected(std::move(ok).error());
  // The previous checkpoint is hashed like any other input, path and content. Rewriting it with
  // identical bytes therefore does not make this stage stale, while a missing one counts as
  // unreadable.
  files.push_back(input_checkpoint);
  sort_unique_paths(files);
  return fingerprint_paths(root, files);
}

// Accepts a fingerprint that may have failed, so that a failure returns before the manifest is
// touched and an older manifest stays in place.
std::expected<void, trov_core::TrovError> write_manifest(
    const std::filesystem::path& checkpoint,
    std::expected<std::uint64_t, trov_core::TrovError> fingerprint) {
  if (!fingerprint) return std::unexpected(std::move(fingerprint).error());
  return write_checkpoint_manifest_with_fingerprint(checkpoint, *fingerprint);
}

// Every status other than UpToDate becomes true, including a missing checkpoint or a damaged
// manifest. A failed fingerprint stays an error and is not reported as stale.
std::expected<bool, trov_core::TrovError> stale(
    const std::filesystem::path& checkpoint,
    std::expected<std::uint64_t, trov_core::TrovError> fingerprint) {
  if (!fingerprint) return std::unexpected(std::move(fingerprint).error());
  return !checkpoint_status(checkpoint, *fingerprint).up_to_date();
}

}  // namespace

std::expected<std::uint64_t, trov_core::TrovError> synth_source_fingerprint(
    const std::filesystem::path& root, std::optional<std::string_view> variant) {
  Paths files;
  // The order of these listings does not matter because the whole list is sorted before hashing,
  // but the first one to fail ends the function with its error.
  if (auto ok = append(files, vhdl_design_sources_for_variant(root, variant)); !ok)
    return std::unexpected(std::move(ok).error());
  if (auto ok = append(files, vhdl_ip_sources(root)); !ok)
    return std::unexpected(std::move(ok).error());
  if (auto ok = append(files, design_synth_constraints(root)); !ok)
    return std::unexpected(std::move(ok).error());
  if (auto ok = append(files, list_workspace_corla_files(root)); !ok)
    return std::unexpected(std::move(ok).error());
  // The dependencies' files count when they can be listed; a failure there is not the stage's.
  if (auto deps = vhdl_dependency_sources_ext(root, false, true))
    for (auto& source : *deps) files.push_back(std::move(source.path));
  files.push_back(root / "trov.toml");
  files.push_back(root / "trov.lock");
  // Besides fixing the order, this drops a file that more than one listing returned, so it is
  // hashed once.
  sort_unique_paths(files);
  return fingerprint_paths(root, files);
}

// Synthesis sources are not looked at here. Editing one makes placement stale only after synthesis
// has written a checkpoint with different bytes.
std::expected<std::uint64_t, trov_core::TrovError> place_source_fingerprint(
    const std::filesystem::path& root, const std::filesystem::path& synth_checkpoint) {
  return chained_fingerprint(root, "place", synth_checkpoint);
}

std::expected<std::uint64_t, trov_core::TrovError> route_source_fingerprint(
    const std::filesystem::path& root, const std::filesystem::path& place_checkpoint) {
  return chained_fingerprint(root, "route", place_checkpoint);
}

// Keeps the full status with its reason, where the placement and routing checks below reduce
// theirs to a bool.
std::expected<CheckpointStatus, trov_core::TrovError> synth_checkpoint_status(
    const std::filesystem::path& root, const std::filesystem::path& checkpoint,
    std::optional<std::string_view> variant) {
  auto fingerprint = synth_source_fingerprint(root, variant);
  if (!fingerprint) return std::unexpected(std::move(fingerprint).error());
  return checkpoint_status(checkpoint, *fingerprint);
}

std::expected<bool, trov_core::TrovError> place_needs_update(
    const std::filesystem::path& root, const std::filesystem::path& checkpoint,
    const std::filesystem::path& synth_checkpoint) {
  return stale(checkpoint, place_source_fingerprint(root, synth_checkpoint));
}

std::expected<bool, trov_core::TrovError> route_needs_update(
    const std::filesystem::path& root, const std::filesystem::path& checkpoint,
    const std::filesystem::path& place_checkpoint) {
  return stale(checkpoint, route_source_fingerprint(root, place_checkpoint));
}

// The sources are hashed during this call, so the manifest describes them as they are now, not as
// they were when the checkpoint was produced.
std::expected<void, trov_core::TrovError> write_synth_checkpoint_manifest(
    const std::filesystem::path& root, const std::filesystem::path& checkpoint,
    std::optional<std::string_view> variant) {
  return write_manifest(checkpoint, synth_source_fingerprint(root, variant));
}

std::expected<void, trov_core::TrovError> write_place_checkpoint_manifest(
    const std::filesystem::path& root, const std::filesystem::path& checkpoint,
    const std::filesystem::path& synth_checkpoint) {
  return write_manifest(checkpoint, place_source_fingerprint(root, synth_checkpoint));
}

std::expected<void, trov_core::TrovError> write_route_checkpoint_manifest(
    const std::filesystem::path& root, const std::filesystem::path& checkpoint,
    const std::filesystem::path& place_checkpoint) {
  return write_manifest(checkpoint, route_source_fingerprint(root, place_checkpoint));
}

// Works on the path's text: trailing slashes go first, because "a/synth.dcp/" has an empty
// filename, and the size test keeps "/" from becoming empty.
std::filesystem::path checkpoint_manifest_path(const std::filesystem::path& checkpoint) {
  std::string text = checkpoint.native();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  std::filesystem::path trimmed(text);
  const std::filesystem::path name = trimmed.filename();
  // These paths have no name to extend, so the manifest goes inside the directory: "/" gives
  // "/.manifest" and "a/.." gives "a/../.manifest".
  if (name.empty() || name == "..") return checkpoint / ".manifest";
  // The suffix is appended rather than replacing the extension, so "synth.dcp" and "synth.xdc"
  // would get separate manifests.
  return trimmed.parent_path() / (name.native() + ".manifest");
}

std::string CheckpointStatus::message() const {
  // There is no catch-all overload, so a new alternative in the variant does not compile until it
  // has a text here.
  struct Visitor {
    std::string operator()(const UpToDate&) const { return "up to date"; }
    std::string operator()(const NoCheckpoint&) const { return "no checkpoint file"; }
    std::string operator()(const NoManifest&) const {
      return "checkpoint present but never marked (no manifest)";
    }
    std::string operator()(const ManifestUnreadable&) const { return "manifest unreadable"; }
    // Shown as 16 hexadecimal digits with leading zeros, although the manifest stores decimal: 255
    // appears as 00000000000000ff.
    std::string operator()(const SourcesChanged& s) const {
      return fmt::format("sources changed (checkpoint {:016x}, now {:016x})", s.recorded,
                         s.current);
    }
  };
  return std::visit(Visitor{}, value);
}

CheckpointStatus checkpoint_status(const std::filesystem::path& checkpoint,
                                   std::uint64_t expected) {
  // Checked first so that a manifest left behind by a deleted checkpoint cannot make it count as
  // up to date.
  if (!internal::metadata_exists(checkpoint)) return {CheckpointStatus::NoCheckpoint{}};
  auto text = internal::read_utf8_file(checkpoint_manifest_path(checkpoint));
  // Any failure to read the text ends here, invalid UTF-8 included; ManifestUnreadable is kept for
  // text that was read but does not parse.
  if (!text) return {CheckpointStatus::NoManifest{}};
  auto recorded = parse_manifest(*text);
  if (!recorded) return {CheckpointStatus::ManifestUnreadable{}};
  if (*recorded == expected) return {CheckpointStatus::UpToDate{}};
  return {CheckpointStatus::SourcesChanged{*recorded, expected}};
}

std::expected<void, trov_core::TrovError> write_checkpoint_manifest_with_fingerprint(
    const std::filesystem::path& checkpoint, std::uint64_t fingerprint) {
  const std::filesystem::path manifest = checkpoint_manifest_path(checkpoint);
  // The parent directory must already exist, as it is not created here.
  if (auto ok = internal::write_file_atomically(manifest, fmt::format("{}\n", fingerprint)); !ok)
    return std::unexpected(trov_core::TrovError::FileSystem{
        fmt::format("Failed to write checkpoint manifest {}: {}", manifest.string(),
                    platform::system_error_text(ok.error()))});
  return {};
}

std::expected<void, trov_core::TrovError> walk_workspace_corla(
    const std::filesystem::path& dir, std::vector<std::filesystem::path>& out) {
  auto ok = internal::walk_files(
      dir, true,
      [&](const std::filesystem::path& path, std::string_view name) {
        // The name is tested before the file itself, so the file check runs only for matching
        // names. It drops directories and dangling links that carry the extension.
        if (internal::has_extension(name, {"corla"}) && internal::is_regular_file(path))
          out.push_back(path);
      },
      [](std::string_view name) { return name.starts_with('.') || name == "target"; });
  if (ok) return {};
  const std::string os = platform::system_error_text(ok.error().error);
  // Only a failure to list a directory can name that directory in its message. In either case
  // `out` may already hold files found before the failure; the two listing functions below discard
  // theirs.
  if (ok.error().kind == internal::WalkFailure::Kind::List)
    return std::unexpected(trov_core::TrovError::FileSystem{
        fmt::format("Failed to read workspace directory {}: {}", ok.error().dir.string(), os)});
  return std::unexpected(
      trov_core::TrovError::FileSystem{fmt::format("Failed to read directory entry: {}", os)});
}

std::expected<std::vector<std::filesystem::path>, trov_core::TrovError> list_workspace_corla_files(
    const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  if (auto ok = walk_workspace_corla(root, files); !ok)
    return std::unexpected(std::move(ok).error());
  sort_paths(files);
  return files;
}

std::expected<std::vector<std::filesystem::path>, trov_core::TrovError> list_ip_corla_files(
    const std::filesystem::path& root) {
  const std::filesystem::path ip = root / "ip";
  // A missing `ip` is an empty result, not an error. An `ip` that exists but is a plain file
  // passes this test and fails in the walk.
  if (!internal::metadata_exists(ip)) return std::vector<std::filesystem::path>{};
  std::vector<std::filesystem::path> files;
  if (auto ok = walk_workspace_corla(ip, files); !ok) return std::unexpected(std::move(ok).error());
  sort_paths(files);
  return files;
}

}  // namespace trov_lib
