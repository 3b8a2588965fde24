// File: trov-lib/select_error.hpp
// The errors of choosing a variant or a target part of a workspace. Their texts are shown to
// users as they are.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"

namespace trov_lib {

/// A variant could not be chosen, or the variants of a workspace contradict each other.
struct VariantSelectError {
  struct BothModes {};
  struct NoDefault {
    std::size_t count;
  };
  struct MultipleDefaults {
    std::vector<std::string> names;
  };
  struct UnknownVariant {
    std::string name;
  };
  struct DuplicateName {
    std::string name;
  };

  std::variant<BothModes, NoDefault, MultipleDefaults, UnknownVariant, DuplicateName> value;

  std::string message() const;
  /// None: the text says everything.
  const platform::Cause* cause() const { return nullptr; }
  bool operator==(const VariantSelectError&) const = default;
};

/// A target part could not be chosen.
struct TargetSelectError {
  struct NoDefault {
    std::size_t count;
  };
  struct MultipleDefaults {
    std::vector<std::string> parts;
  };
  struct NoMatch {
    std::string query;
  };
  struct Ambiguous {
    std::string query;
    std::vector<std::string> candidates;
  };

  std::variant<NoDefault, MultipleDefaults, NoMatch, Ambiguous> value;

  std::string message() const;
  /// None: the text says everything.
  const platform::Cause* cause() const { return nullptr; }
  bool operator==(const TargetSelectError&) const = default;
};

}  // namespace trov_lib
