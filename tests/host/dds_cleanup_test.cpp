// Finding and removing ACC liveries without DDS files through the command
// bridge: real folders in a temporary livery folder, the real safekeeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host_env.h"
#include "logging/log.h"
#include "support/nothing_lost.h"
#include "sync/state.h"

namespace vk::test {
namespace {

namespace fs = std::filesystem;

// The states differ in the files make_folder writes. Downloaded and Legacy folders both count as
// the program's own in the search, None makes a foreign folder, and the last two are locked in
// different ways.
enum class Marker { None, Downloaded, Legacy, LockFile, LockedMeta };

// The strings are only borrowed, so a case built from a std::string must be used while that string
// is alive.
struct FolderCase {
  const char* name;
  Marker marker;
  std::vector<const char*> files;  // a name ending in "/" is made a folder
};

// One livery folder per case; which of them the search lists is in the tests below.
const std::vector<FolderCase> kFolders = {
    {"Sponsors Only", Marker::Downloaded, {"decals.png", "decals_1.dds", "sponsors.png"}},
    {"beta", Marker::Downloaded, {"decals.png", "decals_0.dds"}},
    {"Alpha", Marker::Downloaded, {"decals.png", "decals_2.dds", "sponsors.png"}},
    {"alpha2", Marker::Legacy, {"sponsors.png", "sponsors_0.dds"}},
    {"\xC4\xB0stanbul", Marker::Downloaded, {"decals.png"}},  // "İstanbul"
    {"istanbul2", Marker::Downloaded, {"decals.png"}},
    {"Locked By File", Marker::LockFile, {"decals.png"}},
    {"Locked By Meta", Marker::LockedMeta, {"decals.png", "sponsors.png"}},
    {"Foreign", Marker::None, {"decals.png", "sponsors.png", "sponsors_1.dds"}},
    {"Complete",
     Marker::Downloaded,
     {"decals.png", "decals_1.dds", "sponsors.png", "sponsors_1.dds"}},
    {"No Sources", Marker::Downloaded, {"readme.txt", "decals_0.dds"}},
    {"Png Folder", Marker::Downloaded, {"decals.png/"}},
    {"Dds Folder", Marker::Downloaded, {"sponsors.png", "sponsors_1.dds/"}},  // a folder is no DDS
};

// Each file's content names its folder and file, so no two of these files hold the same bytes and
// a mix-up would show.
void make_folder(const fs::path& root, const FolderCase& c) {
  const fs::path dir = root / c.name;
  fs::create_directories(dir);
  for (const char* f : c.files) {
    std::string name = f;
    // back() requires a non-empty name. "decals.png/" becomes a directory called decals.png, which
    // tests that a matching name alone is not enough.
    if (name.back() == '/')
      fs::create_directories(dir / name.substr(0, name.size() - 1));
    else
      write_file(dir / name, std::string("bytes of ") + c.name + "/" + name);
  }
  switch (c.marker) {
    case Marker::None:
      break;
    case Marker::Downloaded:
      write_file(dir / "velmora.toml", "schema = 1\ndownloaded = true\n");
      break;
    case Marker::Legacy:
      write_file(dir / "velmora.txt", "");
      break;
    // The toml file says nothing about a lock here, so the lock file alone has to protect the
    // folder; LockedMeta is the reverse, with the lock only in the toml file.
    case Marker::LockFile:
      write_file(dir / "velmora.toml", "schema = 1\ndownloaded = true\n");
      write_file(dir / "velmora.lock", "");
      break;
    case Marker::LockedMeta:
      write_file(dir / "velmora.toml", "schema = 1\ndownloaded = true\nlocked = true\n");
      break;
  }
}

// Gives what the command wrote to standard output, or an empty string if it could not be started.
// The exit status is dropped, so callers must judge by the text.
std::string run_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Each test calls start() itself, because the backup mode differs; before that env_ is empty and
// find() or remove() must not be used. Members are destroyed in reverse order, so the host goes
// before the folder tree it works on.
class DdsCleanup : public ::testing::Test {
 protected:
  // A host whose ACC livery folder lies in its temporary folder, with every case of kFolders
  // and a link to a folder that would be listed.
  void start(const std::string& mode = "folder") {
    // The temporary root comes first because the livery, outside and backup paths are built from
    // it, and the folders are in place before the host starts.
    root_.emplace();
    liveries_ = root_->path() / "liveries";
    outside_ = root_->path() / "outside";
    for (const auto& c : kFolders) make_folder(liveries_, c);
    make_folder(outside_, {"Linked", Marker::Downloaded, {"decals.png"}});
    // The link target lies outside the livery folder and would qualify by its contents, so only
    // its being a link keeps it off the list.
    fs::create_directory_symlink(outside_ / "Linked", liveries_ / "Linked");
    env_.emplace("api-url=http://127.0.0.1:1\nlivery-folder=" + liveries_.string() +
                 "\nfile-backup=" + mode +
                 "\nbackup-folder=" + (root_->path() / "backups").string() + "\n");
    // The tests look for messages in the log, so the level must let them through.
    log::set_max_level(log::Level::Info);
  }
  // The log level is global to the process and would otherwise carry over into later tests.
  void TearDown() override { log::set_max_level(saved_level_); }

