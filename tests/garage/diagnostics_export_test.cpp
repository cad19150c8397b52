// export_ac_evo_diagnostics, checked with unzip -v and Python's zipfile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>

#include "commands/commands.h"
#include "pb_writer.h"
#include "support/nothing_lost.h"
#include "support/part_faults.h"
#include "support/process_tags.h"
#include "support/processes.h"
#include "sync/harness.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::write_file;

// Every entry: name, compression, the UTF-8 flag and the bytes as hex.
json zip_entries(const fs::path& zip) {
  // Python's zipfile reads the zip independently of the code under test. The data travels as hex
  // because an entry may hold bytes that JSON text cannot carry. Bit 0x800 of the flags marks a
  // name stored as UTF-8.
  const std::string script =
      "import json, sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print(json.dumps([{'name': i.filename, 'deflated': i.compress_type == zipfile.ZIP_DEFLATED,"
      " 'utf8': bool(i.flag_bits & 0x800), 'data': z.read(i).hex()} for i in z.infolist()]))\n";
  const std::string out = test::shell_output("/usr/bin/python3 -c " + test::shell_quoted(script) +
                                             " " + test::shell_quoted(zip));
  // With exceptions turned off, output that is not JSON gives a discarded value, and the caller's
  // check of the entry count fails instead.
  return json::parse(out, nullptr, false);
}

// Two hex digits make one byte, so "7b0a" becomes an opening brace and a newline.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Reduces the reply to a Status, so callers check success and error in one way. A successful
// export has nothing to return, hence the check for null.
Status export_to(test::SyncHarness& h, const fs::path& path) {
  commands::Ctx ctx{h.app_state, h.app};
  auto reply = commands::export_ac_evo_diagnostics(ctx, path.string());
  if (!reply.ok()) return reply.error();
  EXPECT_TRUE(reply->is_null());
  return ok_status();
}

TEST(DiagnosticsExport, EmptyGameGivesTheThreeJsonEntries) {
  test::SyncHarness h;
  // Removes the livery folder that the harness made, so the export has to cope with its absence.
  fs::remove_all(h.ac_evo_liveries());
  const fs::path zip = h.tmp / "out" / "diag.zip";
  // The target's parent folder must exist beforehand, because the export does not create it.
  fs::create_directories(zip.parent_path());
  ASSERT_TRUE(export_to(h, zip).ok());
  // The zip is built in a part file first; none may remain beside the finished zip.
  EXPECT_TRUE(test::own_parts_of(zip).empty());
  const json entries = zip_entries(zip);
  ASSERT_EQ(entries.size(), 3u) << entries.dump();
  EXPECT_EQ(entries[0]["name"], "info.json");
  EXPECT_EQ(entries[1]["name"], "log-analysis.json");
  EXPECT_EQ(entries[2]["name"], "saved-cars.json");
  for (const auto& e : entries) EXPECT_TRUE(e["deflated"].get<bool>()) << e["name"];
  // Compared byte for byte: two spaces of indent, no newline at the end, and null for a missing
  // profile. log_count is 10 although no log went in, so it is not a count of the logs found.
  EXPECT_EQ(unhex(entries[0]["data"]), std::string("{\n  \"client_version\": \"") + VK_VERSION +
                                           "\",\n  \"profile\": null,\n  \"log_count\": 10\n}");
  EXPECT_EQ(unhex(entries[1]["data"]), "[]");
  EXPECT_EQ(unhex(entries[2]["data"]), "[]");
  const std::string listing = test::shell_output("unzip -v " + test::shell_quoted(zip));
  std::size_t deflated = 0;
  // Counts the entries unzip reports as deflated. Moving on by one character after each hit keeps
  // find from returning the same one again.
  for (std::size_t at = 0; (at = listing.find("Defl:", at)) != std::string::npos; ++at) ++deflated;
  EXPECT_EQ(deflated, 3u) << listing;
}

