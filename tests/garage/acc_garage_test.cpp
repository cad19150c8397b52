// get_garage: which files are listed, how a car file is read, the matching of
// sync items and service cars, and the order.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "commands/commands.h"
#include "dds/garage.h"
#include "support/replacement_cases.h"
#include "sync/harness.h"
#include "sync/state.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::write_file;

// file_clock may count from another epoch than Unix time, so the seconds go through from_sys
// instead of being used as a raw count.
void set_mtime(const fs::path& p, std::int64_t unix_seconds) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(
                             std::chrono::sys_seconds(std::chrono::seconds(unix_seconds))));
}

// The reply is dumped and parsed again, so the tests see what survives serialization. A failed
// command is recorded as a test failure and gives null, which lets the calling test run on to its
// own checks.
json garage(test::SyncHarness& h) {
  commands::Ctx ctx{h.app_state, h.app};
  auto reply = commands::get_garage(ctx);
  EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : error_text(reply.error()));
  return reply.ok() ? json::parse(reply->dump()) : json();
}

std::vector<std::string> names(const json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["name"]);
  return out;
}

// The id goes into both the item and its livery. Car files carry just a name, because a listed
// file is matched to its item by name alone.
void add_item(test::SyncHarness& h, std::int64_t id, const std::string& folder_name,
              std::vector<std::string> car_files, Game game = Game::Acc) {
  LiveryState item;
  item.id = id;
  item.livery.id = id;
  item.livery.game = game;
  item.livery.folder_name = folder_name;
  for (auto& name : car_files) {
    FileState f;
    f.name = name;
    item.car_files.push_back(f);
  }
  upsert_sync_item(h.sync(), h.app, item);
}

