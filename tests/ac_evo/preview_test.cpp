/*
 * Runs update_saved_car_preview on real files in a temporary folder and reads the outcome back
 * from disk. The fixture lays out the paths and writes one saved car; a test then seeds the GUID
 * map and the livery thumbnail as it needs, calls the update, and checks the map, its backup and
 * the .texture/.texturemips pair. The id that saved_car_game_id finds in the map links both sides,
 * since it names the pair. The failure cases pin the order of work: the map entry comes first, and
 * no preview is made when it cannot be written.
 */
#include "ac_evo/preview.h"

#include <gtest/gtest.h>

#include "ac_evo/guid_map.h"
#include "pb_writer.h"
#include "support/part_faults.h"
#include "support/process_tags.h"
#include "support/temp_dir.h"
#include "texture/image.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::Pb;
using test::read_file;
using test::TempDir;
using test::write_file;

// The guid in this name is the visual id that SetUp stores in the file. The whole name, extension
// included, is what the tests hand to saved_car_game_id and saved_car_hash.
constexpr const char* kCar = "car_0123abcd-4567-89ef-0123-456789abcdef.carfinalstatewithconsumable";

class Preview : public ::testing::Test {
 protected:
  // Only the saved car exists afterwards. The map, the thumbnails folder and the livery are left
  // out, so a test can check that they stay absent.
  void SetUp() override {
    folders.folder = dir / "ACE";
    folders.guid_map = folders.folder / "guid_map.carhashguid";
    folders.thumbnails = folders.folder / "SavedCars" / "Thumbnails";
    write_file(saved_car, test::saved_car_bytes("0123abcd-4567-89ef-0123-456789abcdef"));
  }
  // A failed ASSERT leaves this helper only: the test is marked as failed, but its body runs on
  // without the new thumbnail.
  void thumbnail(const Image& image) {
    auto png = encode_png(image);
    ASSERT_TRUE(png);
    write_file(livery / "livery_thumbnail.png", *png);
  }
  static Image filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
    Image img(w, h);
    for (size_t i = 0; i < img.pixels.size(); i += 4)
      for (int c = 0; c < 4; ++c) img.pixels[i + c] = px[c];
    return img;
  }
  // Reads a .texturemips file as rows of 1024 four-byte pixels: pixel (5, 5) starts at (5 * 1024 +
  // 5) * 4 = 20500. An offset past the end makes substr throw.
  std::string pixel(const std::string& data, std::uint32_t x, std::uint32_t y) {
    return data.substr((size_t(y) * 1024 + x) * 4, 4);
  }

  // Must stay the first member: saved_car and livery are initialised from it, and members are
  // built in declaration order.
  TempDir dir;
  AcEvoFolders folders;
  fs::path saved_car = dir / "cars" / kCar;
  fs::path livery = dir / "livery";
};

TEST_F(Preview, WithoutAMapNothingIsCreated) {
  thumbnail(filled(4, 4, {1, 2, 3, 255}));
  auto r = update_saved_car_preview(folders, saved_car, livery);
  ASSERT_TRUE(r);
  // The thumbnail is usable here, so the missing map alone stops the update.
  EXPECT_EQ(*r, PreviewUpdate::Untouched);
  EXPECT_FALSE(fs::exists(folders.guid_map));
  EXPECT_FALSE(fs::exists(folders.thumbnails));
}

