// The reader of files the client does not own: what it answers for each kind
// of thing at the name, without ever waiting.
#include "platform/read_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(ReadOutsideFile, OnlyARegularFileWithinTheLimitIsReadAndErrorsNameThePath) {
  TempDir dir;
  write_file(dir / "file", "12345");
  fs::create_symlink(dir / "file", dir / "link");
  // Nothing ever opens this FIFO for writing, so a reader that used a plain blocking open would
  // hang the test here instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directories(dir / "folder");
  struct Case {
    const char* name;
    // The limit is inclusive: the five bytes of "12345" are read with a limit of 5 and refused
    // with 4.
    std::size_t limit;
    platform::Links links;
    const char* bytes;   // read, or
    const char* detail;  // the error's text before ": <path>"
  } cases[] = {
      {"file", 5, platform::Links::Follow, "12345", nullptr},
      {"file", 4, platform::Links::Follow, nullptr, "File too large (os error 27)"},
      {"link", 5, platform::Links::Follow, "12345", nullptr},
      {"link", 5, platform::Links::Refuse, nullptr,
       "Too many levels of symbolic links (os error 40)"},
      {"fifo", 5, platform::Links::Follow, nullptr, "not a regular file"},
      {"zero", 5, platform::Links::Follow, nullptr, "not a regular file"},
      {"folder", 5, platform::Links::Follow, nullptr, "not a regular file"},
      {"missing", 5, platform::Links::Follow, nullptr, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / c.name;
    auto read = platform::read_outside_file(path, c.limit, c.links);
    // Exactly one of bytes and detail is set in each row, so the error branch never builds a
    // string from a null detail.
    if (c.bytes) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().detail;
      EXPECT_EQ(*read, c.bytes) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().kind, ErrorKind::Io) << c.name;
      // The path in the error is the one asked for, not what a link leads to: the "zero" row ends
      // in the link's own name, not in /dev/zero.
      EXPECT_EQ(read.error().detail, std::string(c.detail) + ": " + path.string()) << c.name;
    }
  }
}

TEST(ReadChunks, AFifoOrDeviceIsAnErrorNotAWait) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  // Unlike the FIFO, which would block, /dev/zero never reaches an end, so reading it until end of
  // file would loop forever.
  fs::create_symlink("/dev/zero", dir / "zero");
  for (const char* name : {"fifo", "zero"}) {
    std::size_t seen = 0;
    const Status st = platform::read_chunks(dir / name, 4096,
                                            [&](std::string_view piece) { seen += piece.size(); });
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().detail, "not a regular file: " + (dir / name).string());
    // The refusal has to come before any bytes are handed over, since a caller could not take back
    // pieces its callback had already used.
    EXPECT_EQ(seen, 0u);
  }
}

}  // namespace
}  // namespace vk
