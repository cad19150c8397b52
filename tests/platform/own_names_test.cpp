// Per-process part names, the leftovers they let us take back, and the lock
// that two processes share over one record.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "i18n/error.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/own_names.h"
#include "support/process_tags.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using platform::ProcessTag;
using test::own_form;
using test::read_file;
using test::TempDir;
using test::write_file;

// Exercises names made of a stem, a process tag and a six-character tail, and what rests on them:
// part files, the sweep of leftovers and, beside them, a lock on a shared record. Parsing comes
// first, since the sweep depends on telling such a name from a user's file that merely resembles
// it. The tag then decides ownership: parts of an ended process go, those of a live one stay.
// Writers of whole files stay apart through distinct part names, while a read followed by a write
// needs the lock, tried here between processes and between threads.
TEST(OwnNames, OnlyTheExactFormParses) {
  struct Case {
    const char* name;
    const char* stem;  // nullptr: not an own name
    long pid;
    bool part;  // is_own_part_name
    // Rows without a fifth value expect the initial namespace, which a name leaves out:
    // "-4123-98731-" has no dot after the id, while "-4123.4026532174-98731-" carries another
    // namespace. The initial one written out with a dot is refused, so a tag has one spelling
    // only.
    std::uint64_t ns = platform::kInitialPidNamespace;
  } cases[] = {
      {"decals.png.part-4123-98731-Ab3dE9", "decals.png.part", 4123, true},
      {"a-5.part-1-2-zzzzzz", "a-5.part", 1, true},
      {"guid_map.carhashguid.tmp-77-1-000000", "guid_map.carhashguid.tmp", 77, false},
      {".my_livery_0a1b2c3d.part-9-9-abcdef", ".my_livery_0a1b2c3d.part", 9, true},
      {".part-4123-98731-Ab3dE9", ".part", 4123, false},  // nothing before ".part"
      {"decals.png.part", nullptr, 0, false},             // an older client's fixed name
      {".GT3 Club.part-backup", nullptr, 0, false},
      {".Club Red.part-2024v1", nullptr, 0, false},
      {".my_livery.part-4194000-review", nullptr, 0, false},
      {".Club.part-winter", nullptr, 0, false},
      {"x.part-4123-98731-Ab3dE", nullptr, 0, false},     // five random characters
      {"x.part-4123-98731-Ab3dE9x", nullptr, 0, false},   // seven
      {"x.part-4123-98731-Ab_dE9", nullptr, 0, false},    // not a letter or digit
      {"x.part-4123-Ab3dE9", nullptr, 0, false},          // no start time
      {"x.part-0123-5-Ab3dE9", nullptr, 0, false},        // a leading zero
      {"x.part-4294967297-5-Ab3dE9", nullptr, 0, false},  // past the highest id
      {"x.part-4194305-5-Ab3dE9", nullptr, 0, false},
      {"-1-2-abcdef", nullptr, 0, false},  // no stem
      {"", nullptr, 0, false},
      // Made in a PID namespace of its own, or in one it could not make out.
      {"decals.png.part-4123.4026532174-98731-Ab3dE9", "decals.png.part", 4123, true, 4026532174},
      {"a-5.part-1.0-2-zzzzzz", "a-5.part", 1, true, 0},
      {"v1.2.part-7.9-2-zzzzzz", "v1.2.part", 7, true, 9},
      {"file-1.2-3-abcdef", "file", 1, false, 2},
      {"v-3.-12-5-abcdef", "v-3.", 12, false},  // a plain tag after a stem ending in "."
      {"x.part-12.-5-Ab3dE9", nullptr, 0, false},
      {"x.part-12.x-5-Ab3dE9", nullptr, 0, false},
      {"x.part-.7-5-Ab3dE9", nullptr, 0, false},                       // no id
      {"x.part-12.07-5-Ab3dE9", nullptr, 0, false},                    // a leading zero
      {"x.part-12.4026531836-5-Ab3dE9", nullptr, 0, false},            // the initial one, dotted
      {"x.part-12.18446744073709551616-5-Ab3dE9", nullptr, 0, false},  // past 64 bits
      {"x.part-4194305.7-5-Ab3dE9", nullptr, 0, false},                // past the highest id
      {"x.part-1.2.3-5-Ab3dE9", nullptr, 0, false},
      {"-1.2-3-abcdef", nullptr, 0, false},  // no stem
  };
  for (const auto& c : cases) {
    // The tag is told from the stem by its place at the end, as a stem may hold dashes and dots
    // itself: "a-5.part-1-2-zzzzzz" gives the stem "a-5.part" and the id 1, not an id of 5.
    const auto own = platform::parse_own_name(c.name);
    ASSERT_EQ(own.has_value(), c.stem != nullptr) << c.name;
    // This is the narrower question of the two: "guid_map.carhashguid.tmp-77-1-000000" parses as
    // an own name but is no part, because its stem does not end in ".part". A stem that is nothing
    // but ".part" is refused as well.
    EXPECT_EQ(platform::is_own_part_name(c.name), c.part) << c.name;
    // Rows with a null stem end here. The assertion above has made sure that a missing result and
    // a null stem go together, so the stem compared below is not null.
    if (!own) continue;
    EXPECT_EQ(own->stem, c.stem) << c.name;
    EXPECT_EQ(own->tag.pid, c.pid) << c.name;
    EXPECT_EQ(own->tag.pid_ns, c.ns) << c.name;
    // The name is its stem, its tag as we write it and its tail.
    EXPECT_EQ(test::own_form(own->stem, own->tag,
                             std::string_view(c.name).substr(std::string_view(c.name).size() - 6)),
              c.name);
  }
  // What we make is what we recognise.
  auto made = platform::own_name("state.json.part");
  ASSERT_TRUE(made);
  const auto own = platform::parse_own_name(*made);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->stem, "state.json.part");
  EXPECT_EQ(own->tag, platform::own_tag());
  // Both names have the same stem and the same process tag, so only the tail can make them differ.
  // Without that, two writers in one process would meet in one file.
  EXPECT_NE(*platform::own_name("state.json.part"), *made);
}