  json find(bool include_foreign) {
    return env_->invoke("find_liveries_without_dds", {{"includeForeign", include_foreign}});
  }
  json remove(const std::vector<std::string>& folders, bool include_foreign = false) {
    return env_->invoke("remove_liveries_without_dds",
                        {{"folders", folders}, {"includeForeign", include_foreign}});
  }
  // Keeps the order of the reply, so comparing the result also checks the sorting. An entry
  // without a folder name shows up as an empty string.
  static std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.value("folder", ""));
    return out;
  }

  // Read when the fixture is constructed, thus before start() changes the level.
  log::Level saved_level_ = log::max_level();
  std::optional<TempDir> root_;
  fs::path liveries_, outside_;
  std::optional<HostEnv> env_;
};

TEST_F(DdsCleanup, FindListsUnlockedFoldersWithoutLevelOneSortedByLowerCaseName) {
  start();
  json own = find(false);
  ASSERT_TRUE(own.contains("ok")) << own.dump();
  // Full lower-casing: "İ" becomes "i" with a combining dot, which sorts after "is".
  EXPECT_EQ(names(own["ok"]),
            (std::vector<std::string>{"Alpha", "alpha2", "beta", "Dds Folder", "istanbul2",
                                      "\xC4\xB0stanbul", "Sponsors Only"}));
  // For a folder that is not listed, operator[] inserts a null value, so the comparisons below
  // fail instead of crashing.
  std::map<std::string, json> by_name;
  for (const auto& e : own["ok"]) {
    EXPECT_TRUE(e["velmora"].get<bool>()) << e.dump();
    EXPECT_EQ(e["path"], (liveries_ / e["folder"].get<std::string>()).string());
    by_name[e["folder"]] = e["missing"];
  }
  // Each PNG source present needs its own level 1 file, and other levels do not count: Alpha has
  // decals_2.dds and still misses decals_1.dds.
  EXPECT_EQ(by_name["Alpha"], json({"decals_1.dds", "sponsors_1.dds"}));
  EXPECT_EQ(by_name["alpha2"], json({"sponsors_1.dds"}));  // only level 0 present
  EXPECT_EQ(by_name["beta"], json({"decals_1.dds"}));      // only level 0 present
  EXPECT_EQ(by_name["Sponsors Only"], json({"sponsors_1.dds"}));
  EXPECT_EQ(by_name["Dds Folder"], json({"sponsors_1.dds"}));

  json all = find(true);
  ASSERT_TRUE(all.contains("ok")) << all.dump();
  EXPECT_EQ(names(all["ok"]),
            (std::vector<std::string>{"Alpha", "alpha2", "beta", "Dds Folder", "Foreign",
                                      "istanbul2", "\xC4\xB0stanbul", "Sponsors Only"}));
  // Index 4 is the position of Foreign in the order checked just above.
  EXPECT_EQ(all["ok"][4]["velmora"], false);
  // Foreign already has sponsors_1.dds, so only the decals texture is missing.
  EXPECT_EQ(all["ok"][4]["missing"], json({"decals_1.dds"}));

  // The members in their order, on the raw reply.
  auto raw = env_->client()->Post("/invoke/find_liveries_without_dds",
                                  httplib::Headers{{"X-Token", env_->host->token()}},
                                  R"({"includeForeign":false})", "application/json");
  ASSERT_TRUE(raw);
  // The raw text is needed because nlohmann::json sorts object members by name when parsing, which
  // would hide the order sent. The first occurrence of each member is compared.
  const auto f = raw->body.find("\"folder\""), p = raw->body.find("\"path\""),
             m = raw->body.find("\"missing\""), v = raw->body.find("\"velmora\"");
  EXPECT_TRUE(f < p && p < m && m < v) << raw->body;

  // A livery folder that does not exist lists nothing.
  fs::rename(liveries_, root_->path() / "moved");
  // A missing folder has to give a success with an empty array, not an error.
  EXPECT_EQ(find(true), json({{"ok", json::array()}}));
}

