// Every writer of a file through a part name, with a link planted at the bare
// part name pointing outside the folder: the link's target keeps its bytes, the
// link itself stays (the writer's part names are its own), the writer still
// lands its file, no part file is left, nothing lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "ac_evo/folders.h"
#include "ac_evo/guid_map.h"
#include "ac_evo/preview.h"
#include "ac_evo_link/external_livery.h"
#include "api/requests.h"
#include "dds/dds_file.h"
#include "fake_service.h"
#include "livery_store/installed.h"
#include "livery_store/meta.h"
#include "pb_writer.h"
#include "platform/fs.h"
#include "platform/own_names.h"
#include "safekeep/manifest.h"
#include "settings/store.h"
#include "support/nothing_lost.h"
#include "support/temp_dir.h"
#include "texture/image.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Runs a table of writers through one common procedure. Each entry gives its destination below a
// game folder, the bare part name that belongs to it, any setup and the write itself. The loop
// takes each entry twice, in a fresh temporary directory each time: once with the link leading to
// an existing file and once with it dangling. The order within a run matters: setup, then the
// link, then the guard over the outside folder, then the write and the checks. Downloads are
// served by the fixture's fake service, the other entries work on local files alone.
constexpr const char* kCarId = "0123abcd-4567-89ef-0123-456789abcdef";

// Fills the image with a repeating ramp, not with squares: each value is its index times 7, cut to
// eight bits, so 0, 7, 14 and so on, and index 37 gives 259, stored as 3.
Image checker(std::uint32_t side) {
  Image img(side, side);
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 7);
  return img;
}

// One row of the table. The part name and the setup have defaults, so a row gives them only where
// it differs; the other two functions must be set, since calling an empty one throws. Rows name
// their fields and have to keep the order in which they are declared here.
struct Writer {
  const char* what;
  // The file the writer produces, below `game`.
  std::function<fs::path(const fs::path& game)> dest;
  // The part name the writer uses for `dest`.
  std::function<fs::path(const fs::path& dest)> part = [](const fs::path& d) {
    // This is the bare name without tag and tail, where the link is planted. The part that a
    // writer really fills has a name of its own.
    return platform::part_path(d);
  };
  // Sets up whatever the writer needs besides its destination.
  std::function<void(const fs::path& game)> prepare = [](const fs::path&) {};
  std::function<Status(const fs::path& game)> write;
};

