/*
 * Renders the text of single error links, leaving an `IoError`'s system error for `report` to
 * append.
 */
#include "platform/base/error.hpp"

namespace platform {

std::string system_error_text(const std::error_code& error) {
  // Values in other categories are not operating system numbers.
  if (error.category() != std::system_category() && error.category() != std::generic_category()) {
    return error.message();
  }
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

std::string IoError::message() const {
  std::string out(action_);
  out += ' ';
  out += path_;
  return out;
}

}  // namespace platform
