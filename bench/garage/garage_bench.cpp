// The garage's reads at scale, each against a plain peer in the same run:
//  - list_garage_cars over 2,000 ACC car files, against reading and parsing
//    the same files with nlohmann::json;
//  - scan_saved_cars over 500 saved cars, against reading the same files;
//  - 50 livery thumbnails of 2048 x 2048 PNGs asked for at once, through the
//    CPU pool (one job per core), against 50 threads decoding at once; with
//    the peak memory of this process after each.
//
//   bench_garage [folder]   (default: a new folder under /tmp, removed at the end)
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ac_evo/proto.h"
#include "ac_evo/saved_car_list.h"
#include "ac_evo/thumbnail.h"
#include "bench_support.h"
#include "dds/garage.h"
#include "texture/cpu_pool.h"
#include "texture/pixel_image.h"

namespace fs = std::filesystem;
using vk::bench::Clock;
using vk::bench::seconds_since;

namespace {

// Builds three sets of fixtures under one root and times the back end's reader on each, then a
// simpler way of doing similar work. The saved-car and thumbnail parts share one set of folders,
// and the thumbnails go into the livery folder only after the saved cars have been scanned. Memory
// is read as the process's peak resident size, in kilobytes on Linux. That figure never falls, so
// the order of the thumbnail runs decides what each printed peak can show.
long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The temporary stream closes at the end of the statement, so the bytes have left the program's
// buffer before anything reads the file.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A car file as ACC writes it: the members we read and a list of drivers.
std::string car_file(int i) {
  // The model number cycles through 0 to 39, the same range main gives its 40 service cars, so
  // each file's model has a counterpart there.
  nlohmann::ordered_json j = {
      {"carGuid", -1},     {"teamGuid", -1},
      {"raceNumber", i},   {"carModelType", i % 40},
      {"cupCategory", 0},  {"teamName", "Team " + std::to_string(i)},
      {"nationality", 5},  {"customSkinName", "livery_" + std::to_string(i)},
      {"skinColor1Id", 1}, {"skinColor2Id", 2},
      {"skinColor3Id", 3}};
  j["drivers"] = nlohmann::json::array();
  for (int d = 0; d < 4; ++d)
    j["drivers"].push_back(
        {{"firstName", "A"}, {"lastName", "B"}, {"shortName", "AB"}, {"driverCategory", 1}});
  return j.dump(1, '\t');
}

std::string guid_text(int i) {
  // The same i gives the same text each time. That ties together a saved car's file name, the id
  // inside it, its livery's car_guid and its guid map entry.
  return vk::proto::format_guid(0xabcdef0000000000ull + i, i);
}

void append_varint(std::string& out, std::uint64_t v) {
  vk::proto::append_varint(out, v);
}

// A saved car with a visual id, a linker and one painted material.
std::string saved_car(int i) {
  // Protobuf messages are built by hand from the inside out, because a nested message is stored
  // with its length in front and must be complete before its parent takes it in.
  std::string colour;
  for (int c = 1; c <= 3; ++c) {
    // The tag is the field number shifted by three plus wire type 5, a 32-bit value: 13, 21 and 29
    // for fields 1 to 3. The four raw bytes of the float follow.
    append_varint(colour, std::uint64_t(c) << 3 | 5);
    const float f = 0.1f * c;
    colour.append(reinterpret_cast<const char*>(&f), 4);
  }
  std::string layer, layers, material, visual, linker, car, top;
  vk::proto::append_proto_field(layer, 1, colour);
  vk::proto::append_proto_field(layers, 2, layer);
  vk::proto::append_proto_field(material, 1, "EXT SKIN");
  vk::proto::append_proto_field(material, 2, layers);
  vk::proto::append_proto_field(visual, 100, guid_text(i));
  vk::proto::append_proto_field(visual, 3, material);
  // Tag 8 is field 1 as a varint; its value i + 1 starts at 1.
  append_varint(linker, 1 << 3);
  append_varint(linker, i + 1);
  vk::proto::append_proto_field(car, 10, visual);
  vk::proto::append_proto_field(car, 52, linker);
  vk::proto::append_proto_field(top, 2, car);
  // The padding takes 500 files past 15 MB, so reading them is a real share of both timings.
  return top + std::string(30000, '\0');  // the rest of a car's state
}

}  // namespace