TEST(OwnNames, ALongDestinationGetsAShortStemThatIsStillOursAndItsOwn) {
  TempDir dir;
  // 250 bytes of which the cut would fall inside a two-byte character.
  std::string long_name(201, 'a');
  while (long_name.size() < 250) long_name += "\xC3\xA9";  // é
  // 201 bytes and 25 two-byte characters make 251, so this takes one byte off the end. From byte
  // 201 on, characters start at odd offsets.
  long_name.resize(250);
  // The first 248 bytes are shared and only the last two differ, so a stem made by just cutting
  // the name short would be the same for both destinations.
  const std::string other_name = long_name.substr(0, 248) + "zz";
  const fs::path dest = dir / long_name;
  const fs::path stem = platform::part_stem(dest);
  const std::string stem_name = stem.filename().string();
  // The limit has to leave room for the tag and the tail. The 250 bytes of this name with ".part"
  // would already be 255, with nothing left for either.
  EXPECT_LE(stem_name.size(), platform::kMaxOwnStem);
  EXPECT_TRUE(stem_name.ends_with(".part"));
  EXPECT_EQ(stem.parent_path(), dir.path());
  EXPECT_EQ(platform::part_stem(dest), stem);                         // the same every time
  EXPECT_NE(platform::part_stem(dir / other_name), stem);             // another name, another stem
  EXPECT_EQ(platform::part_stem(dir / "short"), dir / "short.part");  // short names as they are

  auto part = platform::PartFile::create(dest);
  ASSERT_TRUE(part) << error_text(part.error());
  const std::string part_name = part->part().filename().string();
  // 255 bytes is the longest single file name that common Linux file systems take, and stem, tag
  // and tail must fit into it together.
  EXPECT_LE(part_name.size(), 255u);
  EXPECT_TRUE(platform::is_own_part_name(part_name));
  // A shortened stem must come back from parsing unchanged, since the sweep judges a leftover by
  // its parsed stem and tag.
  EXPECT_EQ(platform::parse_own_name(part_name)->stem, stem_name);
  ASSERT_TRUE(part->append("whole"));
  ASSERT_TRUE(part->commit());
  EXPECT_EQ(read_file(dest), "whole");
}