TEST_F(DdsCleanup, RemoveStopsAtTheFirstRefusedNameAndKeepsWhatItRemoves) {
  start("folder");
  NothingLost guard({liveries_, outside_}, root_->path() / "backups");
  LogCapture logs;

  // The refused name comes first, so Alpha behind it must not be touched.
  json dots = remove({"..", "Alpha"});
  ASSERT_TRUE(dots.contains("err")) << dots.dump();
  EXPECT_EQ(dots["err"]["key"], "backend.status.invalidFolder");
  EXPECT_EQ(dots["err"]["params"]["folder"], "..");
  EXPECT_TRUE(fs::exists(liveries_ / "Alpha"));

  // Names are handled in order: Alpha, before the refused one, is already gone and is not brought
  // back, while beta, after it, is never reached. The reply is an error although a folder was
  // moved.
  json split = remove({"Alpha", "a/b", "beta"});
  ASSERT_TRUE(split.contains("err")) << split.dump();
  EXPECT_EQ(split["err"]["params"]["folder"], "a/b");
  EXPECT_FALSE(fs::exists(liveries_ / "Alpha"));
  EXPECT_TRUE(fs::exists(liveries_ / "beta"));
  EXPECT_TRUE(
      logs.contains("[Alpha] Moved to the backup folder, it misses decals_1.dds, sponsors_1.dds"));

  // Found before, then the folder got its texture; locked, foreign and linked folders stay too.
  write_file(liveries_ / "beta" / "decals_1.dds", "made meanwhile");
  // Of the six names only alpha2 still qualifies, so the count is 1. Folders that are passed over
  // do not turn the reply into an error, unlike a refused name. The new file completes beta, as
  // decals.png is its only source.
  json left = remove({"beta", "Locked By File", "Locked By Meta", "Foreign", "Linked", "alpha2"});
  EXPECT_EQ(left, json({{"ok", 1}}));
  for (const char* stays : {"beta", "Locked By File", "Locked By Meta", "Foreign", "Linked"})
    EXPECT_TRUE(fs::exists(liveries_ / stays)) << stays;
  // Checks behind the link as well: removal must not follow it and empty the target.
  EXPECT_TRUE(fs::exists(outside_ / "Linked" / "decals.png"));
  EXPECT_FALSE(fs::exists(liveries_ / "alpha2"));
  EXPECT_TRUE(logs.contains("[beta] Not removed, it has its dds files now"));
  EXPECT_TRUE(logs.contains("[Linked] Not removed, it has its dds files now"));

  // Foreign folders go only on request; the removed ones are in the backup run.
  EXPECT_EQ(remove({"Foreign"}, true), json({{"ok", 1}}));
  EXPECT_TRUE(guard.check());
  json backups = env_->invoke("get_backups");
  ASSERT_TRUE(backups.contains("ok")) << backups.dump();
  // Searches the whole reply as text, so the check does not depend on how the backup list is
  // structured.
  EXPECT_NE(backups["ok"].dump().find("Foreign"), std::string::npos) << backups.dump();

  // While a run is active nothing is removed.
  SyncGate& gate = env_->host->state().sync_state->gate;
  // The test takes the gate the way a sync run would. ASSERT is used because without the gate the
  // refusal below would mean nothing.
  ASSERT_TRUE(gate.try_start_run());
  json during = remove({"Sponsors Only"});
  // The gate is released before the reply is examined, so a failed check cannot leave it held.
  gate.end_run();
  EXPECT_EQ(during["err"]["key"], "backend.error.waitForSync") << during.dump();
  EXPECT_TRUE(fs::exists(liveries_ / "Sponsors Only"));
}

