/*
 * Tests the bookkeeping that decides which files in a livery folder belong to the client, and the
 * removal that relies on it. A sync first notes the files about to land, then records what did
 * land, and a later removal compares the files on disk with those recorded digests. The tests
 * write the state file and the folders by hand, make one call and compare what is left.
 * Throughout, a file whose content does not match a known digest is treated as the user's and
 * stays, and a removed livery file must turn up in the backup folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "livery_store/installed.h"
#include "livery_store/meta.h"
#include "safekeep/context.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::write_file;

// A livery folder area with a backup folder: what the store removes is kept
// there, so a test can see it went through safekeeping.
struct Area {
  // Declared first because the paths and the safekeeping context below are built from it, and
  // members are initialised in the order of their declaration. It is also destroyed last, after
  // the members that refer to files inside it.
  TempDir dir;
  fs::path liveries = dir / "ExternalLiveries";
  fs::path installed = dir / "ac-evo-liveries.json";
  Md5Memo memo;
  // Backups go to the folder "backups" inside the temporary one. Several tests put a regular file
  // at that path, so that keeping a file fails and the removal has to stop.
  SafekeepContext safekeep =
      make_safekeep_context(FileBackup::Folder, dir / "backups",
                            {BackupArea{liveries, kAreaAcEvoLiveries}}, {}, 1700000000);

  // Every file kept in the backup run, by name.
  std::vector<std::string> kept() const {
    std::vector<std::string> out;
    // Without this check the iterator would throw for a run that has kept nothing and has no
    // folder.
    if (!fs::exists(safekeep.run_folder())) return out;
    for (const auto& e : fs::recursive_directory_iterator(safekeep.run_folder()))
      if (e.is_regular_file() && e.path().filename() != "manifest.json")
        out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to be comparable with a
    // literal list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

const std::string kA = "a-content";
const std::string kB = "b-content";

// The digest of a.png matches, yet it stays: with downloaded = false the folder is not the
// client's, and not even cache files are removed. The result is a success holding false, which
// tells this case apart from an error.
TEST(RemoveInstalledFiles, TouchesNothingInAFolderTheClientDidNotDownload) {
  Area area;
  const fs::path folder = area.liveries / "foreign";
  write_file(folder / "a.png", kA);
  write_file(folder / "velmora.toml", "downloaded = false\nlocked = true\n");
  write_file(folder / "x.texturemips", "cache");
  write_file(folder / "x.texture", "cache");
  auto r = remove_installed_files(folder, {{"a.png", md5_hex(kA)}}, area.memo, area.safekeep);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(fs::exists(folder / "a.png"));
  EXPECT_TRUE(fs::exists(folder / "x.texturemips"));
  EXPECT_TRUE(fs::exists(folder / "x.texture"));
  EXPECT_TRUE(fs::exists(folder / "velmora.toml"));
  EXPECT_TRUE(area.kept().empty());
}

TEST(RemoveInstalledFiles, RemovesOnlyUnchangedFilesWithPlainNames) {
  Area area;
  const fs::path folder = area.liveries / "mine";
  write_file(folder / "velmora.txt", "");
  write_file(folder / "velmora.toml", "downloaded = true\n");
  write_file(folder / "a.png", kA);
  write_file(folder / "changed.png", "the user painted over it");
  write_file(folder / "nodigest.png", kB);
  write_file(folder / "back\\slash", kB);
  write_file(folder / "sub" / "deep.png", kB);
  write_file(area.liveries / "outside.png", kB);
  write_file(folder / "car.TEXTUREMIPS", "cache");
  write_file(folder / "skin.texture", "cache");
  // Only a.png qualifies. changed.png has other content than recorded, nodigest.png has no digest
  // to compare, and missing.png is simply passed over. The names with a slash or a backslash and
  // ".." are refused although the digests given for existing files match, because a recorded name
  // must not lead out of the folder.
  std::map<std::string, std::string> recorded{
      {"a.png", md5_hex(kA)},       {"changed.png", md5_hex(kA)},  {"nodigest.png", ""},
      {"back\\slash", md5_hex(kB)}, {"sub/deep.png", md5_hex(kB)}, {"../outside.png", md5_hex(kB)},
      {"..", md5_hex(kB)},          {"missing.png", md5_hex(kB)},
  };
  auto r = remove_installed_files(folder, recorded, area.memo, area.safekeep);
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fs::exists(folder / "a.png"));
  // The two cache files and the two marker files are deleted too but leave no copy; just the
  // livery file goes through safekeeping. The cache extension is recognised in capitals as well.
  EXPECT_EQ(area.kept(), std::vector<std::string>{"a.png"});
  for (const char* stays : {"changed.png", "nodigest.png", "back\\slash", "sub/deep.png"})
    EXPECT_TRUE(fs::exists(folder / stays)) << stays;
  EXPECT_TRUE(fs::exists(area.liveries / "outside.png"));
  EXPECT_FALSE(fs::exists(folder / "car.TEXTUREMIPS"));
  EXPECT_FALSE(fs::exists(folder / "skin.texture"));
  EXPECT_FALSE(fs::exists(folder / "velmora.toml"));
  EXPECT_FALSE(fs::exists(folder / "velmora.txt"));
  EXPECT_TRUE(fs::is_directory(folder));  // not empty, so it stays
}

// Once a.png and the marker are gone the folder is empty, and then it is removed as well.
TEST(RemoveInstalledFiles, RemovesTheFolderWhenNothingElseIsLeft) {
  Area area;
  const fs::path folder = area.liveries / "mine";
  write_file(folder / "velmora.txt", "");
  write_file(folder / "a.png", kA);
  auto r = remove_installed_files(folder, {{"a.png", md5_hex(kA)}}, area.memo, area.safekeep);
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE(fs::exists(folder));
}

TEST(RemoveInstalledFiles, AFailedRemovalEndsIt) {
  Area area;
  const fs::path folder = area.liveries / "mine";
  write_file(folder / "velmora.txt", "");
  write_file(folder / "a.png", kA);
  // A regular file where the backup folder belongs makes the keeping of a.png fail. The file must
  // then stay, and so must the marker: without it the folder would no longer count as downloaded,
  // and a later attempt would leave it alone.
  write_file(area.dir / "backups", "a file where the backups folder should be");
  auto r = remove_installed_files(folder, {{"a.png", md5_hex(kA)}}, area.memo, area.safekeep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::exists(folder / "a.png"));
  EXPECT_TRUE(fs::exists(folder / "velmora.txt"));
}

SyncedFile file_state(std::string name, std::string status, std::string md5) {
  return SyncedFile{std::move(name), std::move(status), std::move(md5), std::nullopt};
}

// Builds the outcome of a sync with a file for each status. Files that are unchanged, created or
// updated get recorded; failed and modified ones do not get the digest given here. b.json appears
// twice to show that the later digest wins, and the capitals in AAAA and B2 that digests are
// recorded in lower case. The folder itself is not created, so a test has to do that or use its
// absence.
RecordedLivery item_in(const Area& area, std::string folder_name) {
  RecordedLivery item;
  item.id = 42;
  item.livery.id = 42;
  item.livery.folder_name = folder_name;
  item.livery.title = "Forty-two";
  item.livery.game = Game::AcEvo;
  item.folder = area.liveries / folder_name;
  item.files = {file_state("a.png", "unchanged", "AAAA"), file_state("b.json", "created", "bb"),
                file_state("c.png", "updated", "cc"),     file_state("d.png", "failed", "dd"),
                file_state("e.png", "modified", "ee"),    file_state("b.json", "updated", "B2")};
  return item;
}

TEST(RecordInstalledLivery, ClaimsANewFolder) {
  Area area;
  // The entry has no folder and no files yet, just a saved car and copies. Recording must fill in
  // the former and carry the latter over, as the expected entry shows.
  write_file(
      area.installed,
      "{\"42\": {\"saved_car\": {\"path\": \"/s/car\", \"md5\": \"m\"}, \"copies\": [\"c1\"]}}");
  RecordedLivery item = item_in(area, "forty_two");
  fs::create_directories(item.folder);
  // With false as the second argument the folder is claimed although it has neither a marker nor a
  // record. The false in the result means that it was not found to be someone else's.
  auto r =
      record_installed_livery(item, false, area.liveries, area.installed, area.safekeep, area.memo);
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_FALSE(*r);
  Installed expected{"forty_two",
                     {{"a.png", "aaaa"}, {"b.json", "b2"}, {"c.png", "cc"}},
                     InstalledFile{"/s/car", "m"},
                     {"c1"}};
  EXPECT_EQ(read_ac_evo_installed(area.installed)[42], expected);
  auto meta = read_livery_meta(item.folder);
  ASSERT_TRUE(meta && meta->livery);
  EXPECT_TRUE(meta->downloaded);
  EXPECT_EQ(meta->livery->title, "Forty-two");
}

TEST(RecordInstalledLivery, ClaimsByMarkerOrByTheRecordedFolder) {
  // Either sign is enough by itself, so each round sets up one without the other, and the second
  // argument is true in both.
  for (bool by_marker : {true, false}) {
    SCOPED_TRACE(by_marker ? "marker" : "recorded folder");
    Area area;
    RecordedLivery item = item_in(area, "forty_two");
    if (by_marker)
      write_file(item.folder / "velmora.txt", "");
    else
      write_file(area.installed, "{\"42\": {\"folder\": \"forty_two\"}}");
    fs::create_directories(item.folder);
    auto r = record_installed_livery(item, true, area.liveries, area.installed, area.safekeep,
                                     area.memo);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(read_ac_evo_installed(area.installed)[42].folder, "forty_two");
    // The old velmora.txt is gone afterwards and the folder still counts as downloaded, so the new
    // metadata has taken over its role.
    EXPECT_TRUE(is_downloaded_folder(item.folder));
    EXPECT_FALSE(fs::exists(item.folder / "velmora.txt"));
  }
}

TEST(RecordInstalledLivery, AForeignFolderIsNotClaimed) {
  struct Case {
    const char* name;
    const char* before;  // ac-evo-liveries.json
    const char* after;
  } cases[] = {
      {"no entry", "{}", "{}"},
      {"entry with files only", "{\"42\": {\"folder\": \"other\", \"files\": {\"x\": \"1\"}}}",
       "{}"},
      {"entry with a saved car and copies",
       "{\"42\": {\"folder\": \"\", \"files\": {\"x\": \"1\"}, \"saved_car\": {\"path\": \"p\", "
       "\"md5\": \"m\"}, \"copies\": [\"c\"]}}",
       "{\n  \"42\": {\n    \"folder\": \"\",\n    \"files\": {},\n    \"saved_car\": {\n      "
       "\"path\": \"p\",\n      \"md5\": \"m\"\n    },\n    \"copies\": [\n      \"c\"\n    ]\n  "
       "}\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Area area;
    write_file(area.installed, c.before);
    RecordedLivery item = item_in(area, "forty_two");
    write_file(item.folder / "a.png", "the user's own");
    auto r = record_installed_livery(item, true, area.liveries, area.installed, area.safekeep,
                                     area.memo);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(read_file(area.installed), c.after);
    // No metadata may be written into the foreign folder, as it would mark the user's files as
    // downloaded and open them to a later removal.
    EXPECT_FALSE(fs::exists(item.folder / "velmora.toml"));
  }
}

TEST(RecordInstalledLivery, AChangedFolderNameRemovesTheFormerFolder) {
  Area area;
  const fs::path former = area.liveries / "old_name";
  write_file(former / "velmora.txt", "");
  write_file(former / "a.png", kA);
  write_file(former / "mine.png", "changed by the user");
  // Both files are recorded with the digest of a.png's content. mine.png holds something else, so
  // it counts as changed by the user and keeps the former folder in place.
  write_file(area.installed, "{\"42\": {\"folder\": \"old_name\", \"files\": {\"a.png\": \"" +
                                 md5_hex(kA) + "\", \"mine.png\": \"" + md5_hex(kA) + "\"}}}");
  RecordedLivery item = item_in(area, "new_name");
  fs::create_directories(item.folder);
  LogCapture log;
  auto r =
      record_installed_livery(item, false, area.liveries, area.installed, area.safekeep, area.memo);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(former / "a.png"));
  EXPECT_TRUE(fs::exists(former / "mine.png"));
  EXPECT_FALSE(fs::exists(former / "velmora.txt"));
  EXPECT_EQ(area.kept(), std::vector<std::string>{"a.png"});
  EXPECT_EQ(read_ac_evo_installed(area.installed)[42].folder, "new_name");
  auto lines = log.lines();
  // Exactly one line, although the folder itself still exists: it is logged once the client's own
  // files have been taken out of it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Info);
  EXPECT_EQ(lines[0].target, "velmora_korrivane_lib::sync::ac_evo");
  EXPECT_EQ(lines[0].message, "[new_name] Removed the former folder " + former.string());
}

TEST(RecordInstalledLivery, FormerFolderEdgeCases) {
  struct Case {
    const char* name;
    const char* former;  // recorded folder name
    bool former_downloaded;
    bool backups_blocked;  // the keeping fails
    size_t warnings;
    bool former_file_stays;
  } cases[] = {
      {"not downloaded: nothing touched, no line", "old_name", false, false, 0, true},
      {"not a plain name: skipped", "..", true, false, 0, true},
      {"removal fails: one warning, recording goes on", "old_name", true, true, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Area area;
    // The folder on disk is old_name in each case, also where the record says "..", so the last
    // check always looks at a file that must survive.
    const fs::path former = area.liveries / "old_name";
    if (c.former_downloaded) write_file(former / "velmora.txt", "");
    write_file(former / "a.png", kA);
    if (c.backups_blocked) write_file(area.dir / "backups", "");
    write_file(area.installed, std::string("{\"42\": {\"folder\": \"") + c.former +
                                   "\", \"files\": {\"a.png\": \"" + md5_hex(kA) + "\"}}}");
    RecordedLivery item = item_in(area, "new_name");
    fs::create_directories(item.folder);
    LogCapture log;
    auto r = record_installed_livery(item, false, area.liveries, area.installed, area.safekeep,
                                     area.memo);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    // The info line belongs to a completed removal and is absent in these cases. A failed removal
    // gives a warning instead and does not hold up the recording, which still moves the entry to
    // new_name.
    EXPECT_EQ(log.count(log::Level::Warn), c.warnings);
    EXPECT_EQ(log.count(log::Level::Info), 0u);
    if (c.warnings) {
      EXPECT_TRUE(log.contains("[new_name] Could not remove " + former.string() + ": "));
    }
    EXPECT_EQ(fs::exists(former / "a.png"), c.former_file_stays);
    EXPECT_EQ(read_ac_evo_installed(area.installed)[42].folder, "new_name");
  }
}

TEST(RecordInstalledLivery, AFailedMetaWriteReturnsItsErrorAndKeepsTheFile) {
  Area area;
  const std::string before = "{\"42\": {\"folder\": \"forty_two\", \"files\": {\"x\": \"1\"}}}";
  write_file(area.installed, before);
  RecordedLivery item = item_in(area, "forty_two");  // its folder does not exist
  auto r =
      record_installed_livery(item, false, area.liveries, area.installed, area.safekeep, area.memo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  // The entry keeps file x and gains none of the new ones. It still names the folder, so a later
  // sync can claim it by the record.
  EXPECT_EQ(read_ac_evo_installed(area.installed),
            (AcEvoInstalled{{42, Installed{"forty_two", {{"x", "1"}}, std::nullopt, {}}}}));
}

TEST(RecordInstalledLivery, AFailedWriteIsReturnedFirst) {
  Area area;
  // A regular file used as a parent directory makes the write of state.json below it fail,
  // whatever rights the test runs with.
  write_file(area.dir / "file", "");
  RecordedLivery item = item_in(area, "forty_two");  // the meta write fails too
  auto r = record_installed_livery(item, false, area.liveries, area.dir / "file" / "state.json",
                                   area.safekeep, area.memo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_NE(r.error().detail.find("file"), std::string::npos) << r.error().detail;
}

// Before a sync's files land: the entry names the folder and the files about
// to land only where the recording after the sync would claim the folder.
TEST(NoteLandingFiles, NotesOnlyWhereTheFolderWouldBeClaimed) {
  const InstalledFile car{"/s/car", "m"};
  struct Case {
    const char* name;
    std::optional<Installed> before;
    bool folder_is_ours;
    std::optional<Installed> after;  // none: the entry is as before
  };
  // b.png has no digest and is left out of the note, because its content could not be recognised
  // later. AAAA is noted in lower case.
  const std::map<std::string, std::string> landing{{"a.png", "AAAA"}, {"b.png", ""}};
  // Without a recorded folder the flag decides. An entry that names this folder is noted even when
  // the flag is false. An entry that names a former folder is left alone even when it is true:
  // that name is still needed, as the recording uses it to remove the old folder.
  const std::vector<Case> cases{
      {"no entry, a folder the sync makes", std::nullopt, true,
       Installed{"forty_two", {}, std::nullopt, {}, {{"a.png", "aaaa"}}}},
      {"no entry, a folder of someone else's", std::nullopt, false, std::nullopt},
      {"an entry with only a saved car, a folder of someone else's", Installed{"", {}, car, {}, {}},
       false, std::nullopt},
      {"an entry with only a saved car, a folder the sync makes", Installed{"", {}, car, {}, {}},
       true, Installed{"forty_two", {}, car, {}, {{"a.png", "aaaa"}}}},
      {"the entry names the folder", Installed{"forty_two", {{"c.png", "cc"}}, car, {"c1"}, {}},
       false, Installed{"forty_two", {{"c.png", "cc"}}, car, {"c1"}, {{"a.png", "aaaa"}}}},
      {"the entry names a former folder", Installed{"former", {{"c.png", "cc"}}, car, {}, {}}, true,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Area area;
    const fs::path folder = area.liveries / "forty_two";
    // Without an entry no state file is written, so these cases also cover the first note on a
    // machine that has no such file yet.
    if (c.before) {
      ASSERT_TRUE(write_state_file(area.installed, AcEvoInstalled{{42, *c.before}}));
    }
    auto noted =
        note_landing_files(area.installed, 42, folder, c.folder_is_ours, landing, area.memo);
    ASSERT_TRUE(noted) << error_text(noted.error());
    // The result tells whether a note was written; false is still a success, with the entry left
    // as it was.
    EXPECT_EQ(*noted, c.after.has_value());
    const AcEvoInstalled map = read_ac_evo_installed(area.installed);
    const std::optional<Installed> expected = c.after ? c.after : c.before;
    if (expected) {
      EXPECT_EQ(map.at(42), *expected);
    } else {
      EXPECT_EQ(map.count(42), 0u);
    }
  }
}

// A sync killed after some files landed: the next note keeps those as the
// client's (they move to `files`), and forgets the ones that never landed.
TEST(NoteLandingFiles, WhatAKilledSyncLandedMovesToTheRecordedFiles) {
  Area area;
  const fs::path folder = area.liveries / "forty_two";
  write_file(folder / "a.png", kA);                  // landed
  write_file(folder / "b.png", "the user's own b");  // not what was landing
  // a.png matches its landing digest, so that replaces old-a in the recorded files. b.png has
  // other content and c.png does not exist, so both old notes are dropped. z.png was not landing
  // and keeps its record.
  ASSERT_TRUE(write_state_file(area.installed,
                               AcEvoInstalled{{42, Installed{"forty_two",
                                                             {{"a.png", "old-a"}, {"z.png", "zz"}},
                                                             std::nullopt,
                                                             {},
                                                             {{"a.png", md5_hex(kA)},
                                                              {"b.png", md5_hex(kB)},
                                                              {"c.png", md5_hex(kB)}}}}}));
  ASSERT_TRUE(
      note_landing_files(area.installed, 42, folder, false, {{"c.png", md5_hex(kA)}}, area.memo));
  // The landing list now holds just the new c.png, with the digest of the coming sync instead of
  // the one from the killed sync.
  EXPECT_EQ(read_ac_evo_installed(area.installed).at(42),
            (Installed{"forty_two",
                       {{"a.png", md5_hex(kA)}, {"z.png", "zz"}},
                       std::nullopt,
                       {},
                       {{"c.png", md5_hex(kA)}}}));
}

TEST(RemoveInstalledFiles, AFileMatchingWhatWasLandingIsOursToo) {
  Area area;
  const fs::path folder = area.liveries / "mine";
  write_file(folder / "velmora.toml", "downloaded = true\n");
  write_file(folder / "a.png", kA);  // the new version, landed before a kill
  write_file(folder / "b.png", kB);  // landed, never recorded
  write_file(folder / "c.png", "the user's");
  // The last argument holds the digests of files that were landing, and a match with either map
  // makes a file the client's. a.png fails against its recorded digest but matches the landing
  // one, b.png is known from the landing map alone, and c.png matches neither.
  auto r = remove_installed_files(folder, {{"a.png", md5_hex("old a")}, {"c.png", md5_hex(kA)}},
                                  area.memo, area.safekeep,
                                  {{"a.png", md5_hex(kA)}, {"b.png", md5_hex(kB)}});
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_TRUE(*r);
  EXPECT_EQ(area.kept(), (std::vector<std::string>{"a.png", "b.png"}));
  EXPECT_EQ(read_file(folder / "c.png"), "the user's");
}

// The recording after a sync drops what was landing, and a file whose
// download failed keeps the digest recorded for the file it left in place.
TEST(RecordInstalledLivery, ReplacesLandingAndKeepsTheDigestOfAFailedDownload) {
  Area area;
  RecordedLivery item = item_in(area, "forty_two");
  fs::create_directories(item.folder);
  ASSERT_TRUE(write_state_file(
      area.installed, AcEvoInstalled{{42, Installed{"forty_two",
                                                    {{"d.png", "old-d"}, {"e.png", "old-e"}},
                                                    std::nullopt,
                                                    {},
                                                    {{"a.png", "aaaa"}, {"d.png", "dd"}}}}}));
  auto r =
      record_installed_livery(item, true, area.liveries, area.installed, area.safekeep, area.memo);
  ASSERT_TRUE(r) << error_text(r.error());
  // d.png failed and keeps old-d, not the dd it was meant to get, because the old file is still in
  // place. e.png is reported as modified and loses its record, so a later removal will leave it to
  // the user.
  EXPECT_EQ(read_ac_evo_installed(area.installed).at(42),
            (Installed{"forty_two",
                       {{"a.png", "aaaa"}, {"b.json", "b2"}, {"c.png", "cc"}, {"d.png", "old-d"}},
                       std::nullopt,
                       {},
                       {}}));
}

// A folder found taken after the note: the note is taken back, unless the
// entry records files of that folder from before.
TEST(NoteLandingFiles, ForgettingTakesBackOnlyANoteWithoutRecordedFiles) {
  const InstalledFile car{"/s/car", "m"};
  const std::map<std::string, std::string> landing{{"a.png", "aa"}};
  struct Case {
    const char* name;
    Installed before;
    std::optional<Installed> after;  // none: the entry is gone
  };
  // Taking back a note clears the folder name and the landing list, and the entry goes when
  // nothing else is in it. A saved car and copies hold it in place. Where files are recorded the
  // folder was the client's before, so the entry stays whole, landing list included. An entry for
  // another folder is not touched.
  const std::vector<Case> cases{
      {"only the note", Installed{"forty_two", {}, std::nullopt, {}, landing}, std::nullopt},
      {"the note beside a saved car", Installed{"forty_two", {}, car, {"c1"}, landing},
       Installed{"", {}, car, {"c1"}, {}}},
      {"files recorded from before", Installed{"forty_two", {{"b.png", "bb"}}, car, {}, landing},
       Installed{"forty_two", {{"b.png", "bb"}}, car, {}, landing}},
      {"another folder", Installed{"former", {}, std::nullopt, {}, landing},
       Installed{"former", {}, std::nullopt, {}, landing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Area area;
    ASSERT_TRUE(write_state_file(area.installed, AcEvoInstalled{{42, c.before}}));
    ASSERT_TRUE(forget_landing_folder(area.installed, 42, "forty_two"));
    const AcEvoInstalled map = read_ac_evo_installed(area.installed);
    if (c.after) {
      EXPECT_EQ(map.at(42), *c.after);
    } else {
      EXPECT_EQ(map.count(42), 0u);
    }
  }
}

}  // namespace
}  // namespace vk