int main(int argc, char** argv) {
  // Only a folder made here is removed at the end; one named on the command line keeps its files.
  const bool own = argc < 2;
  const fs::path root =
      own ? fs::temp_directory_path() / ("bench_garage_" + std::to_string(::getpid())) : argv[1];
  fs::create_directories(root);
  std::printf("folder: %s, %u cores\n", root.c_str(), std::thread::hardware_concurrency());

  // --- ACC garage ---
  const fs::path cars = root / "acc" / "Cars";
  for (int i = 0; i < 2000; ++i) write(cars / ("car_" + std::to_string(i) + ".json"), car_file(i));
  std::vector<vk::GarageItemRef> items;
  // Names step by three, livery_0 to livery_897, so 300 of the 2,000 car files name a livery that
  // is in this list and the others do not.
  for (int i = 0; i < 300; ++i) items.push_back({i + 1, "livery_" + std::to_string(i * 3), {}});
  std::vector<vk::Car> service_cars(40);
  for (int i = 0; i < 40; ++i) service_cars[i].game_id.value = std::int64_t(i);
  auto t = Clock::now();
  const auto garage = vk::list_garage_cars(cars, items, service_cars);
  const double garage_s = seconds_since(t);
  t = Clock::now();
  std::size_t parsed = 0;
  for (const auto& e : fs::directory_iterator(cars))
    parsed += nlohmann::json::parse(read(e.path()), nullptr, false).is_object();
  const double plain_s = seconds_since(t);
  std::printf(
      "get_garage, %zu car files: %.3f s; read + nlohmann parse of the same %zu: %.3f s; "
      "ratio %.2f\n",
      garage.size(), garage_s, parsed, plain_s, garage_s / plain_s);

  // --- AC EVO saved cars ---
  vk::AcEvoFolders folders;
  folders.folder = root / "ace";
  folders.livery_folder = folders.folder / "ExternalLiveries";
  folders.saved_cars_folder = folders.folder / "SavedCars";
  folders.thumbnails = folders.folder / "SavedCars" / "Thumbnails";
  folders.guid_map = folders.folder / "guid_map.carhashguid";
  std::string map;
  for (int i = 0; i < 500; ++i) {
    // Twenty car names over 500 files give 25 saved cars for each name; the guid keeps the file
    // names apart.
    const std::string name =
        "car" + std::to_string(i % 20) + "_" + guid_text(i) + ".carfinalstatewithconsumable";
    write(*folders.saved_cars_folder / name, saved_car(i));
    // Every second saved car gets a livery folder pointing back at it, 250 in all.
    if (i % 2 == 0)
      write(folders.livery_folder / ("livery_" + std::to_string(i)) / "external_livery.json",
            "{\"car_guid\": \"" + guid_text(i) + "\"}");
    // The hash is taken over the file name with its extension. An entry that cannot be encoded is
    // left out of the map.
    if (auto entry =
            vk::proto::encode_guid_map_entry(vk::proto::saved_car_hash(name), guid_text(i)))
      vk::proto::append_proto_field(map, 1, *entry);
  }
  write(folders.guid_map, map);
  t = Clock::now();
  const auto saved = vk::scan_saved_cars(folders, {}, {}, {});
  const double saved_s = seconds_since(t);
  t = Clock::now();
  std::size_t bytes = 0;
  for (const auto& e : fs::directory_iterator(*folders.saved_cars_folder))
    bytes += read(e.path()).size();
  const double raw_s = seconds_since(t);
  std::printf(
      "get_saved_cars, %zu saved cars: %.3f s; reading the same files (%.1f MB): %.3f s; "
      "ratio %.2f\n",
      saved.size(), saved_s, bytes / 1e6, raw_s, saved_s / raw_s);

  // --- 50 thumbnails at once ---
  vk::PixelImage image;
  image.width = image.height = 2048;
  image.channels = 4;
  std::mt19937 rng(1);
  // Width, height and channels must be set first, as the sample count comes from them.
  image.samples8.resize(image.sample_count());
  // A gradient with a little noise: column / 8 plus row / 16 plus 0 to 15, cut to eight bits.
  // Column 1000 in row 800 gives 125 + 50 = 175 before the noise. The fixed seed repeats the same
  // picture in each run.
  for (std::size_t i = 0; i < image.samples8.size(); ++i)
    image.samples8[i] = std::uint8_t((i / 4 % 2048) / 8 + (i / 8192) / 16 + rng() % 16);
  const std::string png = *vk::encode_png_keep_layout(image);
  image = {};
  for (int i = 0; i < 50; ++i)
    write(folders.livery_folder / ("thumb_" + std::to_string(i)) / "livery_thumbnail.png", png);
  // This peak already includes building and encoding the picture, so it is the floor for both
  // figures below.
  const long rss_before = peak_rss_kb();
  auto fifty = [&](bool pooled) {
    // Both modes start 50 caller threads, so they differ only in where the decoding runs. The
    // counter is atomic because all callers add to it.
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    const auto start = Clock::now();
    // The loop variable is copied into each thread, since it moves on while they run; the rest is
    // held by reference and lasts until the joins.
    for (int i = 0; i < 50; ++i)
      callers.emplace_back([&, i] {
        const std::string folder = "thumb_" + std::to_string(i);
        auto url = pooled ? vk::CpuPool::shared().run(
                                [&] { return vk::read_livery_thumbnail(folders, folder); })
                          : vk::read_livery_thumbnail(folders, folder);
        ok += url.ok();
      });
    for (auto& c : callers) c.join();
    std::printf("  %s: %d of 50 thumbnails in %.3f s, peak memory %.1f MB\n",
                pooled ? "CPU pool" : "50 threads at once", ok.load(), seconds_since(start),
                peak_rss_kb() / 1024.0);
    return seconds_since(start);
  };
  std::printf(
      "50 livery_thumbnail calls of %zu-byte 2048 x 2048 PNGs (peak memory before: %.1f MB):\n",
      png.size(), rss_before / 1024.0);
  // The pool goes first: after the unbounded threads, their higher peak would hide its own.
  const double pooled_s = fifty(true);
  const double threads_s = fifty(false);
  std::printf("  ratio pool / unbounded threads: %.2f\n", pooled_s / threads_s);

  if (own) fs::remove_all(root);
  return 0;
}
