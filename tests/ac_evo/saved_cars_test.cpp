/*
 * Checks how saved cars are listed and how one is described from its name, its content and the
 * data around it. The builders nest a file as the reader expects it: message 2, visual message 10,
 * materials in field 3, each with a name and a message of numbered layers. The first tests cover
 * the parts alone: listing, the guid in external_livery.json, one paint layer, the choice of the
 * skin material. The ReadSavedCar tests then fill a SavedCarSources and check what read_saved_car
 * combines from it.
 */
#include "ac_evo/saved_cars.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pb_writer.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::Pb;
using test::TempDir;
using test::write_file;

// The same guid in both cases: readers given the capitals must return this lower-case form.
constexpr const char* kGuid = "0123abcd-4567-89ef-0123-456789abcdef";
constexpr const char* kGuidUpper = "0123ABCD-4567-89EF-0123-456789ABCDEF";

// An empty car_id leaves a name that starts with the underscore, which one test uses.
std::string car_name(const std::string& car_id, const std::string& guid) {
  return car_id + "_" + guid + ".carfinalstatewithconsumable";
}

// Linear light values, where 1 is full intensity. Zeros are written out too, so black differs from
// a missing colour.
Pb colour(float r, float g, float b) {
  return Pb().float32(1, r).float32(2, g).float32(3, b);
}

// An argument left out writes no field at all, so a missing path can be told from an empty one.
Pb layer(std::optional<Pb> col, const char* path = nullptr, const char* finish = nullptr) {
  Pb l;
  if (col) l.msg(1, *col);
  if (path) l.bytes(10, path);
  if (finish) l.bytes(31, finish);
  return l;
}

// Without layers, field 2 is missing altogether, not present and empty.
Pb material(const std::string& name, std::optional<Pb> layers) {
  Pb m;
  m.bytes(1, name);
  if (layers) m.msg(2, *layers);
  return m;
}

// A saved-car file whose visual message holds the given materials.
std::string car_file(const std::vector<Pb>& materials) {
  Pb visual;
  visual.bytes(100, kGuid);
  // The materials repeat field 3 in the given order, which matters when several names qualify.
  for (const Pb& m : materials) visual.msg(3, m);
  return Pb().msg(2, Pb().msg(10, visual)).str();
}

// Reads back as colour 188, 124, 0 with paint id "red" and finish "gloss". The path mixes both
// separators, and the id is what follows the last one.
Pb red_layers() {
  return Pb().msg(2, layer(colour(0.5f, 0.2f, 0.0f), "a\\b/red.oemmultilayercolor", "gloss"));
}

TEST(SavedCarFiles, ListsPlainFilesWithTheExtensionInAnyCase) {
  TempDir dir;
  write_file(dir / "a_x.carfinalstatewithconsumable", "");
  write_file(dir / "B.CARFINALSTATEWITHCONSUMABLE", "");
  write_file(dir / "notes.txt", "");
  fs::create_directories(dir / "d.carfinalstatewithconsumable");
  // The link points to a file that is listed, so only its being a link can keep it out.
  fs::create_symlink(dir / "a_x.carfinalstatewithconsumable",
                     dir / "link.carfinalstatewithconsumable");
  // The byte ff never occurs in UTF-8, so this name is not valid text and is left out.
  write_file(dir / std::string("bad\xff.carfinalstatewithconsumable"), "");
  auto names = list_saved_car_files(dir.path());
  // A folder is read in no fixed order. After sorting, capitals come before lower-case letters.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"B.CARFINALSTATEWITHCONSUMABLE",
                                             "a_x.carfinalstatewithconsumable"}));
  // A missing folder gives an empty list, not an error.
  EXPECT_TRUE(list_saved_car_files(dir / "missing").empty());
}