TEST(PartFile, TwoWritersOfOneDestinationBothCommitWhole) {
  TempDir dir;
  const fs::path dest = dir / "ac-evo-liveries.json";
  write_file(dest, "old");
  // Both parts are open before either is written or committed, so the two writers overlap for
  // their whole life. They share a process and a destination, which leaves the tail to tell their
  // files apart.
  auto a = platform::PartFile::create(dest);
  auto b = platform::PartFile::create(dest);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(a->part(), b->part());
  // Interleaved, each large enough to start the early write-out on the way.
  const std::string chunk_a(300 * 1024, 'a');
  const std::string chunk_b(300 * 1024, 'b');
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a->append(chunk_a));
    ASSERT_TRUE(b->append(chunk_b));
  }
  // The first result is read back before the second commit, because that commit replaces the whole
  // file: 900 KiB of "a" first, then 900 KiB of "b". The last to commit wins and nothing is mixed.
  ASSERT_TRUE(a->commit());
  EXPECT_EQ(read_file(dest), chunk_a + chunk_a + chunk_a);
  ASSERT_TRUE(b->commit());
  EXPECT_EQ(read_file(dest), chunk_b + chunk_b + chunk_b);
  EXPECT_TRUE(test::own_parts_of(dest).empty());
}

TEST(PartFile, AnotherProcesssPartIsNeverTouched) {
  TempDir dir;
  const fs::path dest = dir / "velmora.toml";
  // The child stays in scope until the end of the test, so the tag in the planted part name
  // belongs to a running process throughout the writes.
  test::LiveChild other;
  const fs::path theirs = dir / own_form("velmora.toml.part", other.tag());
  const fs::path old_fixed = dir / "velmora.toml.part";
  write_file(theirs, "half of theirs");
  write_file(old_fixed, "an older client's");
  // Twenty writes go to the same destination while both planted files sit beside it. Neither the
  // other process's part nor the bare ".part" name may be used as a part or cleared away on the
  // way.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(platform::write_file_atomic(dest, "ours"));
  EXPECT_EQ(read_file(dest), "ours");
  EXPECT_EQ(read_file(theirs), "half of theirs");
  EXPECT_EQ(read_file(old_fixed), "an older client's");
}

TEST(Leftovers, OnlyPartsOfAProcessThatIsGoneAreTakenBack) {
  TempDir dir;
  test::LiveChild live;
  const ProcessTag gone = test::ended_tag();
  // This tag is derived from the live child's, yet its part must go while the child's own part
  // stays. A running process with the same id is therefore not enough to keep a file.
  const ProcessTag reused = test::reused_tag(live.tag());
  write_file(dir / "outside.txt", "the user's");
  struct Case {
    std::string name;
    enum Kind { File, Folder, Link } kind;
    bool removed;
  };
  const std::vector<Case> cases = {
      {own_form("decals.png.part", gone), Case::File, true},
      {own_form("velmora.toml.part", reused), Case::File, true},
      {own_form("state.json.part", live.tag()), Case::File, false},
      {own_form("state2.json.part", platform::own_tag()), Case::File, false},
      {own_form("folder.part", gone), Case::Folder, false},
      {own_form("link.part", gone), Case::Link, false},
      {own_form("notes.txt", gone), Case::File, false},  // no ".part" stem
      {"decals.png.part", Case::File, false},            // the bare name is not for this sweep
      {"decals.png.part-backup", Case::File, false},
      {"decals.png.part-2024v1", Case::File, false},
  };
  for (const Case& c : cases) {
    const fs::path p = dir / "folder" / c.name;
    if (c.kind == Case::File) write_file(p, "bytes");
    // The file inside makes the folder non-empty, and it is read again after the sweep, so a
    // removal that reached into folders would show.
    if (c.kind == Case::Folder) write_file(p / "inside", "the user's");
    if (c.kind == Case::Link) {
      fs::create_directories(p.parent_path());
      // The link has an ended process's tag and leads to an existing file outside the swept
      // folder. Both the link and that file must survive, which rules out removing either of them
      // by way of the name.
      fs::create_symlink(dir / "outside.txt", p);
    }
  }
  const auto removed = platform::remove_leftover_parts(dir / "folder");
  std::set<fs::path> got(removed.begin(), removed.end());
  for (const Case& c : cases) {
    const fs::path p = dir / "folder" / c.name;
    EXPECT_EQ(got.count(p) > 0, c.removed) << c.name;
    // The status is that of the entry itself and not of what a link leads to, so a removed link is
    // noticed even though its target still exists.
    EXPECT_EQ(fs::exists(fs::symlink_status(p)), !c.removed) << c.name;
  }
  EXPECT_EQ(read_file(dir / "outside.txt"), "the user's");
  EXPECT_EQ(read_file(dir / "folder" / own_form("folder.part", gone) / "inside"), "the user's");

  // With a choice of stems only those go.
  write_file(dir / "two" / own_form("a.carhashguid.tmp", gone), "x");
  write_file(dir / "two" / own_form("b.carhashguid.tmp", gone), "x");
  // The choice sees the stem alone, without tag and tail. It takes the place of the usual ".part"
  // condition and does not add to it: "a.carhashguid.tmp" goes here, though a stem without ".part"
  // was left alone above.
  platform::remove_leftover_parts(
      dir / "two", [](std::string_view stem) { return stem == "a.carhashguid.tmp"; });
  EXPECT_FALSE(fs::exists(dir / "two" / own_form("a.carhashguid.tmp", gone)));
  EXPECT_TRUE(fs::exists(dir / "two" / own_form("b.carhashguid.tmp", gone)));
  // A folder that does not exist yields an empty list, so a caller need not look for it first.
  EXPECT_TRUE(platform::remove_leftover_parts(dir / "missing").empty());
}