TEST_F(Preview, AppendsAnEntryKeepingEveryEarlierByteAndWritesThePair) {
  // The value 5 of field 5 takes three bytes (85 80 00) where one would do. A map that was decoded
  // and encoded again would shorten it and lose the unknown field 9, so the prefix comparison
  // below proves that the new entry is appended to the old bytes.
  const std::string before = Pb().msg(1, test::guid_map_entry(1, 2, 3))
                                 .raw(std::string("\x28\x85\x80\x00", 4))  // field 5, long form
                                 .bytes(9, "unknown")
                                 .str();
  write_file(folders.guid_map, before);
  // With alpha 0 the colour 200, 10, 10 must not show through anywhere.
  thumbnail(filled(2048, 512, {200, 10, 10, 0}));  // fully transparent

  auto r = update_saved_car_preview(folders, saved_car, livery);
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(*r, PreviewUpdate::Written);
  const std::string after = read_file(folders.guid_map);
  ASSERT_GT(after.size(), before.size());
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(read_file(guid_map_backup_path(folders.guid_map)), before);
  auto id = saved_car_game_id(folders.guid_map, kCar);
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)[0], '4');

  const std::string header = read_file(folders.thumbnails / (*id + ".texture"));
  // The length is given because the pointer alone would end the string at the first zero byte.
  EXPECT_EQ(header, std::string(reinterpret_cast<const char*>(kPreviewHeader), 12));
  const std::string data = read_file(folders.thumbnails / (*id + ".texturemips"));
  // 1024 * 1024 pixels of 4 bytes, with nothing before or after them. The loop and pixel() rely on
  // this size.
  ASSERT_EQ(data.size(), 4194304u);
  const std::string background("\x2e\x2e\x2b\xff", 4);
  // Stops at the first wrong pixel, as a wrong image could otherwise report 1048576 failures.
  for (size_t i = 0; i < data.size(); i += 4) {
    if (data.compare(i, 4, background) != 0) {
      ADD_FAILURE() << "pixel " << i / 4 << " is not the background";
      break;
    }
  }

  // A second install of the same car keeps its entry, map and backup.
  thumbnail(filled(8, 8, {9, 8, 7, 255}));
  // The entry is found this time, so the map is not written. A needless write would show in the
  // backup, which would then hold the longer map.
  r = update_saved_car_preview(folders, saved_car, livery);
  ASSERT_TRUE(r);
  EXPECT_EQ(read_file(folders.guid_map), after);
  EXPECT_EQ(read_file(guid_map_backup_path(folders.guid_map)), before);
  EXPECT_EQ(pixel(read_file(folders.thumbnails / (*id + ".texturemips")), 5, 5),
            std::string("\x09\x08\x07\xff", 4));
}

TEST_F(Preview, StretchesAndBlendsOverTheBackground) {
  // An empty file is a valid map without entries, unlike a missing one, which stops the update.
  write_file(folders.guid_map, "");
  Image img(2048, 512);
  // Left half red, right half blue, upper half opaque, lower half at alpha 128. The width is
  // halved to 1024 and the height doubled, and the pixels checked lie in corners, far from the
  // seams.
  for (std::uint32_t y = 0; y < 512; ++y)
    for (std::uint32_t x = 0; x < 2048; ++x) {
      std::uint8_t* p = img.row(y) + x * 4;
      p[0] = x < 1024 ? 255 : 0;
      p[2] = x < 1024 ? 0 : 255;
      p[3] = y < 256 ? 255 : 128;
    }
  thumbnail(img);
  ASSERT_TRUE(update_saved_car_preview(folders, saved_car, livery));
  const std::string id = *saved_car_game_id(folders.guid_map, kCar);
  const std::string data = read_file(folders.thumbnails / (id + ".texturemips"));
  EXPECT_EQ(pixel(data, 0, 0), std::string("\xff\x00\x00\xff", 4));
  EXPECT_EQ(pixel(data, 1023, 0), std::string("\x00\x00\xff\xff", 4));
  // alpha 128: 255 * 128/255 + 46 * 127/255, truncated
  const auto half = pixel(data, 0, 1023);
  EXPECT_EQ(static_cast<unsigned char>(half[0]), 150);
  // The source has no green here, and no blue in the next check, so only the background counts: 46
  // * 127/255 = 22.9 and 43 * 127/255 = 21.4.
  EXPECT_EQ(static_cast<unsigned char>(half[1]), 22);
  EXPECT_EQ(static_cast<unsigned char>(half[2]), 21);
  EXPECT_EQ(static_cast<unsigned char>(half[3]), 255);
}

TEST_F(Preview, WithoutAThumbnailTheEntryStaysAndFormerFilesGo) {
  write_file(folders.guid_map, Pb().bytes(9, "x").str());
  auto r = update_saved_car_preview(folders, saved_car, livery);
  ASSERT_TRUE(r);
  // The result speaks of the preview files only: the map did gain an entry, as the next lookup
  // shows.
  EXPECT_EQ(*r, PreviewUpdate::Untouched);
  auto id = saved_car_game_id(folders.guid_map, kCar);
  ASSERT_TRUE(id);

  write_file(folders.thumbnails / (*id + ".texture"), "old");
  write_file(folders.thumbnails / (*id + ".texturemips"), "old");
  fs::create_directories(livery / "livery_thumbnail.png");  // a folder is no thumbnail
  r = update_saved_car_preview(folders, saved_car, livery);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, PreviewUpdate::Deleted);
  EXPECT_FALSE(fs::exists(folders.thumbnails / (*id + ".texture")));
  EXPECT_FALSE(fs::exists(folders.thumbnails / (*id + ".texturemips")));
  // The id outlives the deleted files, so a later thumbnail gets the same file names.
  EXPECT_EQ(saved_car_game_id(folders.guid_map, kCar), id);
}

