// File: tree-sync/digest_test.cpp
#include "tree-sync/digest.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "platform/fs/test_tree.hpp"
#include "platform/testing/ci.hpp"

namespace trov_sync {
namespace {

// Checks the digest functions against a fixed digest, against one another when the input arrives
// in pieces, and against the b3sum tool; the generators have fixed seeds, so each run hashes the
// same data.
TEST(Digest, EmptyInputIsThePublishedDigest) {
  EXPECT_EQ(digest_bytes("").text(),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_TRUE(digest_bytes("abc").is_well_formed());
}

TEST(Digest, StreamingInAnyPiecesEqualsOneShot) {
  std::string data(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (char& c : data) c = static_cast<char>(rng());
  const Digest whole = digest_bytes(data);
  for (std::size_t piece : {1u, 63u, 1024u, 1025u, 65536u, 1000003u}) {
    Hasher h;
    for (std::size_t i = 0; i < data.size(); i += piece) {
      // The last piece may be short, as substr stops at the end of the data: pieces of 65536 fit
      // 48 times and leave 17 bytes.
      h.update(std::string_view(data).substr(i, piece));
    }
    EXPECT_EQ(h.finish(), whole) << "pieces of " << piece;
  }
}

TEST(Digest, AgreesWithB3sum) {
  if (std::system("b3sum --version >/dev/null 2>&1") != 0)
    TROV_SKIP_UNLESS_CI("b3sum is not installed");
  platform::fs::testing::TempDir tmp;
  std::mt19937 rng(11);
  for (std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 200000u}) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const std::string path = tmp / "f";
    platform::fs::testing::write_file(path, data);
    FILE* p = ::popen(("b3sum --no-names '" + path + "'").c_str(), "r");
    char out[128] = {};
    ASSERT_NE(std::fgets(out, sizeof out, p), nullptr);
    ::pclose(p);
    // b3sum ends its line with a newline, which fgets keeps, so only the 64 hexadecimal digits are
    // compared.
    EXPECT_EQ(digest_bytes(data).text(), std::string(out, 64)) << size << " bytes";
  }
}

}  // namespace
}  // namespace trov_sync
