// File: trov-core/declaring_words.hpp
// The cheap first look at a candidate file: the words under which its text can declare or complete
// a design unit, so that a run tokenizes only the files that can declare what it looks for.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "trov-core/kept_words.hpp"

namespace trov_core {

/// The scanner of declaring words, as runs keep its words in a `KeptWords` store.
const KeptWords::Scanner& declaring_words_scanner();

/// The words under which the file at `path` can declare or complete a design unit, in their
/// compared form (`name_key`), as the collection's first look at a candidate notes them: every
/// name the file declares a unit under is among them (with other words besides), and no word of a
/// comment or string. Kept in `kept` with the file's identity, so that a file unchanged since a
/// run noted its words is not read. None when the file cannot be read or is not a regular file.
std::optional<std::vector<std::string>> declaring_words_of(const std::filesystem::path& path,
                                                           KeptWords& kept);

}  // namespace trov_core
