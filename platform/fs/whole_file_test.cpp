// File: platform/fs/whole_file_test.cpp
#include "platform/fs/whole_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/fs/test_tree.hpp"

namespace platform::fs {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(ReadWholeFile, ReadsEveryByte) {
  TempDir tmp;
  std::string big(200000, 'x');
  big[123456] = '\0';
  write_file(tmp / "big", big);
  auto read = read_whole_file(tmp / "big");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, big);
  write_file(tmp / "empty", "");
  EXPECT_EQ(read_whole_file(tmp / "empty").value(), "");
}

TEST(ReadWholeFile, FailuresAreErrors) {
  TempDir tmp;
  auto missing = read_whole_file(tmp / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  auto directory = read_whole_file(tmp.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace platform::fs