TEST(DiagnosticsExport, FullZipHoldsEverythingInOrder) {
  test::SyncHarness h;
  const fs::path ace = h.tmp / "ace";
  const fs::path saved = ace / "ProfileData" / "me" / "OpenData" / "SavedCars";
  // The GUID in the file name is the same one that the car's content and the livery's link file
  // use; this is what ties them together later.
  const std::string car = "gt3_0123abcd-4567-89ef-0123-456789abcdef.carfinalstatewithconsumable";
  write_file(saved / car, test::saved_car_bytes("0123abcd-4567-89ef-0123-456789abcdef"));
  const std::string map = test::Pb().msg(1, test::guid_map_entry(1, 2, 3)).str();
  write_file(ace / "guid_map.carhashguid", map);
  // Twelve logs: the ten greatest go in, newest first.
  for (int i = 1; i <= 12; ++i) {
    char name[32];
    // The number becomes the day in the name: 3 gives log-250103-1200.txt. Names therefore sort by
    // age, and 12 is the newest.
    std::snprintf(name, sizeof name, "log-2501%02d-1200.txt", i);
    write_file(ace / "Logs" / name,
               std::string("line of ") + name + "\n" + std::string(20000, 'x'));
  }
  // A link named like the newest log must not pull its target in.
  write_file(h.tmp / "private.txt", "not for the zip");
  fs::create_symlink(h.tmp / "private.txt", ace / "Logs" / "log-999999-9999.txt");
  // The name sorts above the real logs. Opening a FIFO that has no writer could block the export.
  ASSERT_EQ(::mkfifo((ace / "Logs" / "log-999999-9998.txt").c_str(), 0644), 0);
  const std::string link_json = R"({"car_guid": "0123abcd-4567-89ef-0123-456789abcdef"})";
  write_file(h.ac_evo_liveries() / "livery" / "external_livery.json", link_json);
  write_file(h.ac_evo_liveries() / "livery" / "velmora.toml", "locked = true\n");
  write_file(h.ac_evo_liveries() / "only_link" / "external_livery.json", "{}");
  // A name outside ASCII, to check that the entry is flagged as UTF-8.
  write_file(h.ac_evo_liveries() / "caf\xC3\xA9" / "velmora.toml", "x = 1\n");
  // The backslash folder, the plain file and the empty folder must each leave no entry in the zip.
  write_file(h.ac_evo_liveries() / "a\\b" / "external_livery.json", "{}");
  write_file(h.ac_evo_liveries() / "plain.txt", "x");
  fs::create_directories(h.ac_evo_liveries() / "empty");

  const fs::path zip = h.tmp / "diag.zip";
  ASSERT_TRUE(export_to(h, zip).ok());
  const json entries = zip_entries(zip);
  std::vector<std::string> names;
  std::map<std::string, std::string> data;
  for (const auto& e : entries) {
    names.push_back(e["name"]);
    data[e["name"]] = unhex(e["data"]);
    EXPECT_TRUE(e["deflated"].get<bool>()) << e["name"];
  }
  // The link and the FIFO are among the ten newest names, but only the eight
  // regular logs go in.
  ASSERT_EQ(names.size(), 16u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6),
            (std::vector<std::string>{"info.json", "log-analysis.json", "saved-cars.json",
                                      "guid_map.carhashguid", "Logs/log-250112-1200.txt",
                                      "Logs/log-250111-1200.txt"}));
  // The link and the FIFO use up two of the ten places, so the logs run from number 12 down to 5,
  // at positions 4 to 11.
  EXPECT_EQ(names[11], "Logs/log-250105-1200.txt");
  // The livery folders in listing order, each with its link file before its marker.
  std::vector<std::string> livery(names.begin() + 12, names.end());
  // The order in which a file system lists folders is not fixed, so the names are sorted before
  // comparing. The order inside one folder is checked on the unsorted list below.
  std::sort(livery.begin(), livery.end());
  EXPECT_EQ(livery, (std::vector<std::string>{"ExternalLiveries/caf\xC3\xA9/velmora.toml",
                                              "ExternalLiveries/livery/external_livery.json",
                                              "ExternalLiveries/livery/velmora.toml",
                                              "ExternalLiveries/only_link/external_livery.json"}));
  const auto link_at =
      std::find(names.begin(), names.end(), "ExternalLiveries/livery/external_livery.json");
  EXPECT_EQ(*(link_at + 1), "ExternalLiveries/livery/velmora.toml");

  EXPECT_EQ(data["guid_map.carhashguid"], map);
  for (const auto& e : entries) {
    if (e["name"] == "ExternalLiveries/caf\xC3\xA9/velmora.toml") {
      EXPECT_TRUE(e["utf8"].get<bool>());
    }
  }
  EXPECT_EQ(data["Logs/log-250112-1200.txt"],
            test::read_file(ace / "Logs" / "log-250112-1200.txt"));
  EXPECT_EQ(data["ExternalLiveries/livery/external_livery.json"], link_json);
  EXPECT_EQ(data["ExternalLiveries/livery/velmora.toml"], "locked = true\n");
  for (const auto& [name, bytes] : data)
    EXPECT_EQ(bytes.find("not for the zip"), std::string::npos) << name;

  const json info = json::parse(data["info.json"]);
  EXPECT_EQ(info["profile"], "me");
  const json cars = json::parse(data["saved-cars.json"]);
  ASSERT_EQ(cars.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : cars[0].items()) keys.push_back(k);
  // The keys are compared in order, as they appear in the exported text.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "guid", "livery_folder", "livery_folders",
                                            "livery_id", "ids"}));
  // The car is bound to "livery" through the car_guid in that folder's link file.
  EXPECT_EQ(cars[0]["livery_folders"], json({"livery"}));
  // The analysis covers the same eight logs that went into the zip.
  EXPECT_EQ(json::parse(data["log-analysis.json"]).size(), 8u);
  EXPECT_EQ(data["saved-cars.json"].back(), ']');
}