// Whatever the search lists, removing exactly that list removes every folder on it, and the
// reply counts them: a folder whose name the removal would refuse is logged, never listed.
TEST_F(DdsCleanup, RemovingWhatTheSearchListedRemovesEveryFolderOnIt) {
  start("folder");
  struct Named {
    std::string name;
    bool listed;
  };
  // Linux accepts all these names on disk. Every folder gets both sources and no DDS file, so the
  // name alone decides whether it is listed.
  const std::vector<Named> cases = {
      {"Plain Name", true},      {"\xC3\x89quipe Bleue", true},  // "Équipe Bleue"
      {"Team: Red", false},      {"back\\slash", false},
      {"tab\there", false},      {"bell\x07", false},
      {"del\x7F", false},        {" ", false},
      {"bad \xFF utf-8", false}, {"cut \xE2\x82", false},
  };
  // The pointer from c_str() is used only during this call, while the string in `cases` is alive.
  for (const auto& n : cases)
    make_folder(liveries_, {n.name.c_str(), Marker::Downloaded, {"decals.png", "sponsors.png"}});
  NothingLost guard({liveries_, outside_}, root_->path() / "backups");
  LogCapture logs;

  // Foreign folders are included, so the list holds the eight qualifying folders of kFolders and
  // the two plain names from above, ten in all.
  json found = find(true);
  ASSERT_TRUE(found.contains("ok")) << found.dump();
  const std::vector<std::string> listed = names(found["ok"]);
  for (const auto& n : cases) {
    const bool on_list = std::find(listed.begin(), listed.end(), n.name) != listed.end();
    EXPECT_EQ(on_list, n.listed) << n.name;
  }
  std::size_t not_listed = 0;
  for (const auto& line : logs.lines())
    if (line.message.find("Not listed, its name is not a plain folder name") != std::string::npos)
      ++not_listed;
  // Eight of the ten names are refused, and the search has run once so far. A second line for the
  // same folder would raise the count.
  EXPECT_EQ(not_listed, 8u);  // once each
  // The invalid byte 0xFF appears in the log as the replacement character U+FFFD, so the logged
  // line is valid UTF-8.
  EXPECT_TRUE(logs.contains("[bad \xEF\xBF\xBD utf-8] Not listed"));
  EXPECT_TRUE(logs.contains("[Team: Red] Not listed"));

  // The list as the page got it goes back as it is.
  EXPECT_EQ(remove(listed, true), json({{"ok", listed.size()}}));
  for (const auto& name : listed) EXPECT_FALSE(fs::exists(liveries_ / name)) << name;
  // Both directions are checked: listed folders are gone, and those with refused names are still
  // on disk.
  for (const auto& n : cases) EXPECT_EQ(fs::exists(liveries_ / n.name), !n.listed) << n.name;
  for (const char* stays : {"Linked", "Complete", "Locked By File", "Locked By Meta"})
    EXPECT_TRUE(fs::exists(liveries_ / stays)) << stays;
  EXPECT_TRUE(guard.check());
  // The refused folders still lack their textures, so an empty list shows that a second search
  // leaves them out too.
  EXPECT_EQ(find(true), json({{"ok", json::array()}}));
}

TEST_F(DdsCleanup, TrashModeMovesTheFolderIntoTheTrash) {
  start("trash");
  // This folder is made after the host has started, so the removal has to look at the disk at the
  // time of the call.
  make_folder(liveries_, {"Team A Red", Marker::Downloaded, {"decals.png", "sponsors.png"}});
  LogCapture logs;
  EXPECT_EQ(remove({"Team A Red"}), json({{"ok", 1}}));
  EXPECT_FALSE(fs::exists(liveries_ / "Team A Red"));
  EXPECT_TRUE(logs.contains(
      "[Team A Red] Moved to the recycle bin, it misses decals_1.dds, sponsors_1.dds"));
  // The variables name the same data and home folders that HostEnv sets for the host, so the tool
  // reads the test's trash and not the user's. Error output is merged in so that a missing
  // trash-list command shows in the failure message.
  const std::string listed =
      run_output("XDG_DATA_HOME='" + (env_->dir / "data").string() + "' HOME='" +
                 (env_->dir / "home").string() + "' trash-list 2>&1");
  // The listing shows where a trashed item came from, so the original path must appear in it.
  EXPECT_NE(listed.find((liveries_ / "Team A Red").string()), std::string::npos) << listed;
}

}  // namespace
}  // namespace vk::test
