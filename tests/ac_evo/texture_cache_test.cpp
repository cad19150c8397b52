/*
 * Checks that clearing a livery's texture cache removes regular files by extension, whatever their
 * letter case, and nothing else. The tests build real files, folders and links in temporary
 * folders, then compare the returned count with what remains on disk.
 */
#include "ac_evo/texture_cache.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(ClearTextureCache, DeletesOnlyPlainTextureFiles) {
  TempDir dir;
  const fs::path livery = dir / "livery";
  for (const char* name : {"a.TEXTURE", "b.texturemips", "c.Texture", "d.TextureMips"})
    write_file(livery / name, "x");
  // Near misses: for std::filesystem ".texture" is a name without an extension, and
  // "c.texture.png" has the extension ".png".
  const std::vector<const char*> kept = {".texture", "c.texture.png", "d.dds",        "decals.png",
                                         "texture",  "e.textures",    "f.mipstexture"};
  for (const char* name : kept) write_file(livery / name, "x");
  // A matching name is not enough: this folder and the link below must survive, so the count is 4,
  // not 6.
  fs::create_directories(livery / "e.texture");
  write_file(dir / "outside.texture", "x");
  fs::create_symlink(dir / "outside.texture", livery / "g.texture");

  auto n = clear_texture_cache(livery);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  for (const char* name : {"a.TEXTURE", "b.texturemips", "c.Texture", "d.TextureMips"})
    EXPECT_FALSE(fs::exists(livery / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(livery / name)) << name;
  EXPECT_TRUE(fs::is_directory(livery / "e.texture"));
  EXPECT_TRUE(fs::is_symlink(livery / "g.texture"));
  EXPECT_TRUE(fs::exists(dir / "outside.texture"));
}

TEST(ClearTextureCache, MissingFolderCountsZeroAndAFileIsAnError) {
  TempDir dir;
  auto n = clear_texture_cache(dir / "missing");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  write_file(dir / "file", "x");
  EXPECT_FALSE(clear_texture_cache(dir / "file"));
  auto empty = clear_texture_cache(dir.path());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
}

}  // namespace
}  // namespace vk
