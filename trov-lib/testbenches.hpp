// File: trov-lib/testbenches.hpp
// Which testbenches a workspace has and where a bench's files and outputs are: the walks over the
// bench directory and the small path and manifest checks of a testbench run. Nothing here writes.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "trov-core/collection.hpp"
#include "trov-core/declaring_words.hpp"
#include "trov-core/error.hpp"
#include "trov-core/file_cache.hpp"
#include "trov-core/kept_words.hpp"
#include "trov-core/ordering.hpp"

namespace trov_core {
struct VhdlLsConfig;
}  // namespace trov_core

namespace trov_lib {

/// One entity declared in a VHDL file under the walked directory.
struct TestbenchInfo {
  /// The entity name as written.
  std::string name;
  /// The walked directory joined with the entry names down to the file.
  std::filesystem::path path;

  bool operator==(const TestbenchInfo&) const = default;
};

/// File path to its entity names, in file order; a testbench run uses its FileCache's table.
using EntityTable = trov_core::PathMap<std::vector<std::string>>;

/// Whether an entity of this name is a bench: a basic identifier ending in "_tb", letter case
/// ignored (an extended identifier is never one).
bool is_bench_name(std::string_view name);

/// The benches (`is_bench_name`) declared in every `.vhd`/`.vhdl` file under `dir`, depth first in
/// listing order (links followed, a directory already on the walk's path skipped, sub-directories
/// whose name is in `skip` passed over), each entity read from the file's structure
/// (`trov_core::scan_units`): one declared in a comment or a string is none. Only the files whose
/// declaring words (`trov_core::declaring_words_of`, kept in `kept`)
/// hold a bench's name are tokenized, so that a large bench directory costs little more than a
/// look at what changed.
std::expected<std::vector<TestbenchInfo>, trov_core::TrovError> list_benches(
    const std::filesystem::path& dir, const std::set<std::string>& skip,
    trov_core::KeptWords& kept);

/// The one file under `dir` declaring `entity` (compared as VHDL compares names; read from the
/// file's structure). None: Testbench "Testbench entity '{}' not found in bench directory";
/// several: "Multiple files contain entity '{}': [...]". With `kept`, a file whose declaring words
/// do not hold the name is not read further.
std::expected<std::filesystem::path, trov_core::TrovError> find_testbench_file(
    const std::string& entity, const std::filesystem::path& dir, bool recursive, EntityTable& table,
    trov_core::KeptWords* kept = nullptr);

/// Every file under `dir` declaring `entity` (as find_testbench_file), in walk order; no skip set.
std::expected<std::vector<std::filesystem::path>, trov_core::TrovError> find_testbench_file_recurse(
    const std::string& entity, const std::filesystem::path& dir, bool recursive, EntityTable& table,
    trov_core::KeptWords* kept = nullptr);

/// The entity names of `file` from `table`, reading (its structure) and storing them on a miss. A
/// file that cannot be read: FileSystem "Failed to read file {}: {}"; nothing is stored on failure.
std::expected<std::vector<std::string>, trov_core::TrovError> get_cached_entities(
    const std::filesystem::path& file, EntityTable& table);

/// The unit `name`, declared in `file`, as the simulator is given it: in the bytes the simulator
/// reads for it in that file (`trov_core::name_as_read_in`), letter case as given. A name those
/// bytes cannot hold: Testbench "Bench '{}' cannot be named to the simulator: {} is read as ISO
/// 8859-1, which has no byte for a character of the name" (the file in quoted form).
std::expected<std::string, trov_core::TrovError> simulator_name(const std::string& name,
                                                                const std::filesystem::path& file);

/// `<root>/target/bench/<name>`; neither created nor checked.
std::filesystem::path bench_output_dir(const std::filesystem::path& root, const std::string& name);

/// The design files a run of the bench entity `entity` may analyse (`files`): every file of
/// `design` except those under `<root>/bench` that declare another bench (`is_bench_name`, a name
/// other than `entity` as VHDL compares names), in the design list's order; and those left out
/// (`other_benches`). What a file declares is read from its structure, and only for the files
/// whose declaring words (kept in `kept`) hold another bench's name.
struct BenchCandidates {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> other_benches;
};
BenchCandidates bench_candidates(std::vector<std::filesystem::path> design,
                                 const std::filesystem::path& root, const std::string& entity,
                                 trov_core::FileCache& cache, trov_core::KeptWords& kept);

/// The libraries the simulator finds for a run whose build directory is `build_dir`: the
/// workspace's own (those of `config` but the design's, analysed into the build directory), the
/// build directory's, and those in the directories the simulator searches itself (`NVC_LIBPATH`,
/// `~/.nvc/lib`, its installation's `lib/nvc`). Every library where the simulator is not found:
/// in doubt, a file can be analysed.
trov_core::Libraries simulator_libraries(const trov_core::VhdlLsConfig& config,
                                         const std::filesystem::path& build_dir);

/// What a bench run analyses into `work` and then elaborates and runs.
struct BenchFiles {
  /// In the order of analysis.
  std::vector<std::filesystem::path> files;
  /// The top unit, in the bytes the simulator reads for it: the entity, or "entity-architecture"
  /// where another architecture of the entity is analysed after the one the bench runs.
  std::string top;
};

/// The store of the words read from the workspace's files, kept between its bench runs in
/// `<root>/target/kept-words` (outside `target/sim`, where every name can be a bench's build
/// directory), so that a bench reads again only the files that changed since the last run.
trov_core::KeptWords load_kept_words(const std::filesystem::path& root);

/// The collection (`trov_core::collect`) for the bench entity `entity` declared in `bench_file`,
/// copies ranked from `origin`, ordered for analysis, the words read kept in `kept` (saved; a
/// store that cannot be written costs the next run its reads, nothing more). Each line of the
/// collection's warnings is written to standard error after "warning: ". A name the file's bytes
/// cannot hold fails as `simulator_name` says, before anything is collected.
std::expected<BenchFiles, trov_core::TrovError> bench_files(
    const std::filesystem::path& root, trov_core::RecordProcessor& processor,
    const std::filesystem::path& bench_file, const std::string& entity,
    const std::filesystem::path& origin, const BenchCandidates& candidates,
    const trov_core::Libraries& libraries, trov_core::FileCache& cache, trov_core::KeptWords& kept);

/// The same for the entity `entity` wherever the candidates declare it: its file is the one
/// nearest `origin` (`trov_core::collect_entity`, the collection's own look-up). None when no
/// candidate declares it.
std::expected<std::optional<BenchFiles>, trov_core::TrovError> entity_bench_files(
    const std::filesystem::path& root, trov_core::RecordProcessor& processor,
    const std::string& entity, const std::filesystem::path& origin,
    const BenchCandidates& candidates, const trov_core::Libraries& libraries,
    trov_core::FileCache& cache, trov_core::KeptWords& kept);

/// Removes the store earlier builds kept at `<root>/target/sim/kept-words`, where it stood in the
/// way of the build directory of a bench of that name: only a regular file there (no link
/// followed) that begins as that store did. Never fails; anything else is left alone.
void remove_old_kept_words(const std::filesystem::path& root);

/// Whether `<dir>/Cargo.toml` is a TOML document with a top-level `package` key. Never fails.
bool dir_is_rust_crate(const std::filesystem::path& dir);

}  // namespace trov_lib
