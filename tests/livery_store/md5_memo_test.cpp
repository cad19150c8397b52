/*
 * Checks the MD5 digests of strings and files, and the memo that spares a second read of an
 * unchanged file. The tests write files into a temporary folder, hash them through local_file_md5
 * and compare the result with md5_hex of the same bytes. An entry answers only when path, size and
 * time all fit, so the tests change one of them at a time and see whether the old digest still
 * comes back. md5_matches sits on top and turns a failed read into a plain mismatch.
 */
#include "livery_store/md5_memo.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(Md5, KnownDigests) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5_hex("The quick brown fox jumps over the lazy dog"),
            "9e107d9d372bb6826bd81d3542a419d6");
}

TEST(Md5Memo, HashesFilesAcrossChunksAndRemembersThem) {
  TempDir dir;
  // An odd length is no multiple of any even chunk size, so the last chunk is a short one.
  std::string big(200'003, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  const fs::path file = dir / "big.bin";
  write_file(file, big);
  Md5Memo memo;
  auto digest = local_file_md5(memo, file);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, md5_hex(big));
  EXPECT_EQ(memo.size(), 1u);

  // Same size and time: the memo answers without reading the file again.
  const auto time = fs::last_write_time(file);
  std::string other = big;
  // Flipping one bit turns the first byte from 7 into 6 and leaves the size alone, so only the
  // content differs.
  other[0] ^= 1;
  write_file(file, other);
  fs::last_write_time(file, time);
  // Getting the digest of the old content proves that the file was not read again.
  EXPECT_EQ(*local_file_md5(memo, dir / "." / "big.bin"), md5_hex(big));

  // A new time makes the entry stale: hashed once more and replaced.
  fs::last_write_time(file, time + std::chrono::seconds(5));
  EXPECT_EQ(*local_file_md5(memo, file), md5_hex(other));
  EXPECT_EQ(memo.size(), 1u);
}

// One entry per path however it is written; distinct paths never share one.
TEST(Md5Memo, KeysFollowThePathsComponents) {
  Md5Memo memo;
  // The record is size 4, time 9 and the digest; lookup takes size and time in the same order.
  memo.store("/games/acc/Liveries/l1/decals.png", {4, 9, "a"});
  memo.store("rel/x.png", {4, 9, "b"});
  struct Case {
    const char* path;
    const char* md5;  // "" for no entry
  } cases[] = {
      {"/games/acc/Liveries/l1/decals.png", "a"},
      {"/games//acc/Liveries/l1//decals.png", "a"},
      {"/games/./acc/Liveries/l1/./decals.png", "a"},
      {"/games/acc/Liveries/l1/decals.png/", "a"},
      {"/games/acc/Liveries/l1/decals.png/.", "a"},
      {"rel/x.png", "b"},
      {"rel/./x.png", "b"},
      {"./rel/x.png", ""},
      {"/rel/x.png", ""},
      {"/games/acc/Liveries/l1/.decals.png", ""},
      {"/games/acc/Liveries/l1/decals.pn", ""},
      {"/games/acc/Liveries/l1", ""},
  };
  for (const auto& c : cases) {
    const auto found = memo.lookup(c.path, 4, 9);
    EXPECT_EQ(found.value_or(""), c.md5) << c.path;
  }
  EXPECT_FALSE(memo.lookup("/games/acc/Liveries/l1/decals.png", 5, 9)) << "other size";
  EXPECT_FALSE(memo.lookup("/games/acc/Liveries/l1/decals.png", 4, 8)) << "other time";

  // Storing under another spelling replaces the entry.
  memo.store("/games//acc/Liveries/l1/./decals.png", {4, 10, "c"});
  // The two are the replaced decals.png entry and rel/x.png.
  EXPECT_EQ(memo.size(), 2u);
  EXPECT_EQ(memo.lookup("/games/acc/Liveries/l1/decals.png", 4, 10).value_or(""), "c");
}

TEST(Md5Memo, Matches) {
  TempDir dir;
  write_file(dir / "f", "abc");
  fs::create_directories(dir / "folder");
  Md5Memo memo;
  struct Case {
    const char* name;
    fs::path path;
    const char* expected;
    bool match;
  } cases[] = {
      {"same", dir / "f", "900150983cd24fb0d6963f7d28e17f72", true},
      {"upper case", dir / "f", "900150983CD24FB0D6963F7D28E17F72", true},
      {"empty expectation", dir / "f", "", false},
      {"other digest", dir / "f", "d41d8cd98f00b204e9800998ecf8427e", false},
      {"longer", dir / "f", "900150983cd24fb0d6963f7d28e17f7200", false},
      {"missing file", dir / "missing", "900150983cd24fb0d6963f7d28e17f72", false},
      {"a folder", dir / "folder", "d41d8cd98f00b204e9800998ecf8427e", false},
  };
  // The longer row begins with the whole right digest, so comparing only a prefix would let it
  // pass.
  for (const auto& c : cases) EXPECT_EQ(md5_matches(memo, c.path, c.expected), c.match) << c.name;
  auto err = local_file_md5(memo, dir / "missing");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, ErrorKind::Io);
}

}  // namespace
}  // namespace vk
