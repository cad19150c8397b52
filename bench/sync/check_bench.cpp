// A check of many ACC liveries with several files each, evaluated 4 at a time
// as a run does: the first check hashes every file (compared with md5sum over
// the same files, 4 processes at a time), the second is answered by the memo.
//
//   bench_sync_check [liveries=200] [files=3] [megabytes=1] [folder]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "livery_store/md5_memo.h"
#include "sync/detail/fanout.h"
#include "sync/detail/file_state.h"

namespace fs = std::filesystem;
using vk::bench::Clock;
using vk::bench::seconds_since;

namespace {

// Measures a cold and a warm check of the same generated files, with md5sum in between as the
// yardstick for the cold one. Each livery item carries the checksums of the exact bytes written to
// disk, so a check that works finds the liveries unchanged, and the printed count shows whether it
// did. Both checks share one memo, which starts empty and carries the hashes from the first to the
// second.
std::vector<vk::LiveryState> make_liveries(const fs::path& root, int liveries, int files,
                                           std::size_t bytes) {
  std::mt19937_64 rng(42);
  std::string content(bytes, '\0');
  std::vector<vk::LiveryState> items;
  for (int l = 0; l < liveries; ++l) {
    vk::LiveryState item;
    item.id = l + 1;
    item.livery.id = l + 1;
    item.livery.folder_name = "livery_" + std::to_string(l);
    fs::create_directories(root / item.livery.folder_name);
    for (int f = 0; f < files; ++f) {
      // The generator runs on from file to file, so contents differ, while the fixed seed repeats
      // them in the next run. It fills whole 8-byte steps, which leaves no remainder in a size
      // given in MiB.
      for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
        const auto r = rng();
        std::memcpy(content.data() + i, &r, 8);
      }
      vk::File file;
      file.id = "file_" + std::to_string(f) + ".png";
      file.url = "http://127.0.0.1/unused";
      file.checksums.md5 = vk::md5_hex(content);
      std::ofstream(root / item.livery.folder_name / file.id, std::ios::binary) << content;
      item.livery.files.push_back(file);
    }
    items.push_back(std::move(item));
  }
  return items;
}

double check_all(const std::vector<vk::LiveryState>& items, const vk::AccFolders& acc,
                 vk::Md5Memo& memo, int& unchanged) {
  const auto start = Clock::now();
  // The caller passes the same counter for both checks, so it starts again from 0 here.
  unchanged = 0;
  vk::bounded_fan_out<vk::LiveryState>(
      items, 4,
      [&](const vk::LiveryState& item) {
        return vk::evaluate_dds_files(item, false, false, acc, memo, {}, {});
      },
      [&](vk::TaskOutcome<vk::LiveryState>&& done) {
        // An outcome without a value is not counted. The counter is a plain int, so this callback
        // must not run on two threads at once.
        if (done.value && done.value->status == vk::LiveryStatus::Unchanged) ++unchanged;
        return true;
      });
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int liveries = argc > 1 ? std::atoi(argv[1]) : 200;
  const int files = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t megabytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1;
  fs::path root = argc > 4 ? fs::path(argv[4]) : fs::temp_directory_path() / "vk-bench-sync";
  // Whatever the fourth argument names is deleted here and again at the end, so it must be a
  // folder given over to the benchmark.
  fs::remove_all(root);
  fs::create_directories(root);

  std::printf("writing %d liveries x %d files x %zu MiB under %s\n", liveries, files, megabytes,
              root.c_str());
  const auto items = make_liveries(root, liveries, files, megabytes << 20);
  vk::AccFolders acc{root, root, root / "cars"};

  // md5sum over the same files, 4 processes at a time (page cache as warm as ours).
  const std::string cmd = "find '" + root.string() +
                          "' -type f -name '*.png' -print0 | xargs -0 -n 8 -P 4 md5sum > /dev/null";
  const auto md5sum_start = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::printf("md5sum run failed\n");
  const double md5sum_s = seconds_since(md5sum_start);

  vk::Md5Memo memo;
  int unchanged = 0;
  const double first = check_all(items, acc, memo, unchanged);
  std::printf("first check:  %.3f s (%d of %d unchanged)\n", first, unchanged, liveries);
  std::printf("md5sum x4:    %.3f s\n", md5sum_s);
  std::printf("ratio first check / md5sum: %.2f\n", first / md5sum_s);
  // This must use the same memo as the first check; a new one would have the files hashed again.
  const double second = check_all(items, acc, memo, unchanged);
  std::printf("second check: %.3f s, %.4f ms per livery (%d unchanged)\n", second,
              second * 1000.0 / liveries, unchanged);
  fs::remove_all(root);
  return 0;
}
