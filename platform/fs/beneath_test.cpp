// File: platform/fs/beneath_test.cpp
#include "platform/fs/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "platform/fs/test_tree.hpp"

namespace platform::fs {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

class Beneath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    std::filesystem::create_directories(root_);
    write_file(tmp_ / "outside/victim", "keep");
    ASSERT_EQ(::symlink((tmp_ / "outside").c_str(), (root_ + "/evil").c_str()), 0);
    fd_ = *open_directory(root_);
  }
  TempDir tmp_;
  std::string root_;
  Fd fd_;
};

TEST_F(Beneath, OpeningThroughALinkFails) {
  EXPECT_FALSE(open_dir_beneath(fd_.get(), "evil"));
  EXPECT_FALSE(open_file_beneath(fd_.get(), "evil/victim"));
  EXPECT_FALSE(open_dir_beneath(fd_.get(), "../root"));
  EXPECT_FALSE(open_dir_beneath(fd_.get(), "/tmp"));
  EXPECT_TRUE(open_dir_beneath(fd_.get(), ""));
}

// A configured root opened by its canonical path reaches only what stands at that path now: a link
// in its place, or on the way to it, is refused rather than followed.
TEST_F(Beneath, RootOpenedUnfollowedRefusesLinksOnItsPath) {
  const std::string base = std::filesystem::canonical(root_).parent_path().string();
  std::filesystem::create_directories(base + "/real/tree");
  write_file(base + "/real/tree/mark", "real");
  ASSERT_EQ(::symlink((base + "/real").c_str(), (base + "/via").c_str()), 0);
  ASSERT_EQ(::symlink((base + "/real/tree").c_str(), (base + "/tree-link").c_str()), 0);
  write_file(base + "/plain", "");

  auto opened = open_root_unfollowed(base + "/real/tree");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(open_file_beneath(opened->get(), "mark"));
  EXPECT_TRUE(open_root_unfollowed(base + "/real/tree/"));
  EXPECT_TRUE(open_root_unfollowed("/"));

  const struct {
    std::string path;
    std::errc error;
  } refused[] = {
      {base + "/tree-link", std::errc::too_many_symbolic_link_levels},
      {base + "/via/tree", std::errc::too_many_symbolic_link_levels},
      {base + "/gone", std::errc::no_such_file_or_directory},
      {base + "/plain", std::errc::not_a_directory},
      {base + "/plain/tree", std::errc::not_a_directory},
      {"real/tree", std::errc::invalid_argument},
  };
  for (const auto& c : refused) {
    auto r = open_root_unfollowed(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
}

TEST_F(Beneath, MakeDirsFailsOnLinksAndFilesLikeOnFiles) {
  write_file(root_ + "/file", "x");
  struct Row {
    const char* rel;
    std::errc expected;
  } rows[] = {
      {"evil", std::errc::file_exists},
      {"evil/sub", std::errc::not_a_directory},
      {"file", std::errc::file_exists},
      {"file/sub", std::errc::not_a_directory},
  };
  for (const Row& row : rows) {
    auto r = make_dirs_beneath(fd_.get(), row.rel);
    ASSERT_FALSE(r) << row.rel;
    EXPECT_EQ(r.error(), row.expected) << row.rel;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "outside/sub"));
  auto made = make_dirs_beneath(fd_.get(), "a/b/c");
  ASSERT_TRUE(made);
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/a/b/c"));
}

TEST_F(Beneath, RemoveTreeRemovesLinksNotTheirTargets) {
  write_file(root_ + "/d/x", "1");
  ASSERT_EQ(::symlink((tmp_ / "outside").c_str(), (root_ + "/d/inner").c_str()), 0);
  ASSERT_TRUE(remove_tree_at(fd_.get(), "d"));
  ASSERT_TRUE(remove_tree_at(fd_.get(), "evil"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/d"));
  EXPECT_FALSE(std::filesystem::is_symlink(root_ + "/evil"));
  EXPECT_EQ(read_file(tmp_ / "outside/victim"), "keep");
  EXPECT_EQ(remove_tree_at(fd_.get(), "gone").error(), std::errc::no_such_file_or_directory);
}

TEST_F(Beneath, PlacingReplacesALinkInsteadOfWritingThroughIt) {
  ASSERT_EQ(::symlink((tmp_ / "outside/victim").c_str(), (root_ + "/f").c_str()), 0);
  auto file = NewFile::create(fd_.get(), 0644);
  ASSERT_TRUE(file);
  const std::string data = "new";
  ASSERT_TRUE(write_all(file->fd(), std::as_bytes(std::span(data))));
  ASSERT_TRUE(file->place("f", NewFile::Replace::Yes));
  EXPECT_FALSE(std::filesystem::is_symlink(root_ + "/f"));
  EXPECT_EQ(read_file(root_ + "/f"), "new");
  EXPECT_EQ(read_file(tmp_ / "outside/victim"), "keep");
}

TEST_F(Beneath, PlaceWithoutReplaceLeavesTheExistingEntry) {
  write_file(root_ + "/f", "old");
  auto file = NewFile::create(fd_.get(), 0644);
  ASSERT_TRUE(file);
  ASSERT_TRUE(write_all(file->fd(), std::as_bytes(std::span(std::string_view("new")))));
  EXPECT_EQ(file->place("f", NewFile::Replace::No).error(), std::errc::file_exists);
  EXPECT_EQ(read_file(root_ + "/f"), "old");
}

TEST_F(Beneath, AFileCreatedInOneDirectoryIsPlacedInAnother) {
  write_file(root_ + "/sub/f", "old");
  auto sub = open_dir_beneath(fd_.get(), "sub");
  ASSERT_TRUE(sub);
  for (const auto& [name, replace] :
       {std::pair{"g", NewFile::Replace::No}, std::pair{"f", NewFile::Replace::Yes}}) {
    auto file = NewFile::create(fd_.get(), 0644);
    ASSERT_TRUE(file);
    ASSERT_TRUE(write_all(file->fd(), std::as_bytes(std::span(std::string_view("new")))));
    ASSERT_TRUE(file->place_in(sub->get(), name, replace)) << name;
    EXPECT_EQ(read_file(root_ + "/sub/" + name), "new");
  }
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(root_)) ++n;
  EXPECT_EQ(n, 2u);  // the link made by SetUp and sub: no temporary name left in the root
}

TEST_F(Beneath, DroppedFileLeavesNothing) {
  {
    auto file = NewFile::create(fd_.get(), 0644);
    ASSERT_TRUE(file);
    ASSERT_TRUE(write_all(file->fd(), std::as_bytes(std::span(std::string_view("x")))));
  }
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(root_)) ++n;
  EXPECT_EQ(n, 1u);  // only the link made by SetUp
}

TEST_F(Beneath, SizeBelowCountsLinksAsLinks) {
  write_file(root_ + "/s/a", std::string(10, 'a'));
  write_file(root_ + "/s/b/c", std::string(20, 'c'));
  ASSERT_EQ(::symlink("abcd", (root_ + "/s/l").c_str()), 0);
  auto s = open_dir_beneath(fd_.get(), "s");
  ASSERT_TRUE(s);
  // Directories add what they hold, not their own size; a link adds its own length.
  EXPECT_EQ(size_below(s->get()), 10u + 20u + 4u);
}

TEST_F(Beneath, SizeBelowLeavesOutDirectoriesNamedInOtherThanUtf8) {
  write_file(root_ + "/s/a", std::string(10, 'a'));
  write_file(root_ + "/s/bad\xff/c", std::string(20, 'c'));
  write_file(root_ + "/s/file\xfe", std::string(5, 'f'));  // a file adds its size whatever its name
  auto s = open_dir_beneath(fd_.get(), "s");
  ASSERT_TRUE(s);
  EXPECT_EQ(size_below(s->get()), 10u + 5u);
}

// Both ways of opening a file for reading read a regular file whole and refuse, without waiting for
// a writer, anything else.
TEST_F(Beneath, FileOpenersReadRegularFilesAndRefuseTheRest) {
  write_file(root_ + "/file", "contents");
  std::filesystem::create_directories(root_ + "/dir");
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  using Opener = std::expected<Fd, std::error_code> (*)(int, std::string_view, struct stat&);
  const Opener openers[] = {static_cast<Opener>(&open_file_beneath),
                            &open_file_beneath_for_reading};
  struct Row {
    const char* rel;
    std::errc expected;
  } refused[] = {
      {"fifo", std::errc::invalid_argument},
      {"dir", std::errc::is_a_directory},
      {"evil/victim", std::errc::too_many_symbolic_link_levels},
  };
  for (Opener open : openers) {
    struct stat status;
    auto fd = open(fd_.get(), "file", status);
    ASSERT_TRUE(fd);
    EXPECT_EQ(status.st_size, 8);
    std::array<std::byte, 64> buffer;
    auto n = read_some(fd->get(), buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 8u);
    for (const Row& row : refused) {
      auto r = open(fd_.get(), row.rel, status);
      ASSERT_FALSE(r) << row.rel;
      EXPECT_EQ(r.error(), row.expected) << row.rel;
    }
  }
}

// EAGAIN from openat2 is retried only where it came from a race: a regular file under another
// process's write lease answers a non-blocking open with EAGAIN at once, and that is passed on
// (waiting would hold the caller until the kernel breaks the lease, 45 s by default), while renames
// race every resolution of the link's "..". Once the lease is gone the file opens.
TEST_F(Beneath, ALeasedFileIsAnsweredWhileRenamesRaceTheWayToIt) {
  const std::string held = root_ + "/shared/held.vhd";
  write_file(held, "held");
  std::filesystem::create_directories(root_ + "/ip");
  ASSERT_EQ(::symlink("../shared", (root_ + "/ip/linked").c_str()), 0);
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The lease holder keeps its lease until the test closes its end of `release`; the break
    // notice is not wanted.
    ::close(ready[0]);
    ::close(release[1]);
    ::signal(SIGIO, SIG_IGN);
    const int fd = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
    char answer = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
    if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
    while (::read(release[0], &answer, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  {
    // The holder lets go and is reaped however the checks end.
    struct Holder {
      pid_t pid;
      int release;
      ~Holder() {
        ::close(release);
        int status = 0;
        ::waitpid(pid, &status, 0);
      }
    } holder{child, release[1]};
    char leased = 'n';
    const ssize_t got = ::read(ready[0], &leased, 1);
    ::close(ready[0]);
    ASSERT_EQ(got, 1);
    ASSERT_EQ(leased, 'y');
    testing::RenameStorm storm(4);
    for (int round = 0; round < 20; ++round) {
      auto following =
          open_following_beneath(fd_.get(), "ip/linked/held.vhd", O_RDONLY | O_NONBLOCK);
      ASSERT_FALSE(following) << "round " << round;
      EXPECT_EQ(following.error(), std::errc::resource_unavailable_try_again);
      struct stat status{};
      auto direct = open_file_beneath(fd_.get(), "shared/held.vhd", status);
      ASSERT_FALSE(direct) << "round " << round;
      EXPECT_EQ(direct.error(), std::errc::resource_unavailable_try_again);
    }
  }
  EXPECT_TRUE(open_following_beneath(fd_.get(), "ip/linked/held.vhd", O_RDONLY | O_NONBLOCK));
}

// A read that finds nothing yet on a descriptor left non-blocking waits for the data instead of
// failing with EAGAIN.
TEST(ReadSome, WaitsOnADescriptorLeftNonBlocking) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  Fd in(ends[0]);
  Fd out(ends[1]);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(::write(out.get(), "late", 4), 4);
  });
  std::array<std::byte, 16> buffer;
  auto n = read_some(in.get(), buffer);
  writer.join();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 4u);
}

}  // namespace
}  // namespace platform::fs