// One read, change and write of a shared file: a line added at its end.
void add_line(const fs::path& record, const std::string& line) {
  // The lock is taken before the read and held until the function returns. Were it taken only for
  // the write, two processes could read the same text and the later write would drop the other's
  // line.
  auto lock = platform::FileLock::acquire_for(record);
  ASSERT_TRUE(lock) << error_text(lock.error());
  std::string text;
  if (fs::exists(record)) text = read_file(record);
  ASSERT_TRUE(platform::write_file_atomic(record, text + line + "\n"));
}

TEST(FileLock, TwoProcessesAddingUnderTheLockLoseNothing) {
  TempDir dir;
  const fs::path record = dir / "records.txt";
  constexpr int kEach = 100;
  const char* who[] = {"first", "second"};
  ASSERT_TRUE(test::in_child_processes(2, [&](int i) {
    // A failed assertion in the function called here returns from that function only, so the loop
    // asks for failures itself and stops on the first.
    for (int n = 0; n < kEach && !::testing::Test::HasFailure(); ++n)
      add_line(record, std::string(who[i]) + "-" + std::to_string(n));
  }));
  const std::string text = read_file(record);
  // The newline belongs to the searched text: without it "first-1" would be found inside
  // "first-10" and a lost line could go unnoticed.
  for (const char* w : who)
    for (int n = 0; n < kEach; ++n)
      EXPECT_NE(text.find(std::string(w) + "-" + std::to_string(n) + "\n"), std::string::npos)
          << w << " " << n;
  // Both writers together add 200 lines. With every expected line found above, this count leaves
  // no room for a doubled or stray one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * kEach);
  // The lock has a file of its own beside the record, as replacing the record puts a new file in
  // its place, and a lock on the old one would not hold back whoever opens the new one.
  EXPECT_TRUE(fs::is_regular_file(platform::FileLock::lock_path_for(record)));
  EXPECT_EQ(platform::FileLock::lock_path_for(record), dir / ".records.txt.lock");
}

TEST(FileLock, OneThreadAtATimeAndTheHolderMayTakeItAgain) {
  TempDir dir;
  const fs::path record = dir / "records.txt";
  {
    // Both holds end with this block, the inner one first. The threads below take the same lock
    // and could not get it while either was left.
    auto outer = platform::FileLock::acquire_for(record);
    ASSERT_TRUE(outer);
    auto inner = platform::FileLock::acquire_for(record);  // the same thread: no wait
    ASSERT_TRUE(inner);
    EXPECT_TRUE(inner->held());
  }
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto lock = platform::FileLock::acquire_for(record);
        if (!lock) {
          // A failed acquire sets the same flag, so a thread that gave up early cannot pass for
          // one that never overlapped.
          overlapped = true;
          return;
        }
        // The value returned is the count before the addition: 0 for a thread that is alone, 1 or
        // more if another has not yet left.
        if (inside.fetch_add(1) != 0) overlapped = true;
        // Giving up the processor between the two counter steps lets another thread run while this
        // one holds the lock, which makes an overlap likelier to be caught.
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);

  // A lock file that cannot be one is an error, never a wait.
  fs::create_directories(dir / ".folder.lock");
  // The lock for "folder" would be ".folder.lock", which is now a directory. In the second case
  // the parent folder is absent, and taking the lock does not create it.
  EXPECT_FALSE(platform::FileLock::acquire_for(dir / "folder"));
  EXPECT_FALSE(platform::FileLock::acquire_for(dir / "missing" / "record"));
}

}  // namespace
}  // namespace vk
