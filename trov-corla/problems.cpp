// File: trov-corla/problems.cpp
#include "trov-corla/problems.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "trov-corla/line_index.hpp"

namespace trov_corla::problems {

namespace {

// "path:line:column" with both counted from 1 (columns in UTF-16 units, as editors count them).
std::string place(const std::filesystem::path& path, const line_index::LineIndex& index,
                  std::uint32_t offset) {
  // The index counts lines and columns from zero, so offset 0 of a file prints as 1:1.
  const auto pos = index.position(offset);
  return fmt::format("{}:{}:{}", path.string(), pos.line + 1, pos.column + 1);
}

// Places offsets of a program's spliced text in its files, indexing each file's lines once.
class ProgramPlaces {
 public:
  explicit ProgramPlaces(const loader::LoadedProgram& program) : program_(program) {}

  // Not const, since a lookup may add a line index to the map. The program is held by reference
  // and has to outlive this object.
  std::string operator()(std::uint32_t offset) {
    const auto location = program_.locate(offset);
    // An offset that belongs to no file still gives a printable place, without line or column.
    if (!location) return "<program>";
    const auto& file = program_.files[location->file];
    auto index = indexes_.find(location->file);
    if (index == indexes_.end()) index = indexes_.try_emplace(location->file, file.text).first;
    // The offset has to be the one within the file. The caller's offset counts from the start of
    // the spliced text and would give a wrong line in a later file.
    return place(file.path, index->second, location->offset);
  }

 private:
  const loader::LoadedProgram& program_;
  std::map<std::uint32_t, line_index::LineIndex> indexes_;
};

Problem problem(std::string where, bool error, std::string_view message) {
  return {fmt::format("{}: {}: {}", where, error ? "error" : "warning", message), error};
}

}  // namespace

std::vector<Problem> of_load_error(const loader::LoadError& error) {
  std::vector<Problem> out;
  const auto* parse = error.get<loader::LoadError::Parse>();
  if (parse == nullptr) return out;
  // A failed load concerns one file whose text comes with the error, so the spans index that text
  // directly and ProgramPlaces is not needed.
  const line_index::LineIndex index(parse->text);
  for (const auto& e : parse->errors) {
    out.push_back(problem(place(parse->path, index, e.span.start), true, e.message()));
  }
  return out;
}

std::vector<Problem> of_program(const loader::LoadedProgram& program,
                                const compile::CompiledProgram& compiled) {
  std::vector<Problem> out;
  ProgramPlaces place_of(program);
  for (const auto& e : compiled.parse_errors) {
    out.push_back(problem(place_of(e.span.start), true, e.message()));
  }
  for (const auto& d : compiled.diagnostics) {
    // A severity other than Error is printed as a warning.
    out.push_back(
        problem(place_of(d.span.start), d.severity == validate::Severity::Error, d.message));
  }
  return out;
}

bool any_error(const std::vector<Problem>& problems) {
  return std::any_of(problems.begin(), problems.end(), [](const Problem& p) { return p.error; });
}

std::string first_errors(const std::vector<Problem>& problems, std::size_t limit) {
  std::string out;
  std::size_t shown = 0, left = 0;
  for (const Problem& p : problems) {
    if (!p.error) continue;
    // Warnings are skipped before this test, so they do not use up the limit. With five errors and
    // a limit of 3, three lines are followed by "(and 2 more errors)"; with a limit of 0 just the
    // count remains.
    if (shown == limit) {
      ++left;
      continue;
    }
    out += '\n';
    out += p.line;
    ++shown;
  }
  if (left > 0) out += fmt::format("\n(and {} more {})", left, left == 1 ? "error" : "errors");
  return out;
}

}  // namespace trov_corla::problems
