// get_saved_cars on a profile built with the protocol-buffer writer.
#include <gtest/gtest.h>

#include <chrono>

#include "ac_evo/saved_car_list.h"
#include "ac_evo/saved_cars.h"
#include "commands/commands.h"
#include "pb_writer.h"
#include "sync/harness.h"
#include "sync/state.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::Pb;
using test::write_file;

// Each GUID is a high half with eight set digits and a small low half, so the GUID map entries
// below can spell it as two 64-bit numbers.
constexpr const char* kGuidA = "aaaaaaaa-0000-0000-0000-000000000001";
constexpr const char* kGuidB = "bbbbbbbb-0000-0000-0000-000000000002";
constexpr const char* kGuidC = "cccccccc-0000-0000-0000-000000000003";

// The epoch of file_clock is left to the implementation, so the Unix time is converted with
// from_sys rather than used as a raw count. Negative values mean times before 1970.
void set_mtime(const fs::path& p, std::int64_t unix_seconds) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(
                             std::chrono::sys_seconds(std::chrono::seconds(unix_seconds))));
}

// The listing reads both the car id and the GUID back out of this name: "c_cccccccc-..." gives
// car_id "c".
std::string car_name(const std::string& id, const std::string& guid) {
  return id + "_" + guid + ".carfinalstatewithconsumable";
}

// A saved car whose "EXT SKIN" material has one layer with only a colour.
std::string painted_car(const std::string& visual_id) {
  // The colour is linear light. The listing turns it into sRGB bytes: 0.5 becomes 188, 0.2 becomes
  // 124 and 0 stays 0.
  Pb layer = Pb().msg(1, Pb().float32(1, 0.5f).float32(2, 0.2f).float32(3, 0.0f));
  // The message is built from the inside out, since each nested message must be complete before
  // its parent can hold it: layer, material, visual, then the two outer messages.
  Pb material = Pb().bytes(1, "EXT SKIN").msg(2, Pb().msg(2, layer));
  Pb visual = Pb().bytes(100, visual_id).msg(3, material);
  return Pb().msg(2, Pb().msg(10, visual)).str();
}

// Lays out the profile folder that get_saved_cars searches and runs the command on it. It keeps
// only a reference to the harness, which must outlive it.
struct Profile {
  explicit Profile(test::SyncHarness& h) : h(h) {
    saved = h.tmp / "ace" / "ProfileData" / "me" / "OpenData" / "SavedCars";
    fs::create_directories(saved);
  }
  // Parsing the dumped reply into ordered_json keeps the members in the order they were sent,
  // which the key checks rely on. A failed reply is recorded and gives a null value of size 0, so
  // the caller's size assertion then stops the test.
  json list() {
    commands::Ctx ctx{h.app_state, h.app};
    auto reply = commands::get_saved_cars(ctx);
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : error_text(reply.error()));
    return reply.ok() ? json::parse(reply->dump()) : json();
  }
  void livery(const std::string& folder, const std::string& guid) {
    write_file(h.ac_evo_liveries() / folder / "external_livery.json",
               "{\"car_guid\": \"" + guid + "\"}");
  }
  test::SyncHarness& h;
  fs::path saved;
};

TEST(SavedCarList, NoSavedCarsFolderGivesAnEmptyListWithoutAskingTheService) {
  test::SyncHarness h;
  commands::Ctx ctx{h.app_state, h.app};
  auto reply = commands::get_saved_cars(ctx);
  ASSERT_TRUE(reply.ok());
  // A missing folder counts as having no cars, not as an error.
  EXPECT_EQ(*reply, commands::Json::array());
  EXPECT_TRUE(h.service.requests().empty());
}

