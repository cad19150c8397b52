// Saved cars, pictures, texture pairs and the diagnostics zip against files
// made to cost: FIFOs, devices and folders where files belong, pictures that
// declare more than they hold, millions of tiny fields, one-pixel tiles and
// 200 MiB of logs. Each answers in bounded time and memory; time and peak
// memory are measured in a forked child.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "ac_evo/folders.h"
#include "ac_evo/garage_preview.h"
#include "ac_evo/preview.h"
#include "ac_evo/saved_car_list.h"
#include "ac_evo/thumbnail.h"
#include "ac_evo_diag/export.h"
#include "commands/commands.h"
#include "pb_writer.h"
#include "support/child_measure.h"
#include "support/png_craft.h"
#include "support/processes.h"
#include "sync/harness.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::Pb;
using test::write_file;

// The GUID is shared by the saved car's name, its content and the livery link files, so the tests
// can bind one to another.
constexpr const char* kGuid = "0123abcd-4567-89ef-0123-456789abcdef";
// Named like a real saved car: prefix, GUID, then the extension by which the scan recognises such
// files.
const std::string kCar = std::string("gt3_") + kGuid + ".carfinalstatewithconsumable";

std::string error_key(const AppError& e) {
  const Message m = to_message(e);
  return m.key;
}

// The harness's AC EVO folders, with a profile so that there is a saved-cars folder.
AcEvoFolders folders_of(test::SyncHarness& h) {
  // The profile folders are made before the lookup, because the saved-cars folder is optional in
  // its result and several tests need it set.
  fs::create_directories(h.tmp / "ace" / "ProfileData" / "me" / "OpenData" / "SavedCars");
  return ac_evo_folders(test::harness_settings(h.tmp.path()));
}

// Prints the numbers for whoever reads the test log; the limits themselves are checked by the
// tests.
void print(const char* what, const test::ChildMeasure& m) {
  std::printf("  %s: %.3f s (%.3f s of processor time), peak memory +%ld KiB\n", what, m.seconds,
              m.cpu_seconds, m.peak_growth_kib);
}

// What can stand where a file is expected, made at `at`.
enum class Odd { Fifo, LinkToDevZero, Folder, Socket };

// A failed ASSERT here leaves this function but not the calling test. Each kind hurts a careless
// reader differently: a FIFO without a writer can block the open, /dev/zero has no end, and a
// folder or socket cannot be read as a file.
void make_odd(Odd kind, const fs::path& at) {
  fs::create_directories(at.parent_path());
  switch (kind) {
    case Odd::Fifo:
      ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
      break;
    case Odd::LinkToDevZero:
      fs::create_symlink("/dev/zero", at);
      break;
    case Odd::Folder:
      fs::create_directories(at);
      break;
    case Odd::Socket: {
      // Bound by its name in its folder: socket paths are short.
      const std::string cmd =
          "/usr/bin/python3 -c 'import os,socket,sys; os.chdir(sys.argv[1]); "
          "socket.socket(socket.AF_UNIX).bind(sys.argv[2])' '" +
          at.parent_path().string() + "' '" + at.filename().string() + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      break;
    }
  }
}

// The order is relied on: the saved-car test numbers its files by position, so odd0 is the FIFO,
// odd1 the link, odd2 the folder and odd3 the socket.
const std::array<Odd, 4> kOdd = {Odd::Fifo, Odd::LinkToDevZero, Odd::Folder, Odd::Socket};