class PartLinks : public ::testing::Test {
 protected:
  // The record returned for the file holds the URL that both download entries fetch, so it has to
  // be there before the table is run.
  void SetUp() override { record = svc.add_file("/files/1/decals.png", std::string(200'000, 'd')); }
  test::FakeService svc;
  nlohmann::json record;
};

TEST_F(PartLinks, NoWriterFollowsALinkAtItsPartName) {
  const fs::path saved_car_name = std::string("car_") + kCarId + ".carfinalstatewithconsumable";
  // Only puts paths together and creates nothing. Setup, destination and write each call it with
  // the same game folder and so agree on the paths without sharing any state.
  auto ac_evo = [](const fs::path& game) {
    AcEvoFolders f;
    f.folder = game / "ACE";
    f.guid_map = f.folder / "guid_map.carhashguid";
    f.thumbnails = f.folder / "SavedCars" / "Thumbnails";
    return f;
  };
  const std::vector<Writer> writers = {
      {.what = "download",
       .dest = [](const fs::path& g) { return g / "Liveries" / "one" / "decals.png"; },
       .write =
           [&](const fs::path& g) {
             auto http = HttpClient::create(HttpOptions{.proxy = ProxyEnv{}});
             // An error on the way is handed back as the write's own result, so the loop reports
             // it under the name of this entry.
             if (!http) return Status(http.error());
             ApiClient client{
                 *http, std::make_shared<ApiConfigStore>(build_api_config(svc.base_url(), ""))};
             return download_to_file(client, record["url"].get<std::string>(),
                                     g / "Liveries" / "one" / "decals.png");
           }},
      {.what = "download left to the write-back",
       .dest = [](const fs::path& g) { return g / "Liveries" / "one" / "sponsors.png"; },
       .write =
           [&](const fs::path& g) {
             auto http = HttpClient::create(HttpOptions{.proxy = ProxyEnv{}});
             if (!http) return Status(http.error());
             ApiClient client{
                 *http, std::make_shared<ApiConfigStore>(build_api_config(svc.base_url(), ""))};
             const fs::path dest = g / "Liveries" / "one" / "sponsors.png";
             // Unlike the entry before, this one stops at the finished part and gets its path
             // back. The destination does not exist until the rename below, so that step belongs
             // to the write being tried.
             auto part =
                 download_to_part(client, record["url"].get<std::string>(), dest, std::nullopt,
                                  PartDownload{.durability = platform::Durability::Unsynced});
             if (!part) return Status(part.error());
             return platform::rename(*part, dest);
           }},
      {.what = "installed-state file",
       .dest = [](const fs::path& g) { return g / "state" / "ac-evo-liveries.json"; },
       .write =
           [](const fs::path& g) {
             return write_state_file(g / "state" / "ac-evo-liveries.json", AcEvoInstalled{});
           }},
      {.what = "velmora.toml",
       .dest = [](const fs::path& g) { return g / "Liveries" / "one" / kMetaFileName; },
       .write =
           [](const fs::path& g) {
             // No setup has put a file here, so the update starts from a folder that holds nothing
             // but the planted link and has to create the file itself.
             return update_livery_meta(g / "Liveries" / "one",
                                       [](LiveryMeta& m) { m.locked = true; });
           }},
      {.what = "velmora.toml after a sync",
       .dest = [](const fs::path& g) { return g / "Liveries" / "one" / kMetaFileName; },
       .write =
           [](const fs::path& g) {
             Livery livery;
             livery.id = 7;
             livery.folder_name = "one";
             return write_downloaded_meta(g / "Liveries" / "one", livery);
           }},
      {.what = "manifest.json",
       .dest = [](const fs::path& g) { return g / "backups" / "run" / kManifestName; },
       .write =
           [](const fs::path& g) { return write_manifest(g / "backups" / "run", Manifest{}); }},
      {.what = "external_livery.json",
       .dest = [](const fs::path& g) { return g / "car" / "external_livery.json"; },
       .write =
           [](const fs::path& g) {
             return write_json_pretty(g / "car" / "external_livery.json",
                                      nlohmann::ordered_json{{"a", 1}});
           }},
      {.what = "DDS",
       .dest = [](const fs::path& g) { return g / "Liveries" / "one" / "decals_0.dds"; },
       .write =
           [](const fs::path& g) {
             return write_dds_file(checker(8), g / "Liveries" / "one" / "decals_0.dds");
           }},
      {.what = "GUID map",
       .dest = [&](const fs::path& g) { return ac_evo(g).guid_map; },
       .part = [](const fs::path& d) { return guid_map_temp_path(d); },
       .prepare = [&](const fs::path& g) { write_file(ac_evo(g).guid_map, ""); },
       .write = [&](const fs::path& g) { return write_guid_map(ac_evo(g).guid_map, ""); }},
      {.what = "preview",
       .dest =
           [&](const fs::path& g) {
             // The id the map gives the car is the preview's name.
             return ac_evo(g).thumbnails / "deadbeef-0000-0000-0000-000000000001.texturemips";
           },
       .prepare =
           [&](const fs::path& g) {
             const AcEvoFolders f = ac_evo(g);
             // The hash is taken from the file name alone, without its folder. The car is saved
             // below under the very same name, as the entry could not be matched to it otherwise.
             const std::uint64_t hash = proto::saved_car_hash(saved_car_name.string());
             auto entry =
                 proto::encode_guid_map_entry(hash, "deadbeef-0000-0000-0000-000000000001");
             // A failed assertion leaves only this setup function. The loop goes on to the write,
             // which then has to do without the map and the car.
             ASSERT_TRUE(entry);
             std::string map;
             // The map is a protobuf message that carries its entries in field 1, so the encoded
             // entry is wrapped once more before it is written.
             proto::append_proto_field(map, 1, *entry);
             write_file(f.guid_map, map);
             // The update needs all three inputs: the map for the preview's name, the saved car,
             // and the thumbnail in the livery folder as the picture.
             write_file(g / "SavedCars" / saved_car_name, test::saved_car_bytes(kCarId));
             auto png = encode_png(checker(16));
             ASSERT_TRUE(png);
             write_file(g / "livery" / "livery_thumbnail.png", *png);
           },
       .write =
           [&](const fs::path& g) {
             auto r = update_saved_car_preview(ac_evo(g), g / "SavedCars" / saved_car_name,
                                               g / "livery");
             // The update returns a result of its own type, so it is reduced to a plain status
             // here, which is what the table's write functions return.
             if (!r) return Status(r.error());
             return ok_status();
           }},
      {.what = "settings.ini",
       .dest = [](const fs::path& g) { return g / "conf" / "settings.ini"; },
       .write =
           [](const fs::path& g) {
             KeyProtection keys{g / "key", false};
             auto store = SettingsStore::open(g / "conf" / "settings.ini", keys);
             auto r = write_settings_ini(*store, default_settings());
             if (!r) return Status(r.error());
             return ok_status();
           }},
  };

  for (const Writer& w : writers) {
    // The two kinds of link catch different mistakes. With an existing target, a write through the
    // link would change its bytes; with a dangling one, it would create a file outside that was
    // not there before.
    for (bool dangling : {false, true}) {
      SCOPED_TRACE(std::string(w.what) + (dangling ? ", dangling link" : ", link to a file"));
      TempDir dir;
      const fs::path game = dir / "game";
      const fs::path outside = dir / "outside" / "precious.bin";
      write_file(outside, "precious bytes");
      w.prepare(game);
      const fs::path dest = w.dest(game);
      // Most entries have no setup, so their destination folder is missing at this point, and a
      // link cannot be created in a folder that does not exist.
      fs::create_directories(dest.parent_path());
      const fs::path target = dangling ? dir / "outside" / "not-yet" : outside;
      fs::create_symlink(target, w.part(dest));
      // The guard is set up once the outside file and the link are in place and before the write,
      // so that what it compares against is the state the writer finds.
      test::NothingLost guard({dir / "outside"}, dir / "backups");

      Status st = w.write(game);
      // A failure here ends the whole test, so the entries after this one are not run. The trace
      // set above says which writer and which kind of link it was.
      ASSERT_TRUE(st) << error_text(st.error());
      EXPECT_EQ(read_file(outside), "precious bytes");
      // Checked in both runs: in neither may the missing target have come into being, not even as
      // another link.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "outside" / "not-yet")));
      // The entry itself must be a regular file. Following links here would let a destination pass
      // that was only the planted link moved into place.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest)));
      // The writer's own part name is another: the link is not its to take.
      EXPECT_TRUE(fs::is_symlink(w.part(dest)));
      // The planted link lies in this same folder, but its bare name has neither tag nor tail and
      // does not parse. Only a real part left behind by a writer is reported.
      for (const auto& e : fs::directory_iterator(dest.parent_path()))
        EXPECT_FALSE(platform::parse_own_name(e.path().filename().string())) << e.path();
      EXPECT_TRUE(guard.check());
    }
  }
}

}  // namespace
}  // namespace vk
