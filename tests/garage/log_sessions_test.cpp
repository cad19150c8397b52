// The game's logs condensed into sessions, and ac_evo_log_sessions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ac_evo_diag/log_sessions.h"
#include "commands/commands.h"
#include "sync/harness.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::write_file;

// Keeps the order of the paths, so comparing the result checks the sorting as well as the choice
// of files.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

TEST(LogSessions, NewestTenMatchingNamesGreatestFirst) {
  test::TempDir dir;
  for (int i = 1; i <= 12; ++i) {
    char name[32];
    // Two digits for the day make text order agree with number order; unpadded, "log-25019" would
    // sort above "log-250112".
    std::snprintf(name, sizeof name, "log-2501%02d-1200.txt", i);
    write_file(dir / name, "");
  }
  // Next to twelve good names, a wrongly accepted "Log-x.txt" or "log-.log" would sort last and be
  // cut off unseen, while "log-x.TXT" and "notes.txt" would move to the front and show. The
  // smaller folder below catches the first two.
  for (const char* other : {"Log-x.txt", "log-x.TXT", "log-.log", "notes.txt"})
    write_file(dir / other, "");
  const auto newest = names(newest_log_files(dir.path()));
  ASSERT_EQ(newest.size(), 10u);
  EXPECT_EQ(newest.front(), "log-250112-1200.txt");
  // Twelve names cut to the ten greatest run from day 12 down to day 03.
  EXPECT_EQ(newest.back(), "log-250103-1200.txt");

  test::TempDir few;
  for (const char* name : {"log-.txt", "Log-x.txt", "log-x.TXT", "log-.log", "log-a.txt"})
    write_file(few / name, "");
  // 'a' is greater than '.', so "log-a.txt" comes first; a name with nothing between "log-" and
  // ".txt" still matches.
  EXPECT_EQ(names(newest_log_files(few.path())),
            (std::vector<std::string>{"log-a.txt", "log-.txt"}));
  EXPECT_TRUE(newest_log_files(dir / "missing").empty());
}

TEST(LogSessions, FoldersFifosAndLinksAreLeftOutWithoutHanging) {
  test::SyncHarness h;
  const fs::path logs = h.tmp / "ace" / "Logs";
  write_file(logs / "log-1.txt", "Set new car 0123abcd456789abcdef0123456789ab a/b/c\n");
  // This folder, the FIFO and the link all have greater names than log-1.txt, so newest first they
  // come before the real log.
  fs::create_directories(logs / "log-9.txt");
  // Opening a FIFO for reading normally blocks until a writer opens it, and there is no writer
  // here: code that opened it like a plain file would hang.
  ASSERT_EQ(::mkfifo((logs / "log-8.txt").c_str(), 0644), 0);
  write_file(h.tmp / "secret.txt", "Set new car 0123abcd456789abcdef0123456789ab x/y/z\n");
  // The target holds a well-formed line, so following the link would add a second session with car
  // "z" and break the size check.
  fs::create_symlink(h.tmp / "secret.txt", logs / "log-7.txt");
  commands::Ctx ctx{h.app_state, h.app};
  auto reply = commands::ac_evo_log_sessions(ctx);
  ASSERT_TRUE(reply.ok());
  ASSERT_EQ(reply->size(), 1u);
  EXPECT_EQ((*reply)[0]["file"], "log-1.txt");
  EXPECT_EQ((*reply)[0]["cars"][0]["car"], "c");

  // An empty or missing log folder gives an empty array.
  fs::remove_all(logs);
  EXPECT_EQ(*commands::ac_evo_log_sessions(ctx), commands::Json::array());
}

// Every marker, in one log.
const char* kLog =
    "[12:00:00] Set new car 0123ABCD456789ABCDEF0123456789AB content/cars/gt3_car/data\n"
    "[12:00:01] Set new car 0123abcd-4567-89ab-cdef-0123456789ab content/cars/other/data\n"
    "[12:00:02] Set new car 11111111111111111111111111111111 gt3_car\n"
    "[12:00:03] Netcar ( Set new car 22222222222222222222222222222222\n"
    "[12:00:04] Set new car 3333333333333333333333333333333 a/b/c\n"
    "[12:00:05] Set new car 3333333333333333333333333333333g a/b/c\n"
    "[12:00:06] x] Creating Car ()\n"
    "[12:00:07] x] Creating Car (Driver Name)\tmore text\n"
    "[12:00:08] x] Creating Car (Someone Else)\n"
    "[12:00:09] Despawning Netcar 44444444-4444-4444-4444-444444444444 'Alice'\n"
    "[12:00:10] Despawning Netcar 44444444444444444444444444444444 Bob\n"
    "[12:00:11] Despawning Netcar 44444444444444444444444444444444 Alice\n"
    "[12:00:12] Despawning Netcar 44444444444444444444444444444444 alice\n"
    "[12:00:13] Despawning Netcar 55555555555555555555555555555555 'Carl'\n"
    "[12:00:14] Despawning Netcar 5555 nobody\n"
    "[12:00:15] [VehicleSystem][0123ABCD456789ABCDEF0123456789AB] SpawnVehicle(NetCar)\n"
    "[12:00:16] [VehicleSystem][66666666666666666666666666666666] Spawned\n"
    "[12:00:17] Can't despawn Netcar 8: Despawning Netcar 77777777777777777777777777777777 'Dora'\n"
    "[12:00:18] Can't despawn Netcar 88888888888888888888888888888888\n"
    "[12:00:19] Can't despawn Netcar again\n"
    "\n";