TEST(DiagnosticsExport, FailuresLeaveNoPartFileAndTheOldZip) {
  test::SyncHarness h;
  // Missing target folder.
  const fs::path nowhere = h.tmp / "missing" / "diag.zip";
  auto missing = export_to(h, nowhere);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(to_message(missing.error()).key, "backend.error.io");
  // A failed export must not leave the missing folder behind as a side effect.
  EXPECT_FALSE(fs::exists(nowhere.parent_path()));

  // A relative path or a folder is refused before anything is written.
  EXPECT_EQ(to_message(export_to(h, "diag.zip").error()).key, "backend.error.io");
  fs::create_directories(h.tmp / "a_folder.zip");
  EXPECT_EQ(to_message(export_to(h, h.tmp / "a_folder.zip").error()).key, "backend.error.io");
  // The folder in the target's place is neither replaced nor filled.
  EXPECT_TRUE(fs::is_empty(h.tmp / "a_folder.zip"));

  // Exporting twice replaces the zip.
  const fs::path zip = h.tmp / "out" / "diag.zip";
  fs::create_directories(zip.parent_path());
  ASSERT_TRUE(export_to(h, zip).ok());
  // Adding a GUID map gives the second zip a fourth entry, so a count of 4 proves that the new zip
  // really took the old one's place.
  write_file(h.tmp / "ace" / "guid_map.carhashguid",
             test::Pb().msg(1, test::guid_map_entry(1, 2, 3)).str());
  ASSERT_TRUE(export_to(h, zip).ok());
  EXPECT_EQ(zip_entries(zip).size(), 4u);
  // Kept as the bytes that the failing export below must leave untouched.
  const std::string first = test::read_file(zip);

  // A second export that fails (its part file cannot be made) leaves the first zip as it was.
  test::NothingLost guard({zip.parent_path()}, h.tmp / "backups");
  {
    // Makes part files for this zip fail for as long as `fail` lives. The inner block ends that
    // before the last export, which has to succeed.
    test::FailingParts fail({platform::part_stem(zip)});
    auto failed = export_to(h, zip);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(to_message(failed.error()).key, "backend.error.io");
    // The old zip is compared as bytes, since a rewritten zip with equal entries would not count
    // as untouched.
    EXPECT_EQ(test::read_file(zip), first);
    EXPECT_TRUE(guard.check());
  }

  // The service down: the export still succeeds.
  h.app_state.api_config =
      std::make_shared<ApiConfigStore>(build_api_config("http://127.0.0.1:1", ""));
  ASSERT_TRUE(export_to(h, zip).ok());
  EXPECT_TRUE(test::own_parts_of(zip).empty());
}

}  // namespace
}  // namespace vk
