// File: trov-core/record_processor.hpp
// The per-run store of VHDL symbols: filled while files are ordered, read by the record-struct
// generator.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "trov-core/mapping.hpp"
#include "trov-core/names.hpp"
#include "trov-core/standard.hpp"

namespace trov_core {

/// Symbols, their files, tagged names and per-file package facts of one run. Symbol names are
/// compared as VHDL compares them (trov-core/names.hpp); path texts exactly. Later orderings
/// replace earlier entries of the same name.
struct RecordProcessor {
  /// An empty store for a run with `standard`; the tag attribute is "serialize_rust".
  explicit RecordProcessor(VhdlStandard standard) : standard(standard) {}

  std::string tag_attribute{mapping::kTagAttribute};
  /// Every constant, record and enumeration type found, by name; the last one found wins.
  NameMap<mapping::TrovSymbol> symbols;
  /// For each name in `symbols`, the path (as text) of the file it was last found in.
  NameMap<std::string> symbol_files;
  /// Every designator tagged with `tag_attribute` in any file (as first written).
  NameSet tagged;
  /// Per path text, for each file that declares at least one package or package instance.
  std::unordered_map<std::string, mapping::FileData> file_data;
  /// The standard every parse of the run uses.
  VhdlStandard standard;
};

}  // namespace trov_core