// Ids are lower-cased and dashed, so the first two log lines name one car, which keeps its first
// model. The path's third part is the car; "gt3_car" alone has none and gives "". Ids with 31
// digits or a "g" are dropped. The empty driver name is passed over, and the first real one stays.
// Names lose their quotes, are kept once and sorted by byte, "Bob" before "alice". An id collides
// when it is also among the cars, like 0123abcd, or has several names, like 44444444.
const char* kExpected =
    R"({"file":"log-250101-1200.txt","player":"Driver Name",)"
    R"("cars":[{"id":"0123abcd-4567-89ab-cdef-0123456789ab","car":"gt3_car"},)"
    R"({"id":"11111111-1111-1111-1111-111111111111","car":""}],)"
    R"("netcars":[{"id":"0123abcd-4567-89ab-cdef-0123456789ab","names":[]},)"
    R"({"id":"44444444-4444-4444-4444-444444444444","names":["Alice","Bob","alice"]},)"
    R"({"id":"55555555-5555-5555-5555-555555555555","names":["Carl"]},)"
    R"({"id":"77777777-7777-7777-7777-777777777777","names":["Dora"]}],)"
    R"("collisions":[{"id":"0123abcd-4567-89ab-cdef-0123456789ab","names":[]},)"
    R"({"id":"44444444-4444-4444-4444-444444444444","names":["Alice","Bob","alice"]}],)"
    R"("despawn_errors":2,"multiplayer":true})";

// "a\nb" becomes "a\r\nb". A parser that left the '\r' on a line would report "Bob\r" and miss the
// expected text.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Three lines read "Can't despawn Netcar", yet two errors are expected; Dora's id comes from the
// one that also reads "Despawning Netcar". A "[VehicleSystem]" line adds a netcar for
// SpawnVehicle(NetCar) but not for "Spawned", so 66666666 is absent.
TEST(LogSessions, EveryMarkerGivesTheExpectedSession) {
  test::TempDir dir;
  write_file(dir / "log-250101-1200.txt", kLog);
  // The copy has the same file name in a folder of its own because the name is part of the
  // session's JSON and both are compared with one text.
  write_file(dir / "crlf" / "log-250101-1200.txt", crlf(kLog));
  for (const fs::path& folder : {dir.path(), dir / "crlf"}) {
    const auto sessions = parse_log_sessions(newest_log_files(folder));
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(log_session_to_json(sessions[0]).dump(), kExpected) << folder;
  }
}

TEST(LogSessions, SmallCases) {
  struct Case {
    const char* what;
    std::string log;
    std::string json;  // the session without its file name
  };
  const std::string empty =
      R"({"player":null,"cars":[],"netcars":[],"collisions":[],"despawn_errors":0,"multiplayer":false})";
  const std::vector<Case> cases = {
      {"empty file", "", empty},
      {"an id but no path, and a Netcar", "Netcar ( Set new car 0123abcd456789abcdef0123456789ab\n",
       empty},
      {"a multiplayer line alone", "xx Netcar ( yy",
       R"({"player":null,"cars":[],"netcars":[],"collisions":[],"despawn_errors":0,"multiplayer":true})"},
      {"last line without a line feed", "Can't despawn Netcar x",
       R"({"player":null,"cars":[],"netcars":[],"collisions":[],"despawn_errors":1,"multiplayer":false})"},
      {"invalid UTF-8", "x] Creating Car (A\xFF)\n",
       "{\"player\":\"A\xEF\xBF\xBD\",\"cars\":[],\"netcars\":[],\"collisions\":[],"
       "\"despawn_errors\":0,\"multiplayer\":false}"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    write_file(dir / "log-1.txt", c.log);
    // The path goes straight to the parser, so these cases do not depend on how log files are
    // picked.
    const auto sessions = parse_log_sessions({dir / "log-1.txt"});
    ASSERT_EQ(sessions.size(), 1u) << c.what;
    // nlohmann's dump() throws on invalid UTF-8 by default, so the last case also needs the byte
    // FF to have become U+FFFD (EF BF BD) before this point.
    json j = json::parse(log_session_to_json(sessions[0]).dump());
    EXPECT_EQ(j["file"], "log-1.txt");
    j.erase("file");
    EXPECT_EQ(j, json::parse(c.json)) << c.what;
  }
  // The dashes stand in the wrong places here; the 32 digits are regrouped as 8-4-4-4-12. With 31
  // digits, or a "g" among them, there is no id.
  EXPECT_EQ(normalize_log_id("0123ABCD-456789AB-CDEF0123456789AB"),
            "0123abcd-4567-89ab-cdef-0123456789ab");
  EXPECT_EQ(normalize_log_id("0123abcd456789abcdef0123456789a"), std::nullopt);
  EXPECT_EQ(normalize_log_id("0123abcd456789abcdef0123456789ag"), std::nullopt);
}

}  // namespace
}  // namespace vk
