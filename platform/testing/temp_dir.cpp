// File: platform/testing/temp_dir.cpp
#include "platform/testing/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

namespace platform::testing {

// Makes a uniquely named directory, holds its canonical path in path_ while tests fill it through
// write(), and deletes the whole tree on destruction.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "trov-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and pattern then holds the
  // real name.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "making a temporary directory");
  // Canonical, so that paths the code under test resolves compare equal to the test's own.
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  // The error_code overload reports file system errors here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::filesystem::path& rel,
                                     std::string_view content) const {
  const auto file = path_ / rel;
  std::filesystem::create_directories(file.parent_path());
  // The unnamed stream closes when this statement ends, so the content is written out before the
  // caller gets the path.
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  return file;
}

}  // namespace platform::testing