// Two copies of the program give ids to cars of one map at once: the map's
// lock file keeps every entry of both.
TEST_F(Preview, TwoProcessesAddingEntriesLoseNone) {
  // The map has to exist before the children start, because a missing map gets no entries.
  write_file(folders.guid_map, "");
  constexpr int kEach = 30;
  // Gives each process its own names: the first group is 0 to 29 for process 0 and 1000 to 1029
  // for process 1, in hex. The parent calls it again below to rebuild them.
  auto car = [&](int who, int i) {
    char guid[40];
    std::snprintf(guid, sizeof guid, "%08x-4567-89ef-0123-456789abcdef", who * 1000 + i);
    const fs::path path =
        dir / "cars" / ("car_" + std::string(guid) + ".carfinalstatewithconsumable");
    return std::pair{path, std::string(guid)};
  };
  ASSERT_TRUE(test::in_child_processes(2, [&](int who) {
    for (int i = 0; i < kEach; ++i) {
      const auto [path, guid] = car(who, i);
      write_file(path, test::saved_car_bytes(guid));
      auto r = update_saved_car_preview(folders, path, livery);
      EXPECT_TRUE(r) << error_text(r.error());
    }
  }));
  EXPECT_EQ(read_guid_map(folders.guid_map).size(), 2u * kEach);
  // The count alone could be met by duplicates, so every car is looked up as well.
  for (int who : {0, 1})
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(saved_car_game_id(folders.guid_map, car(who, i).first.filename().string()));
}

TEST_F(Preview, UsesTheFirstOfTwoEntries) {
  // Seeding the car's own hash makes the update reuse an entry instead of adding one.
  const std::uint64_t h = proto::saved_car_hash(kCar);
  write_file(folders.guid_map, Pb().msg(1, test::guid_map_entry(h, 0x11, 0x22))
                                   .msg(1, test::guid_map_entry(h, 0x33, 0x44))
                                   .str());
  thumbnail(filled(2, 2, {0, 0, 0, 255}));
  ASSERT_TRUE(update_saved_car_preview(folders, saved_car, livery));
  EXPECT_TRUE(fs::exists(folders.thumbnails / "00000000-0000-0011-0000-000000000022.texture"));
  EXPECT_FALSE(fs::exists(guid_map_backup_path(folders.guid_map)));  // the map was not changed
}

TEST_F(Preview, FailuresAreReportedAndChangeNothing) {
  // A well-formed message, but field 1 must hold an entry, not a number.
  const std::string malformed = Pb().varint(1, 5).str();
  write_file(folders.guid_map, malformed);
  auto r = update_saved_car_preview(folders, saved_car, livery);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_EQ(r.error().detail, "Unknown format of guid_map.carhashguid");
  EXPECT_EQ(read_file(folders.guid_map), malformed);

  write_file(folders.guid_map, "");
  write_file(livery / "livery_thumbnail.png", "not a png");
  r = update_saved_car_preview(folders, saved_car, livery);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_key("backend.error.thumbnail"));
  EXPECT_FALSE(r.error().message.params.at("error").text.empty());

  // A folder in the map's place makes reading it fail.
  fs::remove_all(folders.guid_map);
  fs::create_directories(folders.guid_map);  // unreadable map
  r = update_saved_car_preview(folders, saved_car, livery);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);

  // An entry that cannot be written: the map stays as it was and no preview is made.
  fs::remove_all(folders.guid_map);
  // The entry belongs to another hash, so the update has to add one, and that goes through the
  // temporary file made to fail below.
  const std::string map = Pb().msg(1, test::guid_map_entry(7, 1, 2)).str();
  write_file(folders.guid_map, map);
  test::FailingParts fail({guid_map_temp_path(folders.guid_map)});
  thumbnail(filled(2, 2, {0, 0, 0, 255}));
  r = update_saved_car_preview(folders, saved_car, livery);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_EQ(read_file(folders.guid_map), map);
  // Also shows that none of the earlier failures in this test created the folder.
  EXPECT_FALSE(fs::exists(folders.thumbnails));

  // The trailing separator leaves an empty file name, so there is no car to look up. That counts
  // as nothing to do, not as an error.
  auto no_name = update_saved_car_preview(folders, dir / "cars/", livery);
  ASSERT_TRUE(no_name);
  EXPECT_EQ(*no_name, PreviewUpdate::Untouched);
}

}  // namespace
}  // namespace vk
