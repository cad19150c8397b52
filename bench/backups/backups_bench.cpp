// get_backups over one backup run whose manifest.json holds many entries (by
// default 300,000, about 75 MiB), through the real dispatcher, the reply text
// as the page gets it. The peer, in the same run: Python's json.load of the
// same manifest and an os.stat of every entry's path, timed inside Python.
//
//   bench_backups [entries=300000] [runs=3]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/task_pool.h"
#include "bench_support.h"
#include "settings/store.h"
#include "sync/state.h"

namespace fs = std::filesystem;
using vk::bench::Clock;
using vk::bench::median;
using vk::bench::NullApp;
using vk::bench::seconds_since;

namespace {

// Times one back-end command against a Python script working on the same data. A generated run
// folder and manifest under a temporary root feed both sides: in-memory settings point the back
// end at that root, and the script gets the manifest's path as an argument. The fixtures must
// exist before the first timed call and stay until the script's result is read, since the clean-up
// deletes manifest and result file alike. Shell arguments are single-quoted; an inner quote closes
// the string, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The manifest of one large run, written as the client writes it (two-space
// indentation): half the entries kept in the run folder, half in the Trash,
// one in ten with its livery. One entry in ten has its file in place, and each
// of those kept in the run folder has its copy there.
std::size_t write_run(const fs::path& liveries, const fs::path& run, int entries) {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  m["schema"] = 1;
  m["started"] = 1765000000;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  static const char* names[] = {"decals.png", "sponsors.png", "decals_1.dds", "sponsors_1.dds",
                                "decals.json"};
  // Ten entries share a folder but there are five names, so each path comes up twice: entries 0
  // and 5 both give Livery 0/decals.png. The file that entry 0 creates therefore answers for entry
  // 5 as well, and 300,000 entries give 60,000 that Python's stat finds.
  for (int i = 0; i < entries; ++i) {
    const std::string folder = "Livery " + std::to_string(i / 10);
    const std::string name = names[i % 5];
    const fs::path path = liveries / folder / name;
    const std::string backup = "acc/liveries/" + folder + "/" + name;
    const bool in_folder = i % 2 == 0;
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["path"] = path.string();
    e["dir"] = false;
    e["action"] = i % 3 == 0 ? "replaced" : "removed";
    e["kept"] = in_folder ? "folder" : "trash";
    e["area"] = "acc/liveries";
    // Entries in the Trash get no backup member at all, rather than an empty one.
    if (in_folder) e["backup"] = backup;
    // A hundred entries share each second, so 300,000 of them spread over 3,000 seconds.
    e["time"] = 1765000000 + i / 100;
    if (i % 10 == 0) {
      nlohmann::ordered_json l = nlohmann::ordered_json::object();
      l["folder"] = (liveries / folder).string();
      l["id"] = 100000 + i / 10;
      l["title"] = "Livery " + std::to_string(i / 10);
      l["game"] = "acc";
      e["livery"] = std::move(l);
    }
    if (i % 7 == 0) e["restored"] = 1765100000;
    list.push_back(std::move(e));
    // A multiple of ten is even, so in_folder holds here and the copy belongs to an entry that has
    // a backup member.
    if (i % 10 == 0) {
      fs::create_directories(path.parent_path());
      std::ofstream(path) << "x";
      fs::create_directories((run / backup).parent_path());
      std::ofstream(run / backup) << "x";
    }
  }
  m["entries"] = std::move(list);
  const std::string text = m.dump(2);
  std::ofstream(run / "manifest.json", std::ios::binary) << text;
  return text.size();
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number reads as 0 and is raised to 1. For the runs this matters twice: the
  // median indexes into the list of times, which must not be empty.
  const int entries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  // The process id keeps two benchmarks running at once out of each other's folders.
  const fs::path root =
      fs::temp_directory_path() / ("vk-bench-backups-" + std::to_string(::getpid()));
  const fs::path liveries = root / "Liveries";
  const fs::path backups = root / "backups";
  const fs::path run = backups / "2025-12-06_05-33-20";
  fs::create_directories(liveries);
  fs::create_directories(run);
  const std::size_t manifest_bytes = write_run(liveries, run, entries);

  vk::AppState state;
  state.settings_path = root / "settings.ini";
  vk::Settings settings = vk::default_settings();
  settings.acc_documents_folder = (root / "acc").string();
  settings.livery_folder = liveries.string();
  settings.acc_cars_folder = (root / "acc" / "Customs" / "Cars").string();
  settings.ac_evo_folder = (root / "ace").string();
  settings.backup_folder = backups.string();
  vk::KeyProtection keys;
  keys.key_folder = root / "keys";
  keys.use_secret_service = false;
  state.settings =
      std::make_shared<vk::SettingsStore>(state.settings_path, vk::IniDocument{}, settings, keys);
  state.sync_state = std::make_shared<vk::SyncState>();
  NullApp app;
  vk::app::TaskPool pool;
  vk::app::Dispatcher dispatcher(state, app, pool);

  std::vector<double> times;
  std::size_t reply_bytes = 0;
  for (int r = 0; r < runs; ++r) {
    // A promise takes one value only, so each run needs its own. The callback refers to it by
    // reference, and waiting on the future keeps it alive until the reply is in.
    std::promise<vk::app::Reply> done;
    const auto start = Clock::now();
    dispatcher.invoke("get_backups", nlohmann::json::object(),
                      [&](vk::app::Reply got) { done.set_value(std::move(got)); });
    vk::app::Reply reply = done.get_future().get();
    // The clock stops before the reply is checked, so the time covers the call up to the finished
    // reply text and nothing after it.
    times.push_back(seconds_since(start));
    if (reply.kind != vk::app::Reply::Kind::Ok) {
      std::fprintf(stderr, "get_backups failed: %s\n", reply.json.c_str());
      return 1;
    }
    reply_bytes = reply.json.size();
  }
  const double ours = median(times);

  const fs::path result_file = root / "python.txt";
  // With -c, argv[1] is the manifest, argv[2] the number of runs and argv[3] the result file. The
  // script picks the middle of the sorted times as median() does, and writes it with %r to keep
  // the full precision.
  const std::string script =
      "import json, os, sys, time\n"
      "t = []\n"
      "for _ in range(int(sys.argv[2])):\n"
      "  a = time.perf_counter()\n"
      "  with open(sys.argv[1], encoding='utf-8') as f:\n"
      "    m = json.load(f)\n"
      "  found = 0\n"
      "  for e in m['entries']:\n"
      "    try:\n"
      "      os.stat(e['path'])\n"
      "      found += 1\n"
      "    except OSError:\n"
      "      pass\n"
      "  t.append(time.perf_counter() - a)\n"
      "t.sort()\n"
      "open(sys.argv[3], 'w').write('%r %d' % (t[len(t) // 2], found))\n";
  const std::string cmd = "/usr/bin/python3 -c " + shell_quoted(script) + " " +
                          shell_quoted((run / "manifest.json").string()) + " " +
                          std::to_string(runs) + " " + shell_quoted(result_file.string());
  const int rc = std::system(cmd.c_str());
  double python = 0;
  long found = 0;
  // After a failed run python stays 0, which the check below uses to leave out the ratio and its
  // division.
  if (rc == 0) std::ifstream(result_file) >> python >> found;
  fs::remove_all(root);

  std::printf("one backup run, %d entries, manifest %.1f MiB, runs %d (median)\n", entries,
              manifest_bytes / 1048576.0, runs);
  std::printf("get_backups (dispatcher, reply text)  %.3f s, %.1f MiB reply\n", ours,
              reply_bytes / 1048576.0);
  // The peer is optional: without it the benchmark still reports its own time and exits with 0.
  if (rc != 0 || python <= 0) {
    std::printf("python3 json.load + os.stat: not run (exit %d)\n", rc);
    return 0;
  }
  std::printf("python3 json.load + os.stat of every path  %.3f s (%ld paths found)\n", python,
              found);
  // Below 1 the command is the faster side; 0.9 s against 0.6 s prints 1.50.
  std::printf("ratio ours/python  %.2f (goal: 2 or less)\n", ours / python);
  return 0;
}