TEST(ExternalLiveryGuid, ReadsTheBoundGuidStrictly) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> guid;
  };
  // Blanks around the guid are trimmed, including the no-break space, and a leading byte order
  // mark is accepted. In the array form the first element is taken as the guid. A repeated member
  // or anything after the document refuses the file as a whole. The expected text is split after
  // A4 because b and c are hex digits and would join the escape.
  const std::vector<Case> cases = {
      {"plain", R"({"car_guid": "0123abcd-4567-89ef-0123-456789abcdef"})", kGuid},
      {"capitals and blanks",
       "\xEF\xBB\xBF{\"car_guid\": \"\\u00a0 " + std::string(kGuidUpper) + "\\n\"}", kGuid},
      {"other members ignored", R"({"x": {"car_guid": 1}, "car_guid": "abc", "x2": [1,2]})", "abc"},
      {"array form", R"(["abc"])", "abc"},
      // Lower-cased in full, as the link reads it, so both name the same car.
      {"capitals beyond ASCII", R"({"car_guid": " \u00c4BC-1 "})", "\xC3\xA4" "bc-1"},
      {"missing", R"({"x": 1})", std::nullopt},
      {"blank", R"({"car_guid": "  "})", std::nullopt},
      {"not a text", R"({"car_guid": 5})", std::nullopt},
      {"null", R"({"car_guid": null})", std::nullopt},
      {"twice", R"({"car_guid": "a", "car_guid": "b"})", std::nullopt},
      {"trailing data", R"({"car_guid": "a"} x)", std::nullopt},
      {"malformed", R"({"car_guid": )", std::nullopt},
  };
  for (const Case& c : cases) {
    // Every case overwrites the same file, so each result depends on its own text alone.
    write_file(dir / "external_livery.json", c.text);
    EXPECT_EQ(read_external_livery_guid(dir.path()), c.guid) << c.name;
  }
  EXPECT_EQ(read_external_livery_guid(dir / "missing"), std::nullopt);
}

TEST(PaintLayer, ConvertsColourAndPaintId) {
  struct Case {
    const char* name;
    Pb layer;
    std::optional<Paint> paint;
  };
  // Colours go from linear to sRGB: 0.5 gives 0.7354 * 255 = 187.5, so 188; 0.2 gives 124; 1.5 is
  // capped at 255. Black and negative colours count as no colour. A layer needs a colour or a path
  // to be a paint, so a finish alone gives none, while a path that ends in a separator still gives
  // one with an empty id. Only the exact lower-case extension is cut off.
  const std::vector<Case> cases = {
      {"linear to sRGB", layer(colour(0.5f, 0.2f, 1.5f)),
       Paint{std::array<std::uint8_t, 3>{188, 124, 255}, {}, {}, {}, {}}},
      {"black with a paint file", layer(colour(0, 0, 0), "x/y\\metal.oemmultilayercolor"),
       Paint{std::nullopt, {}, {}, "metal", {}}},
      {"extension in capitals stays", layer(std::nullopt, "p/metal.OEMMULTILAYERCOLOR", "matte"),
       Paint{std::nullopt, {}, {}, "metal.OEMMULTILAYERCOLOR", "matte"}},
      {"path without extension", layer(std::nullopt, "paints\\plain"),
       Paint{std::nullopt, {}, {}, "plain", {}}},
      {"path ending in a separator", layer(std::nullopt, "paints/"),
       Paint{std::nullopt, {}, {}, "", {}}},
      {"finish alone", layer(std::nullopt, nullptr, "gloss"), std::nullopt},
      {"negative colour", layer(colour(-1, 0, 0)), std::nullopt},
      {"nothing", layer(std::nullopt), std::nullopt},
      {"colour of another kind", Pb().varint(1, 3).bytes(10, "p"),
       Paint{std::nullopt, {}, {}, "p", {}}},
  };
  for (const Case& c : cases) {
    // Kept in a variable because the parsed fields point into it.
    const std::string bytes = Pb().msg(3, c.layer).str();
    auto layers = proto::parse_proto(bytes);
    ASSERT_TRUE(layers);
    EXPECT_EQ(read_paint_layer(*layers, 3), c.paint) << c.name;
    // The layer sits in field 3, so asking for field 2 must find nothing.
    EXPECT_EQ(read_paint_layer(*layers, 2), std::nullopt) << c.name;
  }
}