// Both readers must refuse a picture on its declared size, before decoding it. 16384 x 16384
// pixels of 8 bytes come to 2 GiB, which the limits on time and memory below would not allow.
TEST(HostileFiles, HugePicturesFailAtOnceForThumbnailsAndGaragePreviews) {
  test::SyncHarness h;
  const AcEvoFolders folders = folders_of(h);
  write_file(folders.guid_map, "");  // an empty map: the preview writer goes on to the picture
  const fs::path saved_car = h.tmp / "cars" / kCar;
  write_file(saved_car, test::saved_car_bytes(kGuid));
  struct Case {
    const char* name;
    std::string png;
  };
  // The first picture holds almost no data, the second is complete. Getting the same answer for
  // both shows that the refusal does not depend on the data being broken.
  const std::vector<Case> cases = {
      {"67 bytes declaring 16384 x 16384 16-bit RGBA", test::tiny_huge_png()},
      {"a real 16384 x 16384 16-bit RGBA picture", test::zero_png(16384, 16384, 16, 6)},
  };
  for (const Case& c : cases) {
    const fs::path livery = folders.livery_folder / "liv";
    write_file(livery / "livery_thumbnail.png", c.png);
    // Runs in a child so that its peak memory is measured apart from this process. The outcome
    // comes back as text: the error's key, or a word that would show unexpected success.
    const test::ChildMeasure thumb = test::measure_in_child([&] {
      auto r = read_livery_thumbnail(folders, "liv");
      return r ? std::string("answered") : error_key(r.error());
    });
    // A child that did not finish has no result worth comparing, so the test stops here.
    ASSERT_TRUE(thumb.finished) << c.name;
    print(c.name, thumb);
    EXPECT_EQ(thumb.result, "backend.error.thumbnail") << c.name;
    // Processor time is limited rather than elapsed time, so a busy machine does not fail the
    // test.
    EXPECT_LT(thumb.cpu_seconds, 1.0) << c.name;
    // About 293 MiB, far below the 2 GiB that the decoded picture would take.
    EXPECT_LT(thumb.peak_growth_kib, 300 * 1000) << c.name;

    // The preview writer reads the same thumbnail file, so it must fail with the same key and
    // within the same limits.
    const test::ChildMeasure preview = test::measure_in_child([&] {
      auto r = update_saved_car_preview(folders, saved_car, livery);
      return r ? std::string("written") : error_key(r.error());
    });
    ASSERT_TRUE(preview.finished) << c.name;
    print(c.name, preview);
    EXPECT_EQ(preview.result, "backend.error.thumbnail") << c.name;
    EXPECT_LT(preview.cpu_seconds, 1.0) << c.name;
    EXPECT_LT(preview.peak_growth_kib, 300 * 1000) << c.name;

    // The command gives the same answer.
    commands::Ctx ctx{h.app_state, h.app};
    auto reply = commands::livery_thumbnail(ctx, "liv");
    ASSERT_FALSE(reply.ok()) << c.name;
    EXPECT_EQ(to_message(reply.error()).key, "backend.error.thumbnail") << c.name;
  }
}