// Works for ASCII only: each character becomes its byte followed by a zero byte, after the
// little-endian mark. Callers that join two results must cut the second mark off.
std::string utf16le_with_bom(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

TEST(AccGarage, ListsJsonFilesOnlyAndSortsNewestFirstThenByName) {
  test::SyncHarness h;
  const fs::path cars = h.acc_cars();
  // The extension is compared without regard to case, so b.JSON is listed. A bare ".json" has no
  // name before the extension and is left out, as are longer, shorter and further extensions.
  for (const char* name : {"a.json", "b.JSON", "c.txt", ".json", "d.json.bak", "f.jsonx", "g.jsn"})
    write_file(cars / name, "{}");
  // A folder with a matching name and a link whose target is missing are both passed over without
  // an entry.
  fs::create_directories(cars / "e.json");
  fs::create_symlink(cars / "missing.json", cars / "broken.json");
  EXPECT_EQ(names(garage(h)), (std::vector<std::string>{"a.json", "b.JSON"}));

  // Equal times go by the bytes of the name; a file before 1970 has no time and comes last.
  for (const char* name : {"a.json", "b.JSON"}) fs::remove(cars / name);
  // Byte order puts "Z.json" before "a.json", since Z is 0x5A and a is 0x61. "a.json" comes before
  // "a.json2.json" because it is a prefix of it.
  for (const char* name : {"a.json2.json", "a.json", "Z.json", "old.json", "new.json"})
    write_file(cars / name, "{}");
  // Three files share the time 1000, so only the name can order them; new.json at 2000 must go
  // ahead of them.
  for (const char* name : {"a.json2.json", "a.json", "Z.json"}) set_mtime(cars / name, 1000);
  set_mtime(cars / "new.json", 2000);
  set_mtime(cars / "old.json", -5);
  const json list = garage(h);
  EXPECT_EQ(names(list),
            (std::vector<std::string>{"new.json", "Z.json", "a.json", "a.json2.json", "old.json"}));
  EXPECT_EQ(list[0]["modified"], 2000);
  EXPECT_EQ(list[1]["modified"], 1000);
  // The file set to -5 seconds reports null instead of a negative time.
  EXPECT_TRUE(list[4]["modified"].is_null());

  // A link to a file is listed with the target's content and time.
  write_file(h.tmp / "elsewhere" / "target.json", R"({"raceNumber": 7})");
  set_mtime(h.tmp / "elsewhere" / "target.json", 3000);
  fs::create_symlink(h.tmp / "elsewhere" / "target.json", cars / "link.json");
  // With time 3000 the link is newer than new.json at 2000, so it must be the first entry. Had the
  // link's own time been used, the value 3000 below would not match.
  const json linked = garage(h);
  EXPECT_EQ(linked[0]["name"], "link.json");
  EXPECT_EQ(linked[0]["modified"], 3000);
  EXPECT_EQ(linked[0]["content"]["raceNumber"], 7);
}

TEST(AccGarage, MissingFolderGivesAnEmptyList) {
  test::SyncHarness h;
  // The harness creates the folder, so it has to be removed first. A missing folder is a normal
  // state for the command: it answers with an empty array and no error.
  fs::remove_all(h.acc_cars());
  EXPECT_EQ(garage(h), json::array());
}

// Each row becomes one file in the same folder and a single listing covers them together, which
// also shows that a bad file does not stop the others from being read.
TEST(AccGarage, ReadsEachFileStrictly) {
  test::SyncHarness h;
  // What a file with nothing but carModelType reads as: missing integers become 0, missing texts
  // become empty, and the template, colour and material members become null. The order of the
  // members counts too, since the comparison is on the dumped text.
  const std::string defaults =
      R"({"carModelType":35,"raceNumber":0,"teamName":"","displayName":"","competitorName":"",)"
      R"("customSkinName":"","cupCategory":0,"nationality":0,"skinTemplateKey":null,)"
      R"("skinColor1Id":null,"skinColor2Id":null,"skinColor3Id":null,"skinMaterialType1":null,)"
      R"("skinMaterialType2":null,"skinMaterialType3":null,"rimColor1Id":null,"rimColor2Id":null})";
  struct Case {
    const char* name;
    std::string bytes;
    std::string content;  // compact JSON, or "" when the file fails
    std::string error;    // the end of the parse error's description
  };
  // A row has either content or an error position. For a value of the wrong kind, the column is
  // the one just after it: in {"teamName": 5} the 5 is at column 14 and the error at 15. A
  // repeated key is reported just after the second key, at column 36. The array form takes at most
  // 17 elements, one for each member, so the eighteenth, which starts at column 40, is the error.
  // 9223372036854775808 is one more than a signed 64-bit integer can hold.
  const std::vector<Case> cases = {
      {"defaults", R"({"carModelType": 35})", defaults, ""},
      {"utf-16le with mark", utf16le_with_bom(R"({"carModelType": 35})"), defaults, ""},
      {"utf-8 mark and more marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"carModelType\": 35}", defaults, ""},
      {"array form", R"([35, 0, "", "", "", "", 0, 0])", defaults, ""},
      {"other members skipped",
       R"({"carModelType": 35, "drivers": [{"name": "x", "nested": [1, 2.5, {"a": null}]}]})",
       defaults, ""},
      {"all members",
       R"({"carModelType":1,"raceNumber":-2,"teamName":"T\u00e9","displayName":"D",)"
       R"("competitorName":"C","customSkinName":"S","cupCategory":3,"nationality":4,)"
       R"("skinTemplateKey":5,"skinColor1Id":6,"skinColor2Id":7,"skinColor3Id":8,)"
       R"("skinMaterialType1":9,"skinMaterialType2":10,"skinMaterialType3":11,)"
       R"("rimColor1Id":12,"rimColor2Id":null})",
       "{\"carModelType\":1,\"raceNumber\":-2,\"teamName\":\"T\xC3\xA9\",\"displayName\":\"D\","
       R"("competitorName":"C","customSkinName":"S","cupCategory":3,"nationality":4,)"
       R"("skinTemplateKey":5,"skinColor1Id":6,"skinColor2Id":7,"skinColor3Id":8,)"
       R"("skinMaterialType1":9,"skinMaterialType2":10,"skinMaterialType3":11,)"
       R"("rimColor1Id":12,"rimColor2Id":null})",
       ""},
      {"raceNumber null", "{\"carModelType\": 35,\n \"raceNumber\": null}", "",
       " at line 2 column 20"},
      {"fraction", R"({"carModelType": 35.0})", "", " at line 1 column 22"},
      {"exponent", R"({"carModelType": 35e0})", "", " at line 1 column 22"},
      {"text for an integer", R"({"carModelType": "35"})", "", " at line 1 column 22"},
      {"number for a text", R"({"teamName": 5})", "", " at line 1 column 15"},
      {"repeated key", R"({"carModelType": 35, "carModelType": 35})", "", " at line 1 column 36"},
      {"beyond i64", R"({"raceNumber": 9223372036854775808})", "", " at line 1 column 35"},
      {"eighteen elements", "[0,0,\"\",\"\",\"\",\"\",0,0,1,2,3,4,5,6,7,8,9,10]", "",
       " at line 1 column 40"},
      {"top-level number", "35", "", " at line 1 column 1"},
      {"empty", "", "", " at line 1 column 1"},
      {"trailing text", "{} x", "", " at line 1 column 4"},
      {"broken skipped member", R"({"x": [1, }")", "", " at line 1 column 11"},
  };
  // The row's name doubles as the file name, so it must be unique and valid as one.
  for (const Case& c : cases) write_file(h.acc_cars() / (std::string(c.name) + ".json"), c.bytes);
  const json list = garage(h);
  ASSERT_EQ(list.size(), cases.size());
  for (const Case& c : cases) {
    const std::string name = std::string(c.name) + ".json";
    // Entries are found by name, because files written one after another may or may not share a
    // time and their order is not fixed.
    auto it =
        std::find_if(list.begin(), list.end(), [&](const json& e) { return e["name"] == name; });
    // Stops the test before the iterator is dereferenced when the file is missing from the list.
    ASSERT_NE(it, list.end()) << name;
    const json& e = *it;
    if (!c.content.empty()) {
      // Comparing the dumped text checks member order and number form as well as the values.
      EXPECT_EQ(e["content"].dump(), c.content) << name;
      EXPECT_TRUE(e["error"].is_null()) << name;
    } else {
      EXPECT_TRUE(e["content"].is_null()) << name;
      ASSERT_TRUE(e["error"].is_object()) << name;
      EXPECT_EQ(e["error"]["key"], "backend.error.parseJson") << name;
      EXPECT_EQ(e["error"]["params"]["path"], (h.acc_cars() / name).string()) << name;
      const std::string detail = e["error"]["params"]["error"];
      // Only the end of the message is compared. The size check has to come first: without it a
      // short message would make the subtraction wrap around and compare throw.
      EXPECT_TRUE(detail.size() >= c.error.size() &&
                  detail.compare(detail.size() - c.error.size(), c.error.size(), c.error) == 0)
          << name << ": " << detail;
      // A file that cannot be read has no model number, so no service car can be matched to it.
      EXPECT_TRUE(e["car"].is_null()) << name;
    }
  }
  const json& repeated = *std::find_if(
      list.begin(), list.end(), [](const json& e) { return e["name"] == "repeated key.json"; });
  // The position alone does not show why the file was refused, so the reason is checked as well.
  EXPECT_NE(repeated["error"]["params"]["error"].get<std::string>().find("duplicate field"),
            std::string::npos);
}

// A file that cannot be read still gets an entry, with the cause in its error, so the user sees
// that it exists. None of the three may stop the listing.
TEST(AccGarage, UnreadableAndTooLargeFilesAreEntriesWithTheirError) {
  test::SyncHarness h;
  const fs::path cars = h.acc_cars();
  // The team name alone fills the limit, so the JSON around it pushes the file over.
  write_file(cars / "big.json", "{\"teamName\": \"" + std::string(kMaxCarFileBytes, 'x') + "\"}");
  // Root reads any file: the unreadable case needs an ordinary user.
  const bool root = ::geteuid() == 0;
  if (!root) {
    write_file(cars / "private.json", "{}");
    // Without any permission bits the file can still be listed, but opening it fails.
    fs::permissions(cars / "private.json", fs::perms::none);
  }
  // A FIFO has a matching name and no writer. An ordinary blocking open for reading would wait
  // here without end, so this line also tests that the command returns at all.
  ASSERT_EQ(::mkfifo((cars / "pipe.json").c_str(), 0644), 0);
  const json list = garage(h);
  // As root the private file is not made, which leaves big.json and pipe.json.
  ASSERT_EQ(list.size(), root ? 2u : 3u);
  std::map<std::string, json> by_name;
  for (const auto& e : list) by_name[e["name"]] = e;
  EXPECT_EQ(by_name["big.json"]["error"]["key"], "backend.error.readFile");
  // Error 27 is EFBIG on Linux: the size limit is reported in the form of a system error.
  EXPECT_NE(by_name["big.json"]["error"]["params"]["error"].get<std::string>().find("os error 27"),
            std::string::npos);
  EXPECT_EQ(by_name["pipe.json"]["error"]["key"], "backend.error.readFile");
  if (!root) {
    EXPECT_EQ(by_name["private.json"]["error"]["key"], "backend.error.readFile");
  }
  for (const auto& [name, e] : by_name) EXPECT_TRUE(e["content"].is_null()) << name;
}

// Text that is not well-formed never fails a car file: it reads with U+FFFD.
TEST(AccGarage, IllFormedTextIsReadWithReplacementCharacters) {
  test::SyncHarness h;
  // One service car and one sync item are set up so that the test can show matching still works on
  // a file whose text had to be repaired.
  h.service.set_cars("acc",
                     json::array({{{"id", 1}, {"uuid", "u1"}, {"title", "GT3"}, {"game_id", 35}}}));
  add_item(h, 10, "my_livery", {});
  const fs::path cars = h.acc_cars();
  // 0xE9 and 0xFC are Latin-1 letters. As UTF-8 each starts a sequence that the next character
  // does not continue, so each is replaced by itself and the text after it is kept.
  write_file(cars / "latin1.json",
             "{\"carModelType\": 35, \"teamName\": \"Caf\xE9 M\xFCller\", "
             "\"customSkinName\": \"my_livery\"}");
  // UTF-16 LE with its mark and one byte too many; the team name holds a lone high
  // surrogate.
  std::string utf16 = utf16le_with_bom(R"({"carModelType": 35, "teamName": "A)");
  // The explicit length is needed, as the literal starts with a zero byte and would otherwise give
  // an empty string.
  utf16 += std::string("\x00\xD8", 2);
  // substr(2) drops the second mark, which would otherwise end up inside the team name.
  utf16 += utf16le_with_bom(R"(Z", "customSkinName": "my_livery"})").substr(2);
  utf16 += "\n";
  // Makes sure the file really has an odd length; otherwise the stray last byte would not be
  // tested.
  ASSERT_EQ(utf16.size() % 2, 1u);
  write_file(cars / "odd utf-16.json", utf16);
  std::map<std::string, json> by_name;
  for (const auto& e : garage(h)) by_name[e["name"]] = e;
  ASSERT_EQ(by_name.size(), 2u);
  const std::map<std::string, std::string> team = {
      {"latin1.json", "Caf\xEF\xBF\xBD M\xEF\xBF\xBDller"},
      {"odd utf-16.json", "A\xEF\xBF\xBDZ"},
  };
  // Beyond the repaired name, the other members must survive: customSkinName still finds item 10
  // and carModelType still finds the GT3 car.
  for (const auto& [name, text] : team) {
    const json& e = by_name[name];
    EXPECT_TRUE(e["error"].is_null()) << name << ": " << e.dump();
    ASSERT_TRUE(e["content"].is_object()) << name;
    EXPECT_EQ(e["content"]["teamName"], text) << name;
    EXPECT_EQ(e["content"]["carModelType"], 35) << name;
    EXPECT_EQ(e["livery_id"], 10) << name;
    EXPECT_EQ(e["car"]["title"], "GT3") << name;
  }
}