TEST(FilePaint, ChoosesTheSkinMaterial) {
  // What red_layers() reads back as. The two empty numbers are metalness and roughness, which are
  // set only for paint from a livery's JSON.
  const Paint red{std::array<std::uint8_t, 3>{188, 124, 0}, {}, {}, "red", "gloss"};
  struct Case {
    const char* name;
    std::vector<Pb> materials;
    std::vector<Paint> paint;
  };
  // The layer is in field 4, so a material that has only this one still gives a paint.
  const auto green = Pb().msg(4, layer(colour(0, 1, 0)));
  const Paint green_paint{std::array<std::uint8_t, 3>{0, 255, 0}, {}, {}, {}, {}};
  // An exact "EXT SKIN" wins wherever it stands, and without layers it ends the search with no
  // paint. Otherwise a name counts after its blanks are trimmed and merged, and may have a third
  // word unless that is a number or INHERIT. Case always matters. The last case stores its layers
  // as 4, 3, 2 and gets them back by field number.
  const std::vector<Case> cases = {
      {"exact name wins over an earlier spaced one",
       {material(" EXT  SKIN ", green), material("EXT SKIN", red_layers())},
       {red}},
      {"spaced name taken without an exact one", {material("\tEXT  SKIN\n", green)}, {green_paint}},
      {"third word a number never", {material("EXT SKIN 2", green)}, {}},
      {"INHERIT never", {material("EXT SKIN INHERIT", green)}, {}},
      {"third word a letter", {material("EXT SKIN B", green)}, {green_paint}},
      {"lower case never", {material("ext skin", green)}, {}},
      {"exact without layers gives nothing",
       {material("EXT SKIN", std::nullopt), material("EXT SKIN B", green)},
       {}},
      {"layers in order 2, 3, 4",
       {material("EXT SKIN", Pb().msg(4, layer(colour(0, 1, 0)))
                                 .msg(3, layer(std::nullopt, "p3"))
                                 .msg(2, layer(colour(0.5f, 0.2f, 0), "a\\b/red.oemmultilayercolor",
                                               "gloss")))},
       {red, Paint{std::nullopt, {}, {}, "p3", {}}, green_paint}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_file_paint(car_file(c.materials)), c.paint) << c.name;
  // Content that is no message gives no paint instead of an error.
  EXPECT_TRUE(read_file_paint("\x0b").empty());
}

class ReadSavedCar : public ::testing::Test {
 protected:
  // Only sets paths and creates nothing, so a test starts without a map, liveries or saved cars.
  void SetUp() override {
    src.folders.folder = dir / "ACE";
    src.folders.livery_folder = dir / "liveries";
    src.folders.saved_cars_folder = dir / "cars";
    src.folders.thumbnails = dir / "ACE" / "SavedCars" / "Thumbnails";
    src.folders.guid_map = dir / "ACE" / "guid_map.carhashguid";
  }
  // Writes a file into the saved-cars folder and returns its path. An existing file of that name
  // is replaced, which the tests use to change the content.
  fs::path car(const std::string& name, const std::string& bytes) {
    const fs::path p = *src.folders.saved_cars_folder / name;
    write_file(p, bytes);
    return p;
  }
  TempDir dir;
  SavedCarSources src;
};

TEST_F(ReadSavedCar, NameParts) {
  struct Case {
    std::string name;
    std::optional<std::string> car_id, guid;
  };
  // The guid is returned in lower case, and an empty car id counts as missing while the guid is
  // still read. A suffix in capitals yields neither part, although the listing accepts such a
  // file.
  const std::vector<Case> cases = {
      {car_name("ks_car_gt3", kGuidUpper), "ks_car_gt3", kGuid},
      {car_name("", kGuid), std::nullopt, kGuid},
      {"car_" + std::string(kGuid) + ".CARFINALSTATEWITHCONSUMABLE", std::nullopt, std::nullopt},
  };
  // Keyed by the lower-case guid, so the first case finds its folder only if the capitals in the
  // name were converted.
  src.livery_folders[kGuid] = {"livery_a"};
  for (const Case& c : cases) {
    SavedCar sc = read_saved_car(src, c.name);
    EXPECT_EQ(sc.name, c.name);
    EXPECT_EQ(sc.car_id, c.car_id) << c.name;
    EXPECT_EQ(sc.guid, c.guid) << c.name;
    EXPECT_EQ(sc.livery_folders.empty(), !c.guid) << c.name;
    EXPECT_EQ(sc.modified, std::nullopt);  // no such file
    EXPECT_TRUE(sc.paint.empty());
  }
}

TEST_F(ReadSavedCar, LiveryFolderAndLiveryId) {
  const std::string name = car_name("gt3", kGuid);
  // Two folders are bound to one car. The second is chosen because an item names it, although the
  // other comes first.
  src.livery_folders[kGuid] = {"a_unfollowed", "b_followed"};
  src.items = {{10, "other", {}}, {20, "b_followed", {}}};
  SavedCar sc = read_saved_car(src, name);
  EXPECT_EQ(sc.livery_folder, "b_followed");
  EXPECT_EQ(sc.livery_folders, (std::vector<std::string>{"a_unfollowed", "b_followed"}));
  EXPECT_EQ(sc.livery_id, 20);

  // An item that lists the file itself decides the id, ahead of item 20, which matches by folder.
  src.items.push_back({30, "x", {name}});  // provides the file as a car file
  EXPECT_EQ(read_saved_car(src, name).livery_id, 30);

  // With no item to prefer a folder, the first one is taken and there is no livery id.
  src.items = {};
  sc = read_saved_car(src, name);
  EXPECT_EQ(sc.livery_folder, "a_unfollowed");
  EXPECT_EQ(sc.livery_id, std::nullopt);

  src.livery_folders.clear();
  // The id does not need a folder: providing the file is enough.
  src.items = {{40, "y", {name}}};
  sc = read_saved_car(src, name);
  EXPECT_EQ(sc.livery_folder, std::nullopt);
  EXPECT_EQ(sc.livery_id, 40);
}

TEST_F(ReadSavedCar, IdsCarAndTime) {
  const std::string name = car_name("gt3", kGuid);
  // The visual id is stored in capitals and expected in lower case. The first linker number fills
  // the first three groups, so 0000000100000002 becomes 00000001-0000-0002.
  const fs::path path = car(name, test::saved_car_bytes(kGuidUpper, 0x0000000100000002ULL, 3));
  // 1900 ms after 1970 must read as 1: whole seconds, rounded down.
  fs::last_write_time(
      path, std::chrono::file_clock::from_sys(
                std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(1900))));
  src.guid_map = {{proto::saved_car_hash(name), kGuid}};
  Car numeric;
  numeric.id = 1;
  numeric.game_id.value = std::int64_t{3};
  Car text_car;
  text_car.id = 2;
  text_car.game_id.value = std::string("gt3");
  src.cars = {numeric, text_car};

  SavedCar sc = read_saved_car(src, name);
  EXPECT_EQ(sc.ids.visual_id, kGuid);
  EXPECT_EQ(sc.ids.linker, "00000001-0000-0002-0000-000000000003");
  EXPECT_EQ(sc.ids.game_id, kGuid);
  EXPECT_FALSE(sc.ids.shared_game_id);  // not installed by us
  ASSERT_TRUE(sc.car);
  EXPECT_EQ(sc.car->id, 2);
  EXPECT_EQ(sc.modified, 1u);
  // The time is unsigned, so one before 1970 has to be absent instead of wrapping to a huge
  // number.
  fs::last_write_time(
      path, std::chrono::file_clock::from_sys(
                std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(-500))));
  EXPECT_EQ(read_saved_car(src, name).modified, std::nullopt);  // before 1970

  // The second path has an extra "." in it and must still match the car's own path.
  src.installed_saved_cars = {dir / "elsewhere", dir / "cars" / "." / name};
  EXPECT_TRUE(read_saved_car(src, name).ids.shared_game_id);
  // Only the mapped id changes here, and the flag goes: having installed the file is not enough by
  // itself.
  src.guid_map = {{proto::saved_car_hash(name), "4aaaaaaa-0000-0000-4000-000000000000"}};
  EXPECT_FALSE(read_saved_car(src, name).ids.shared_game_id);

  // A numeric service id never matches a car id of the same digits.
  const std::string digits = car_name("3", kGuid);
  // The car id is the text "3", while the car in the list has the number 3.
  car(digits, "");
  EXPECT_EQ(read_saved_car(src, digits).car, std::nullopt);
  // Linker halves both 0: no linker.
  car(name, test::saved_car_bytes(kGuid));
  EXPECT_EQ(read_saved_car(src, name).ids.linker, std::nullopt);
}

