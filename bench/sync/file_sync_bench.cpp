// A first sync of many ACC liveries from the fake livery service on loopback
// (a process of its own, so its memory does not count), against curl fetching
// the same files 3 at a time into a folder, three times over. Prints both
// times and their ratio for each run, the median ratio and the peak memory of
// this process. Our sync has every file on disk when it reports done; curl
// leaves its files to the write-back, so the run also times coreutils' sync of
// curl's files and folder, and prints the ratio against curl plus that flush.
//
//   bench_sync_files [liveries=100] [files=3] [megabytes=1]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/config.h"
#include "bench_support.h"
#include "http/client.h"
#include "service_process.h"
#include "settings/store.h"
#include "sync/run.h"
#include "sync/services.h"
#include "sync/state.h"

namespace fs = std::filesystem;
using vk::bench::Clock;
using vk::bench::median;
using vk::bench::NullApp;
using vk::bench::seconds_since;

namespace {

constexpr int kRuns = 3;

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// service.json and the file bodies; gives the (path, output name) of every file.
std::vector<std::string> write_fixtures(const fs::path& dir, int liveries, int files,
                                        std::size_t bytes) {
  std::mt19937_64 rng(7);
  std::string content(bytes, '\0');
  nlohmann::json list = nlohmann::json::array();
  nlohmann::json bodies = nlohmann::json::object();
  std::vector<std::string> paths;
  for (int l = 1; l <= liveries; ++l) {
    const std::string folder = "livery_" + std::to_string(l);
    nlohmann::json records = nlohmann::json::array();
    for (int f = 0; f < files; ++f) {
      for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
        const auto r = rng();
        std::memcpy(content.data() + i, &r, 8);
      }
      const std::string name = "file_" + std::to_string(f) + ".bin";
      const std::string rel = "files/" + folder + "/" + name;
      fs::create_directories(dir / "files" / folder);
      std::ofstream(dir / rel, std::ios::binary) << content;
      bodies["/" + rel] = {{"file", rel}};
      records.push_back({{"id", name}, {"name", name}, {"url", "{base_url}/" + rel}});
      paths.push_back("/" + rel);
    }
    list.push_back({{"id", l}, {"folder_name", folder}, {"game", "acc"}, {"files", records}});
  }
  nlohmann::json service = {{"api_key", "bench-key"},
                            {"user", {{"id", 1}, {"name", "bench"}}},
                            {"collections",
                             {{"acc", {{{"id", 1}, {"title", "Bench"}, {"liveries", list}}}},
                              {"ac-evo", nlohmann::json::array()}}},
                            {"files", bodies}};
  std::ofstream(dir / "service.json") << service.dump();
  return paths;
}

}  // namespace