// The reply shows ill-formed UTF-8 as Python decodes it with "replace".
TEST(AccGarage, TeamNamesShowReplacementCharactersAsPythonDecodes) {
  test::SyncHarness h;
  // The files are numbered, not named after their case, so a case name need not be a valid file
  // name. The index leads back to the expected text.
  const auto& cases = test::replacement_cases();
  for (std::size_t i = 0; i < cases.size(); ++i)
    write_file(h.acc_cars() / ("case" + std::to_string(i) + ".json"),
               "{\"teamName\": \"" + cases[i].bytes + "\"}");
  std::map<std::string, json> by_name;
  for (const auto& e : garage(h)) by_name[e["name"]] = e;
  // Without this check a missing file would show up only as an empty entry created by the map.
  ASSERT_EQ(by_name.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json& e = by_name["case" + std::to_string(i) + ".json"];
    ASSERT_TRUE(e["content"].is_object()) << cases[i].name << ": " << e.dump();
    EXPECT_EQ(e["content"]["teamName"], cases[i].text) << cases[i].name;
  }
}

TEST(AccGarage, MatchesSyncItemsAndServiceCars) {
  test::SyncHarness h;
  // The order of these cars matters, since the first match wins. If "35.0" were read as 35, "Text
  // 35.0" would be found before "Spaced"; if "+" were read as 0, "Plus" would be found before
  // "Zero". Spaces around a number are ignored and "-0" equals 0.
  h.service.set_cars("acc",
                     json::array({
                         {{"id", 1}, {"uuid", "u1"}, {"title", "Text 35.0"}, {"game_id", "35.0"}},
                         {{"id", 2}, {"uuid", "u2"}, {"title", "Plus"}, {"game_id", "+"}},
                         {{"id", 3}, {"uuid", "u3"}, {"title", "Spaced"}, {"game_id", " 35 "}},
                         {{"id", 4}, {"uuid", "u4"}, {"title", "Number"}, {"game_id", 35}},
                         {{"id", 5}, {"uuid", "u5"}, {"title", "Zero"}, {"game_id", "-0"}},
                         {{"id", 6}, {"uuid", "u6"}, {"title", "Twelve"}, {"game_id", 12}},
                     }));
  // Items 10 and 11 differ only in the case of their folder name, and item 12 has an empty one.
  // Together they show that folder names are compared exactly and that an empty name matches
  // nothing.
  add_item(h, 10, "my_livery", {"listed.json"});
  add_item(h, 11, "My_Livery", {});
  add_item(h, 12, "", {});
  const fs::path cars = h.acc_cars();
  write_file(cars / "listed.json", "");  // unreadable, but named by the item
  // "Spaced" and "Number" both fit model 35; the one earlier in the service's list is expected,
  // with its game_id passed on as the original text.
  write_file(cars / "skin.json", R"({"carModelType": 35, "customSkinName": "my_livery"})");
  // Neither my_livery nor My_Livery equals MY_LIVERY, so there is no livery, yet the car is still
  // matched by its number.
  write_file(cars / "upper.json", R"({"carModelType": 12, "customSkinName": "MY_LIVERY"})");
  // The missing carModelType reads as 0 and so finds "Zero". The empty skin name must not be
  // paired with item 12.
  write_file(cars / "empty.json", R"({"customSkinName": ""})");
  std::map<std::string, json> by_name;
  for (const auto& e : garage(h)) by_name[e["name"]] = e;

  // The file's name in the item's car files is enough for a match, even though its content cannot
  // be parsed.
  EXPECT_EQ(by_name["listed.json"]["livery_id"], 10);
  EXPECT_TRUE(by_name["listed.json"]["car"].is_null());
  EXPECT_EQ(by_name["skin.json"]["livery_id"], 10);
  EXPECT_EQ(by_name["skin.json"]["car"]["title"], "Spaced");
  EXPECT_EQ(by_name["skin.json"]["car"]["game_id"], " 35 ");
  EXPECT_TRUE(by_name["upper.json"]["livery_id"].is_null());
  EXPECT_EQ(by_name["upper.json"]["car"]["title"], "Twelve");
  EXPECT_TRUE(by_name["empty.json"]["livery_id"].is_null());
  EXPECT_EQ(by_name["empty.json"]["car"]["title"], "Zero");
}

TEST(AccGarage, EntryKeysAreInOrderAndAFailedCatalogueLeavesCarNull) {
  test::SyncHarness h;
  // Port 1 on the loopback address stands for a service that cannot be reached. The command must
  // still succeed and list the local file, with no car.
  h.app_state.api_config =
      std::make_shared<ApiConfigStore>(build_api_config("http://127.0.0.1:1", ""));
  write_file(h.acc_cars() / "a.json", R"({"carModelType": 35})");
  commands::Ctx ctx{h.app_state, h.app};
  auto reply = commands::get_garage(ctx);
  ASSERT_TRUE(reply.ok());
  ASSERT_EQ(reply->size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : (*reply)[0].items()) keys.push_back(k);
  // The order of the keys is part of what is checked, so a new or moved key has to be changed here
  // too.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "content", "error", "livery_id", "car", "modified"}));
  EXPECT_TRUE((*reply)[0]["car"].is_null());
}

}  // namespace
}  // namespace vk