TEST_F(ReadSavedCar, PaintFromTheLinkedLiveryElseFromTheFile) {
  const std::string name = car_name("gt3", kGuid);
  car(name, car_file({material("EXT SKIN", red_layers())}));
  src.livery_folders[kGuid] = {"liv"};
  const fs::path json = src.folders.livery_folder / "liv" / "external_livery.json";
  // The first material must be passed over, and "EXT_SKIN" is accepted with an underscore. The
  // colours here run from 0 to 255, not from 0 to 1 as in the car file.
  write_file(json, R"({"materials": [
      {"batch_name": "body", "red": {"base_color": {"x": 1, "y": 1, "z": 1}}},
      {"batch_name": "EXT_SKIN",
       "red": {"base_color": {"x": 254.5, "y": 300, "z": -4}, "metalness": 0.25, "roughness": 0.5},
       "green": {"base_color": {"x": 0.4, "y": 0.5, "z": 1}},
       "unknown": [1, 2, 3]}]})");
  SavedCar sc = read_saved_car(src, name);
  ASSERT_EQ(sc.paint.size(), 3u);
  // 254.5 rounds up to 255, 300 is capped at 255 and -4 is raised to 0.
  EXPECT_EQ(sc.paint[0], (Paint{std::array<std::uint8_t, 3>{255, 255, 0}, 0.25, 0.5, {}, {}}));
  // 0.4 rounds to 0 and 0.5 to 1. Metalness and roughness are not given and read as 0.
  EXPECT_EQ(sc.paint[1], (Paint{std::array<std::uint8_t, 3>{0, 1, 1}, 0.0, 0.0, {}, {}}));
  // No colour is given for the third paint, yet it is returned, as black.
  EXPECT_EQ(sc.paint[2], (Paint{std::array<std::uint8_t, 3>{0, 0, 0}, 0.0, 0.0, {}, {}}));
  EXPECT_FALSE(sc.thumbnail);

  const Paint from_file{std::array<std::uint8_t, 3>{188, 124, 0}, {}, {}, "red", "gloss"};
  // No skin material, a null in place of a number, a repeated member, an object in place of the
  // list, and a text cut short. Each must fall back to the paint in the car file.
  const std::vector<std::string> unusable = {
      R"({"materials": [{"batch_name": "body"}]})",
      R"({"materials": [{"batch_name": "ext_skin", "red": {"metalness": null}}]})",
      R"({"materials": [{"batch_name": "ext_skin", "batch_name": "x"}]})",
      R"({"materials": {}})",
      R"({"materials": [)",
  };
  for (const std::string& text : unusable) {
    write_file(json, text);
    EXPECT_EQ(read_saved_car(src, name).paint, std::vector<Paint>{from_file}) << text;
  }
  // The content is no real PNG: the flag only says that the file is there.
  write_file(src.folders.livery_folder / "liv" / "livery_thumbnail.png", "png");
  EXPECT_TRUE(read_saved_car(src, name).thumbnail);
}

TEST_F(ReadSavedCar, PreviewFollowsTheGuidMap) {
  const std::string name = car_name("gt3", kGuid);
  // The car file is empty: the preview is found through its name and the map, not its content.
  const fs::path path = car(name, "");
  EXPECT_FALSE(read_saved_car(src, name).preview);
  write_file(src.folders.guid_map,
             Pb().msg(1, test::guid_map_entry(proto::saved_car_hash(name), 1, 2)).str());
  // The map names an id, but there is no texture file of that name yet.
  EXPECT_EQ(saved_car_preview_path(src.folders, path), std::nullopt);
  const fs::path texture = src.folders.thumbnails / "00000000-0000-0001-0000-000000000002.texture";
  fs::create_directories(texture);  // a folder is no preview
  EXPECT_FALSE(read_saved_car(src, name).preview);
  // The folder has to go first, because the file takes the same path.
  fs::remove(texture);
  write_file(texture, "head");
  EXPECT_EQ(saved_car_preview_path(src.folders, path), texture);
  EXPECT_TRUE(read_saved_car(src, name).preview);
}

}  // namespace
}  // namespace vk
