// File: trov-lib/module_copy_test.cpp
// Copying out of a checkout: the whole tree minus `.git` and excludes, `src` entries of each kind,
// and a hostile checkout whose links and entries point outside it.
#include "trov-lib/module_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "trov-lib/testing/temp_dir.hpp"

namespace trov_lib {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Lists the non-directories under `root` as sorted relative paths, sorted because directory
// iteration has no set order. `is_directory()` follows links, so a link to a directory would be
// missing from this list, as would an empty directory; that is why the tests also check
// `is_symlink` on their own.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it)
    if (!it->is_directory()) out.push_back(fs::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ModuleCopy, WholeTreeWithoutGitAndExcludes) {
  TempDir src, dst;
  // `.git` occurs as a directory at the top and as a plain file lower down, and both must go.
  // `.github` has to stay, so the name is matched whole and not as a prefix.
  for (const char* f : {".git/HEAD", "sub/.git", ".github/w.yml", "hdl/a.vhd", "docs/guide/a.md",
                        "README.md", "keep.txt"})
    src.write(f, "x");
  ::chmod((src.path() / "keep.txt").c_str(), 0750);
  ASSERT_EQ(::symlink("hdl", (src.path() / "linked").c_str()), 0);
  // A link that leads nowhere is left out without failing the copy.
  ASSERT_EQ(::symlink("nowhere", (src.path() / "dangling").c_str()), 0);
  // "docs" takes out the directory with everything below it, and the unclosed bracket in "[bad"
  // neither fails the call nor excludes a file.
  ASSERT_TRUE(copy_module_tree(src.path(), dst.path(), {"docs", "*.md", "[bad"}));
  EXPECT_EQ(tree(dst.path()),
            (std::vector<std::string>{".github/w.yml", "hdl/a.vhd", "keep.txt", "linked/a.vhd"}));
  // 0750 is all for the owner plus read and execute for the group, so the copy has to carry over
  // the source's mode.
  EXPECT_EQ(fs::status(dst.path() / "keep.txt").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_FALSE(fs::is_symlink(dst.path() / "linked"));
}

TEST(ModuleCopy, SrcEntries) {
  TempDir src;
  for (const char* f : {"hdl/a.vhd", "hdl/core/b.vhdl", "hdl/x.VHD", "hdl/notes.txt", "top.vhd"})
    src.write(f, "x");
  struct Case {
    std::string entry;
    bool recursive;
    std::vector<std::string> exclude;
    std::vector<std::string> files;  // empty: the "No VHDL files matched" error
  };
  const Case cases[] = {
      {"hdl", false, {}, {"a.vhd"}},
      {"hdl", true, {}, {"a.vhd", "core/b.vhdl"}},
      {"hdl", true, {"core/**"}, {"a.vhd"}},
      {"top.vhd", false, {}, {"top.vhd"}},
      {"hdl/*.vhd", false, {}, {"hdl/a.vhd"}},
      {"hdl/notes.txt", false, {}, {}},
      {"hdl/*.VHD", false, {}, {}},
      {"nothing/*.vhd", false, {}, {}},
      {"hdl/*.vhd", false, {"*"}, {}},
  };
  for (const auto& c : cases) {
    // A fresh destination for each case, so that files of an earlier entry can't show up in this
    // one's list.
    TempDir dst;
    auto ok = copy_vhdl_files_glob(src.path(), c.entry, dst.path(), c.recursive, c.exclude);
    if (c.files.empty()) {
      ASSERT_FALSE(ok) << c.entry;
      EXPECT_EQ(ok.error().message(),
                "Dependency error: No VHDL files matched pattern '" + c.entry + "'");
      continue;
    }
    ASSERT_TRUE(ok) << c.entry << ": " << ok.error().message();
    EXPECT_EQ(tree(dst.path()), c.files) << c.entry;
  }
}

// From a checkout that is thrown away afterwards the files are linked, not copied: the same
// files, permission bits and all; a file selected twice still ends up once.
TEST(ModuleCopy, LinkedOutOfACheckoutThatGoesAway) {
  TempDir src, dst;
  src.write("hdl/a.vhd", "a");
  src.write("keep.txt", "k");
  ::chmod((src.path() / "keep.txt").c_str(), 0750);
  ASSERT_EQ(::symlink("hdl", (src.path() / "linked").c_str()), 0);
  ASSERT_TRUE(copy_module_tree(src.path(), dst.path(), {}, LinkFiles::Yes));
  EXPECT_EQ(tree(dst.path()), (std::vector<std::string>{"hdl/a.vhd", "keep.txt", "linked/a.vhd"}));
  // `equivalent` compares device and inode, so a copy with the same bytes would fail here. Hard
  // links work only within one file system, which both temporary directories must therefore share.
  EXPECT_TRUE(fs::equivalent(dst.path() / "keep.txt", src.path() / "keep.txt"));
  EXPECT_TRUE(fs::equivalent(dst.path() / "linked/a.vhd", src.path() / "hdl/a.vhd"));
  EXPECT_FALSE(fs::is_symlink(dst.path() / "linked"));
  EXPECT_EQ(fs::status(dst.path() / "keep.txt").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // The pattern gives hdl/a.vhd and the directory gives a.vhd, so the third call meets a name that
  // is already there. A plain link() fails on an existing name, yet the call must succeed.
  TempDir twice;
  ASSERT_TRUE(
      copy_vhdl_files_glob(src.path(), "hdl/*.vhd", twice.path(), false, {}, LinkFiles::Yes));
  ASSERT_TRUE(copy_vhdl_files_glob(src.path(), "./hdl", twice.path(), false, {}, LinkFiles::Yes));
  ASSERT_TRUE(
      copy_vhdl_files_glob(src.path(), "hdl/a.vhd", twice.path(), false, {}, LinkFiles::Yes));
  EXPECT_EQ(tree(twice.path()), (std::vector<std::string>{"a.vhd", "hdl/a.vhd"}));
  EXPECT_EQ(testing::read(twice.path() / "a.vhd"), "a");
}

TEST(ModuleCopy, HostileCheckoutWritesNothingOutside) {
  for (const LinkFiles link : {LinkFiles::No, LinkFiles::Yes}) {
    SCOPED_TRACE(link == LinkFiles::Yes ? "linking" : "copying");
    TempDir src, dst, outside;
    outside.write("secret.vhd", "secret");
    outside.write("dir/o.vhd", "o");
    src.write("hdl/ok.vhd", "ok");
    // The links cover an absolute path to a file, a file in another temporary directory, a
    // relative climb (from `hdl`, "../../" is the parent of the checkout) and a whole directory
    // outside.
    ASSERT_EQ(::symlink("/etc/passwd", (src.path() / "hdl/passwd.vhd").c_str()), 0);
    ASSERT_EQ(
        ::symlink((outside.path() / "secret.vhd").c_str(), (src.path() / "hdl/s.vhd").c_str()), 0);
    ASSERT_EQ(::symlink("../../", (src.path() / "hdl/up").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), (src.path() / "out").c_str()), 0);
    // Links that lead outside are passed over without an error, so the one real file still
    // arrives.
    ASSERT_TRUE(copy_vhdl_files_glob(src.path(), "hdl", dst.path(), true, {}, link));
    EXPECT_EQ(tree(dst.path()), std::vector<std::string>{"ok.vhd"});
    TempDir whole;
    ASSERT_TRUE(copy_module_tree(src.path(), whole.path(), {}, link));
    EXPECT_EQ(tree(whole.path()), std::vector<std::string>{"hdl/ok.vhd"});
    // These entries are refused as such, with an error other than "no match": one is absolute, one
    // starts by climbing, and "hdl/../../x" goes down one level and up two.
    for (const char* entry : {"/etc", "../x", "hdl/../../x"}) {
      auto refused = copy_vhdl_files_glob(src.path(), entry, dst.path(), true, {}, link);
      ASSERT_FALSE(refused) << entry;
      EXPECT_EQ(refused.error().message(), std::string("File system error: src entry '") + entry +
                                               "' is outside the dependency");
    }
    // Entries that reach outside only through links select nothing.
    for (const char* entry : {"out/*.vhd", "out/dir", "hdl/up/*.vhd"}) {
      TempDir fresh;
      auto none = copy_vhdl_files_glob(src.path(), entry, fresh.path(), true, {}, link);
      ASSERT_FALSE(none) << entry;
      EXPECT_EQ(none.error().message(),
                std::string("Dependency error: No VHDL files matched pattern '") + entry + "'");
    }
    EXPECT_EQ(tree(outside.path()), (std::vector<std::string>{"dir/o.vhd", "secret.vhd"}));
    // A hard link made to the outside file would leave the listing above unchanged but raise its
    // link count to 2. A count of 1 shows that no destination name shares the file.
    struct stat st;
    ASSERT_EQ(::stat((outside.path() / "secret.vhd").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
  }
}

}  // namespace
}  // namespace trov_lib