TEST(HostileFiles, AThumbnailThatIsNoRegularFileIsUnreadableAtOnce) {
  test::SyncHarness h;
  const AcEvoFolders folders = folders_of(h);
  int n = 0;
  for (Odd kind : kOdd) {
    // Each kind gets a livery folder of its own, so one does not stand in another's way.
    const std::string folder = "liv" + std::to_string(n++);
    make_odd(kind, folders.livery_folder / folder / "livery_thumbnail.png");
    const test::ChildMeasure m = test::measure_in_child(
        [&] {
          auto r = read_livery_thumbnail(folders, folder);
          return r ? std::string("answered") : error_key(r.error());
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(m.finished) << folder;
    EXPECT_EQ(m.result, "backend.error.thumbnail") << folder;
    // Elapsed time is what counts here: a reader stuck on a FIFO uses no processor time. The child
    // gets up to ten seconds, so a slow answer can still be told apart from none.
    EXPECT_LT(m.seconds, 2.0) << folder;
  }
}

// Saved cars of 32 MiB made of 2-byte fields at each level the reader walks.
std::string tiny_fields(std::size_t bytes, std::string_view field) {
  // Rounds down to whole fields, so the result may be shorter than asked: 10 bytes of a 4-byte
  // field give 8. A field cut off at the end would make the input malformed instead of merely
  // large.
  std::string out(bytes / field.size() * field.size(), '\0');
  for (std::size_t at = 0; at < out.size(); at += field.size())
    std::memcpy(out.data() + at, field.data(), field.size());
  return out;
}

// The rows put the run of small fields at different depths, so each loop of the reader meets
// millions of them. Rescanning or storing an object for each field would break the limits.
TEST(HostileFiles, SavedCarsOfMillionsOfTinyFieldsAreReadInOnePass) {
  // 32 MiB is 33,554,432 bytes, or nearly 16.8 million fields of two bytes.
  constexpr std::size_t kSize = 32u << 20;
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The strings are built with an explicit length because they contain zero bytes, at which a
  // plain literal would end. The runs are 16 or 64 bytes short of kSize to leave room for the
  // messages around them.
  const std::vector<Case> cases = {
      {"top level", tiny_fields(kSize, std::string("\x08\x00", 2))},
      {"car state",
       Pb().msg(2, Pb().raw(tiny_fields(kSize - 16, std::string("\x08\x00", 2)))).str()},
      {"empty material entries",
       Pb().msg(2, Pb().msg(10, Pb().raw(tiny_fields(kSize - 16, std::string("\x1a\x00", 2)))))
           .str()},
      {"named material entries",
       Pb().msg(2,
                Pb().msg(10, Pb().raw(tiny_fields(kSize - 16, std::string("\x1a\x02\x0a\x00", 4)))))
           .str()},
      {"layers of the chosen material",
       Pb().msg(2, Pb().msg(10, Pb().msg(3, Pb().bytes(1, "EXT SKIN")
                                                .raw("\x12")
                                                .raw(test::varint_bytes(kSize - 64))
                                                .raw(tiny_fields(kSize - 64,
                                                                 std::string("\x08\x00", 2))))))
           .str()},
      {"linker",
       Pb().msg(2, Pb().msg(52, Pb().raw(tiny_fields(kSize - 16, std::string("\x08\x00", 2)))))
           .str()},
  };
  test::SyncHarness h;
  const AcEvoFolders folders = folders_of(h);
  ASSERT_TRUE(folders.saved_cars_folder);
  for (const Case& c : cases) {
    // Guards the test itself: a mistake in building a row could otherwise leave a small file that
    // passes easily.
    ASSERT_GE(c.bytes.size(), kSize - 64) << c.name;
    // Each row overwrites the same file, so the scan finds exactly one car every time.
    write_file(*folders.saved_cars_folder / kCar, c.bytes);
    const test::ChildMeasure m = test::measure_in_child([&] {
      const std::vector<SavedCar> cars = scan_saved_cars(folders, {}, {}, {});
      // A wrong number of cars is returned as text, which then shows up in the failed comparison
      // below.
      if (cars.size() != 1) return std::string("cars: ") + std::to_string(cars.size());
      return saved_car_to_json(cars[0])["ids"].dump() + " " +
             saved_car_to_json(cars[0])["paint"].dump();
    });
    ASSERT_TRUE(m.finished) << c.name;
    print(c.name, m);
    // The car is still listed, but these fields hold nothing usable, so its ids are null and its
    // paint list is empty.
    EXPECT_EQ(m.result,
              R"({"visual_id":null,"linker":null,"game_id":null,"shared_game_id":false} [])")
        << c.name;
    EXPECT_LT(m.cpu_seconds, 3.0) << c.name;
    // About 195 MiB, roughly six times the file's size. That leaves room for the bytes themselves
    // but not for an object per field.
    EXPECT_LT(m.peak_growth_kib, 200 * 1000) << c.name;
  }

  // The command itself, with the last one in place.
  commands::Ctx ctx{h.app_state, h.app};
  auto reply = commands::get_saved_cars(ctx);
  ASSERT_TRUE(reply.ok());
  ASSERT_EQ(reply->size(), 1u);
  EXPECT_EQ((*reply)[0]["name"], kCar);
}

TEST(HostileFiles, SavedCarsAndLinkFilesThatAreNoRegularFilesCountAsUnreadable) {
  test::SyncHarness h;
  const AcEvoFolders folders = folders_of(h);
  ASSERT_TRUE(folders.saved_cars_folder);
  // A readable car bound to a livery folder whose link file reads well.
  write_file(*folders.saved_cars_folder / kCar, test::saved_car_bytes(kGuid, 1, 2));
  // Binds the GUID to the folder "good" by naming it as car_guid.
  write_file(folders.livery_folder / "good" / "external_livery.json",
             std::string("{\"car_guid\": \"") + kGuid + "\"}");
  int n = 0;
  for (Odd kind : kOdd) {
    const std::string id = std::to_string(n++);
    // Named like a saved car, and at the link file of a livery folder naming the car's GUID.
    make_odd(kind, *folders.saved_cars_folder /
                       ("odd" + id + "_" + std::string(kGuid) + ".carfinalstatewithconsumable"));
    // These four livery folders must bind nothing, as their link files cannot be read.
    make_odd(kind, folders.livery_folder / ("odd" + id) / "external_livery.json");
  }
  // The whole scan runs in a child with a time limit, so a read that blocks ends in a failed check
  // instead of a hanging test.
  const test::ChildMeasure m = test::measure_in_child(
      [&] {
        std::string out;
        for (const SavedCar& car : scan_saved_cars(folders, {}, {}, {})) {
          nlohmann::ordered_json o = saved_car_to_json(car);
          // The first four characters tell the cars apart: "gt3_" for the real one, "odd0" to
          // "odd3" for the others.
          out += car.name.substr(0, 4) + " " + o["livery_folders"].dump() + " " + o["ids"].dump() +
                 "\n";
        }
        return out;
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(m.finished);
  EXPECT_LT(m.seconds, 2.0);
  // The FIFO and the socket are listed as saved cars that cannot be read; the
  // link and the folder are no saved-car files. Only "good" binds the GUID.
  const std::string unreadable =
      R"( ["good"] {"visual_id":null,"linker":null,"game_id":null,"shared_game_id":false})";
  // The readable car shows its GUID and the linker made from the numbers 1 and 2 it was written
  // with.
  EXPECT_NE(m.result.find("gt3_ [\"good\"] {\"visual_id\":\"" + std::string(kGuid) +
                          "\",\"linker\":\"00000000-0000-0001-0000-000000000002\""),
            std::string::npos)
      << m.result;
  // The FIFO and the socket are still bound to "good" although their content gives nothing: the
  // GUID in their file name is enough for that.
  EXPECT_NE(m.result.find("odd0" + unreadable), std::string::npos) << m.result;
  EXPECT_NE(m.result.find("odd3" + unreadable), std::string::npos) << m.result;
  EXPECT_EQ(m.result.find("odd1"), std::string::npos) << m.result;
  EXPECT_EQ(m.result.find("odd2"), std::string::npos) << m.result;

  // The command answers the same.
  commands::Ctx ctx{h.app_state, h.app};
  auto reply = commands::get_saved_cars(ctx);
  ASSERT_TRUE(reply.ok());
  // The readable car, the FIFO and the socket make three.
  ASSERT_EQ(reply->size(), 3u) << reply->dump();
  for (const auto& car : *reply) EXPECT_EQ(car["livery_folders"], nlohmann::json({"good"}));
}

TEST(HostileFiles, AGaragePreviewInOnePixelTilesIsReadInLargePieces) {
  test::SyncHarness h;
  const AcEvoFolders folders = folders_of(h);
  ASSERT_TRUE(folders.saved_cars_folder);
  // Maps the hash of the car's name to the numbers 1 and 2, which are also the two halves of the
  // texture's file name below. This is how the preview finds its texture.
  write_file(folders.guid_map,
             Pb().msg(1, test::guid_map_entry(proto::saved_car_hash(kCar), 1, 2)).str());
  const fs::path texture = folders.thumbnails / "00000000-0000-0001-0000-000000000002.texture";
  // Declares 4096 x 4096 pixels in tiles of 1 x 1, which makes 16,777,216 tiles. Reading the file
  // once per tile would take that many reads.
  write_file(texture, Pb().varint(1, 4096)
                          .varint(2, 4096)
                          .varint(3, 1)
                          .varint(4, 3)
                          .varint(6, 1)
                          .msg(12, Pb().varint(1, 1).varint(2, 1))
                          .str());
  // Four bytes per pixel, 64 MiB in total.
  std::string data(std::size_t(4096) * 4096 * 4, '\0');
  // A row is 16384 bytes, so i >> 14 is the row number. Adding it makes neighbouring rows differ.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + (i >> 14));
  // The pixels lie beside the description, under the same name with another extension.
  write_file(fs::path(texture).replace_extension("texturemips"), data);
  data.clear();

  const test::ChildMeasure m = test::measure_in_child([&] {
    auto r = read_texture_preview(folders, kCar);
    // The first 22 characters are exactly the data URL's prefix. On failure the error text comes
    // back and shows in the comparison.
    return r ? r->substr(0, 22) : error_text(r.error());
  });
  ASSERT_TRUE(m.finished);
  print("4096 x 4096 in 1 x 1 tiles", m);
  EXPECT_EQ(m.result, "data:image/png;base64,");
  EXPECT_LT(m.cpu_seconds, 2.0);

  commands::Ctx ctx{h.app_state, h.app};
  auto reply = commands::saved_car_preview(ctx, kCar);
  ASSERT_TRUE(reply.ok()) << error_text(reply.error());
  // rfind with position 0 looks at the start of the text only, so this tests for the prefix.
  EXPECT_EQ(reply->get<std::string>().rfind("data:image/png;base64,", 0), 0u);
}

// The export must copy the logs in pieces: together they are 200 MiB, while its memory may grow by
// no more than 50 MiB.
TEST(HostileFiles, TheDiagnosticsZipStreamsTwoHundredMebibytesOfLogs) {
  test::SyncHarness h;
  const AcEvoFolders folders = folders_of(h);
  // Ten logs of 20 MiB of lines of random bytes, which deflate cannot shrink.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::string log(20u << 20, '\0');
  for (int i = 0; i < 10; ++i) {
    for (std::size_t at = 0; at < log.size(); ++at) {
      // A xorshift generator with a fixed start value, so each run writes the same logs. The start
      // must not be zero, because the state would then stay zero.
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      // Every hundredth byte is a newline, at positions 99, 199 and so on, which gives the log
      // analysis lines to work on.
      log[at] = (at % 100 == 99) ? '\n' : char(state >> 56);
    }
    char name[32];
    // Gives log-250101-1200.txt to log-250110-1200.txt: ten files, as many as the export takes.
    std::snprintf(name, sizeof name, "log-2501%02d-1200.txt", i + 1);
    write_file(folders.folder / "Logs" / name, log);
  }
  log.clear();
  // clear alone keeps the 20 MiB buffer. Asking for its release before the child starts keeps it
  // out of the measurement's starting point.
  log.shrink_to_fit();
  const fs::path zip = h.tmp / "out" / "diag.zip";
  fs::create_directories(zip.parent_path());
  const test::ChildMeasure m = test::measure_in_child(
      [&] {
        // The settings file does not exist and the lists are empty, so the logs make up nearly the
        // whole zip.
        Status st = export_diagnostics(h.tmp / "none.json", folders, {}, {}, zip);
        return st ? std::string("written") : error_text(st.error());
      },
      std::chrono::seconds(240));
  ASSERT_TRUE(m.finished);
  print("export", m);
  EXPECT_EQ(m.result, "written");
  EXPECT_LT(m.peak_growth_kib, 50 * 1024);
  const std::string tested = test::shell_output("unzip -tq " + test::shell_quoted(zip) + " 2>&1");
  // unzip -t unpacks each entry and compares its checksum, so this covers the content and not just
  // the structure.
  EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
  const std::string listing = test::shell_output("unzip -l " + test::shell_quoted(zip) + " 2>&1");
  EXPECT_NE(listing.find("Logs/log-250110-1200.txt"), std::string::npos) << listing;
  // 20 x 1024 x 1024 is 20971520, the full length of a log, so the logs were not cut short.
  EXPECT_NE(listing.find("20971520  "), std::string::npos) << listing;
}

}  // namespace
}  // namespace vk
