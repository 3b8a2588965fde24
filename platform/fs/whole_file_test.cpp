// File: platform/fs/whole_file_test.cpp
#include "platform/fs/whole_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/fs/fd.hpp"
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

TEST(ReadWhole, ReadsToTheEndWhateverTheHintSays) {
  TempDir tmp;
  const std::string text(70000, 'y');
  write_file(tmp / "f", text);
  // A hint may be stale: the file grew or shrank since it was taken, or nothing was known.
  for (std::uint64_t hint : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{69999},
                             std::uint64_t{70000}, std::uint64_t{70001}, std::uint64_t{1} << 40}) {
    Fd fd(::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto read = read_whole(fd.get(), hint);
    ASSERT_TRUE(read.has_value()) << hint;
    EXPECT_EQ(*read, text) << hint;
  }
  // A pipe says nothing of its size and comes in pieces.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd reader(ends[0]);
  std::thread writer([&text, out = Fd(ends[1])] {
    for (std::size_t at = 0; at < text.size(); at += 1000) {
      (void)!::write(out.get(), text.data() + at, 1000);
    }
  });
  auto piped = read_whole(reader.get(), 0);
  writer.join();
  ASSERT_TRUE(piped.has_value());
  EXPECT_EQ(*piped, text);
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

// Only a regular file is read: a FIFO without a writer, a device, a socket, also through a link,
// is refused at once without a byte read; a directory fails as reading it would.
TEST(ReadRegularFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  TempDir tmp;
  write_file(tmp / "file", "text");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(tmp / "fifo", tmp / "to_fifo");
  std::filesystem::create_symlink("/dev/zero", tmp / "zero");
  std::filesystem::create_symlink(tmp / "file", tmp / "to_file");
  EXPECT_EQ(read_regular_file(tmp / "file").value(), "text");
  EXPECT_EQ(read_regular_file(tmp / "to_file").value(), "text");
  for (const char* name : {"fifo", "to_fifo", "zero"}) {
    auto refused = read_regular_file(tmp / name);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error(), not_a_regular_file()) << name;
    EXPECT_EQ(refused.error().message(), "not a regular file");
  }
  EXPECT_EQ(read_regular_file(tmp.path()).error(), std::errc::is_a_directory);
  EXPECT_EQ(read_regular_file(tmp / "missing").error(), std::errc::no_such_file_or_directory);
}

// A regular file is read up to the size it had when opened: one that grows meanwhile (or for ever)
// is not followed, one that shrank gives what is left.
TEST(ReadUpTo, ReadsNoMoreThanTheSizeGiven) {
  TempDir tmp;
  write_file(tmp / "f", std::string(10000, 'a'));
  Fd fd(::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  {
    Fd append(::open((tmp / "f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_EQ(::write(append.get(), "bbbb", 4), 4);
  }
  EXPECT_EQ(read_up_to(fd.get(), 10000).value(), std::string(10000, 'a'));
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  EXPECT_EQ(read_up_to(fd.get(), 20000).value(), std::string(10000, 'a') + "bbbb");
}

}  // namespace
}  // namespace platform::fs