int main(int argc, char** argv) {
  const int liveries = argc > 1 ? std::atoi(argv[1]) : 100;
  const int files = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t megabytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1;
  char tmpl[] = "/tmp/vk-bench-files-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root = tmpl;
  const auto paths = write_fixtures(root / "service", liveries, files, megabytes << 20);
  const double total_mb = static_cast<double>(paths.size() * megabytes);

  // The fake service in its own process.
  std::optional<bench::ServiceProcess> service(std::in_place, root / "service");
  const std::string url = service->url();
  if (url.empty()) return 1;

  std::printf("first sync of %d liveries x %d files x %zu MB (%.0f MB) from the fake service\n",
              liveries, files, megabytes, total_mb);
  std::printf(
      "  run   sync s   MB/s    curl s   MB/s    sync/curl   +flush s   sync/(curl+flush)\n");

  // Each run syncs into a fresh ACC folder with fresh state, then curl fetches
  // the same files into a folder of its own. Both end up on the same disk.
  std::vector<double> sync_times, curl_times, ratios, flushed_ratios;
  bool all_ok = true;
  const long rss_before = peak_rss_kb();
  for (int run = 1; run <= kRuns; ++run) {
    const fs::path base = root / ("run" + std::to_string(run));
    vk::SyncServices services;
    services.settings_path = base / "config" / "settings.ini";
    vk::Settings s = vk::default_settings();
    s.api_key = "bench-key";
    s.dds_only = false;
    s.generate_dds = false;
    s.ac_evo_enabled = false;
    s.acc_documents_folder = (base / "acc").string();
    s.livery_folder = (base / "acc" / "Liveries").string();
    s.acc_cars_folder = (base / "acc" / "Cars").string();
    s.file_backup = "folder";
    s.backup_folder = (base / "backups").string();
    vk::KeyProtection keys;
    keys.key_folder = base / "keys";
    keys.use_secret_service = false;
    services.settings =
        std::make_shared<vk::SettingsStore>(services.settings_path, vk::IniDocument{}, s, keys);
    services.http_client = vk::HttpClient::create(vk::HttpOptions{}).value();
    services.api_config = std::make_shared<vk::ApiConfigStore>(vk::build_api_config(url, ""));
    services.sync_state = std::make_shared<vk::SyncState>();
    NullApp app;

    auto start = Clock::now();
    if (!vk::start_sync_run(services, app, true, false)) return 1;
    vk::wait_for_sync_run(*services.sync_state);
    const double sync_s = seconds_since(start);
    const vk::SyncProcess p = services.sync_state->process;
    const bool ok = p.succeeded && p.message.key == "backend.sync.done";

    // curl, 3 transfers at a time, into a folder of its own.
    const fs::path curl_dir = base / "curl";
    fs::create_directories(curl_dir);
    {
      std::ofstream cfg(base / "curl.cfg");
      int n = 0;
      for (const auto& path : paths)
        cfg << "url = \"" << url << path << "\"\noutput = \"" << curl_dir.string() << "/f" << n++
            << "\"\n";
    }
    start = Clock::now();
    const std::string cmd =
        "curl -s --no-progress-meter --fail --parallel --parallel-max 3 --config '" +
        (base / "curl.cfg").string() + "'";
    const int curl_rc = std::system(cmd.c_str());
    const double curl_s = seconds_since(start);
    start = Clock::now();
    const std::string flush = "sync '" + curl_dir.string() + "'/f* '" + curl_dir.string() + "'";
    const int flush_rc = std::system(flush.c_str());
    const double flush_s = seconds_since(start);
    fs::remove_all(base);

    all_ok = all_ok && ok && curl_rc == 0 && flush_rc == 0;
    sync_times.push_back(sync_s);
    curl_times.push_back(curl_s);
    ratios.push_back(sync_s / curl_s);
    flushed_ratios.push_back(sync_s / (curl_s + flush_s));
    std::printf("  %d   %7.3f  %6.1f   %7.3f  %6.1f    %.2f        %7.3f    %.2f%s%s\n", run,
                sync_s, total_mb / sync_s, curl_s, total_mb / curl_s, sync_s / curl_s, flush_s,
                sync_s / (curl_s + flush_s), ok ? "" : "  (sync NOT DONE)",
                curl_rc == 0 && flush_rc == 0 ? "" : "  (curl or its flush failed)");
    std::fflush(stdout);
  }

  service.reset();
  fs::remove_all(root);

  std::printf("  median  %7.3f  %6.1f   %7.3f  %6.1f\n", median(sync_times),
              total_mb / median(sync_times), median(curl_times), total_mb / median(curl_times));
  std::printf("  ratio sync / curl, median of %d runs: %.2f\n", kRuns, median(ratios));
  std::printf("  ratio sync / (curl + its flush), median of %d runs: %.2f\n", kRuns,
              median(flushed_ratios));
  std::printf("  peak memory of this process: %.1f MB (%.1f MB before the syncs)\n",
              peak_rss_kb() / 1024.0, rss_before / 1024.0);
  return all_ok ? 0 : 1;
}