TEST(SavedCarList, OrderKeysIdsPaintAndLiveryFolders) {
  test::SyncHarness h;
  // The service knows "c" alone, so that entry gets a "car" object while the entry for "a" gets
  // null.
  h.service.set_cars(
      "ac-evo",
      json::array(
          {{{"id", 1}, {"uuid", "u"}, {"title", "Car C"}, {"game_id", "c"}, {"game", "ac_evo"}}}));
  Profile p(h);
  const std::string c = car_name("c", kGuidC), a = car_name("a", kGuidA), b = car_name("b", kGuidB);
  write_file(p.saved / c, painted_car(kGuidC));
  // The last two numbers are the halves of the linker GUID: 1 and 2 come back as
  // 00000000-0000-0001-0000-000000000002.
  write_file(p.saved / a, test::saved_car_bytes(kGuidA, 1, 2));
  // Bytes that cannot be read as a message must not drop the car from the list: it stays, with a
  // null visual_id and no paint.
  write_file(p.saved / b, "not a message");
  // The times give the order c, a, b, which differs from name order, so a listing sorted by name
  // would fail. The time of b lies before 1970; it is reported as null and b comes last.
  set_mtime(p.saved / c, 200);
  set_mtime(p.saved / a, 100);
  set_mtime(p.saved / b, -10);
  // Two folders name the GUID of c, one in capitals; another names nothing we have.
  p.livery("zeta", kGuidC);
  std::string upper = kGuidC;
  // The cast matters because std::toupper is undefined for negative values, which a plain char can
  // hold.
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  // Written second but expected first: the folders are sorted, and the GUID matches whatever its
  // case.
  p.livery("Alpha", upper);
  p.livery("other", "dddddddd-0000-0000-0000-000000000004");
  // The GUID map gives c and a their file-name GUID as game id.
  auto entry = [](const std::string& name, std::uint64_t hi, std::uint64_t lo) {
    // An entry ties the hash of the whole file name to a GUID in two halves; 0xcccccccc00000000
    // and 3 make up kGuidC.
    return test::guid_map_entry(proto::saved_car_hash(name), hi, lo);
  };
  write_file(h.tmp / "ace" / "guid_map.carhashguid", Pb().msg(1, entry(c, 0xcccccccc00000000ull, 3))
                                                         .msg(1, entry(a, 0xaaaaaaaa00000000ull, 1))
                                                         .str());
  // We installed a, not c.
  write_file(h.app_state.settings_path.parent_path() / "ac-evo-liveries.json",
             json({{"7",
                    {{"folder", ""},
                     {"files", json::object()},
                     {"saved_car", {{"path", (p.saved / a).string()}, {"md5", "00"}}}}}})
                 .dump());

  const json list = p.list();
  // Must be an assertion that stops the test: indexing a const json array past its end is
  // undefined.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], c);
  EXPECT_EQ(list[1]["name"], a);
  EXPECT_EQ(list[2]["name"], b);

  std::vector<std::string> keys;
  for (const auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "car_id", "guid", "car", "livery_folder",
                                            "livery_folders", "thumbnail", "preview", "livery_id",
                                            "ids", "paint", "modified"}));
  keys.clear();
  for (const auto& [k, v] : list[0]["ids"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"visual_id", "linker", "game_id", "shared_game_id"}));

  EXPECT_EQ(list[0]["car_id"], "c");
  EXPECT_EQ(list[0]["car"]["title"], "Car C");
  // Two plain strings are not pairs, so this brace list is an array.
  EXPECT_EQ(list[0]["livery_folders"], json({"Alpha", "zeta"}));
  EXPECT_EQ(list[0]["livery_folder"], "Alpha");
  EXPECT_EQ(list[0]["paint"].dump(), R"([{"color":[188,124,0]}])");
  EXPECT_EQ(list[0]["ids"]["game_id"], kGuidC);
  // The game id equals the file-name GUID for both c and a; the install record is what makes the
  // two answers differ.
  EXPECT_EQ(list[0]["ids"]["shared_game_id"], false);  // not installed by us
  EXPECT_EQ(list[0]["modified"], 200);

  EXPECT_EQ(list[1]["ids"]["game_id"], kGuidA);
  EXPECT_EQ(list[1]["ids"]["shared_game_id"], true);  // ours, and everybody's id
  EXPECT_EQ(list[1]["ids"]["linker"], "00000000-0000-0001-0000-000000000002");
  EXPECT_EQ(list[1]["livery_folders"], json::array());
  EXPECT_TRUE(list[1]["livery_folder"].is_null());
  EXPECT_TRUE(list[1]["car"].is_null());

  EXPECT_TRUE(list[2]["modified"].is_null());
  EXPECT_TRUE(list[2]["ids"]["visual_id"].is_null());
  EXPECT_EQ(list[2]["paint"], json::array());
}

TEST(SavedCarList, PaintsOfTheLinkedLivery) {
  // Colours here are already on the 0 to 255 scale: 254.5 rounds to 255, 300 is cut to 255 and -4
  // is raised to 0. Metalness and roughness pass through unchanged.
  const std::string base =
      R"({"materials": [{"batch_name": "EXT_SKIN", "red": {"base_color": {"x": 254.5, "y": 300, "z": -4}, "metalness": 0.25, "roughness": 0.5}}]})";
  auto paints = livery_paint_of(base);
  ASSERT_TRUE(paints);
  EXPECT_EQ(paint_to_json((*paints)[0]).dump(),
            R"({"color":[255,255,0],"metalness":0.25,"roughness":0.5})");

  // Repeats of members the paint does not read leave it readable; repeats of
  // members it reads spoil the file.
  struct Case {
    const char* json;
    bool readable;
  };
  // Where a member stands decides, not its name. A second "x" spoils the file inside base_color
  // but not inside "other", and a second "materials" spoils it at the top level but not inside
  // "notes". A repeated "blue" spoils it even when both are empty. The last two cases use the
  // array form of a material, its name followed by one paint.
  const std::vector<Case> cases = {
      {R"({"materials": [{"batch_name": "ext_skin"}], "other": {"x": 1, "x": 2}})", true},
      {R"({"materials": [{"batch_name": "ext_skin", "extra": {"red": 1, "red": 2}}]})", true},
      {R"({"notes": [{"materials": 1, "materials": 2}], "materials": [{"batch_name": "ext_skin"}]})",
       true},
      {R"({"materials": [{"batch_name": "ext_skin", "red": {"base_color": {"w": 1, "w": 2}}}]})",
       true},
      {R"({"materials": [{"batch_name": "ext_skin", "red": {"base_color": {"x": 1, "x": 2}}}]})",
       false},
      {R"({"materials": [{"batch_name": "ext_skin", "blue": {}, "blue": {}}]})", false},
      {R"({"materials": [], "materials": [{"batch_name": "ext_skin"}]})", false},
      {R"({"materials": [["ext_skin", {"base_color": [1, 2, 3], "metalness": 0, "metalness": 1}]]})",
       false},
      {R"({"materials": [["ext_skin", {"base_color": [1, 2, 3], "other": 0, "other": 1}]]})", true},
  };
  for (const Case& c : cases) EXPECT_EQ(livery_paint_of(c.json).has_value(), c.readable) << c.json;
}

}  // namespace
}  // namespace vk
