// A large account: N ACC liveries (3 small files each) served by the fake
// livery service (a process of its own, so its memory does not count), already
// on disk and synced by a first sync in a child process. Then a fresh process
// runs ten checks through the command dispatcher, as the page starts them, and
// after each prints the check time per livery, the time and size of the
// get_sync_state reply, the events sent and their bytes, the resident memory
// and the allocator's bytes in use. The first check of a process hashes every
// file (the memo is empty); the later ones are warm re-checks.
//
// The sizes run one after another, each in processes of its own; the closing
// table compares the warm per-livery time of each size with the first size's
// (1.00 everywhere is a check that grows linearly with the account).
//
//   bench_sync_large [sizes=1000,5000,10000] [runs=10] [kilobytes per file=4]
//   BENCH_PERF_DATA=file bench_sync_large ...   profiles the checks (perf record -g)
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/config.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/task_pool.h"
#include "http/client.h"
#include "platform/memory.h"
#include "service_process.h"
#include "settings/store.h"
#include "sync/run.h"
#include "sync/services.h"
#include "sync/state.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The payload parameter of AppHandle::emit, whichever text type it takes.
template <class F>
struct PayloadOf;
template <class C, class Name, class Text>
struct PayloadOf<void (C::*)(Name, Text)> {
  using type = Text;
};
using Payload = PayloadOf<decltype(&vk::AppHandle::emit)>::type;

[[maybe_unused]] std::size_t text_size(const std::string& text) {
  return text.size();
}
template <class T>
std::size_t text_size(const T& text) {
  return text.str().size();
}

// Counts the events by name and their payload bytes; nothing else.
class CountingApp : public vk::AppHandle {
 public:
  struct Count {
    std::uint64_t events = 0;
    std::uint64_t bytes = 0;
  };

  void emit(std::string_view event, Payload payload) override {
    std::lock_guard lock(mu_);
    Count& c = counts_[std::string(event)];
    ++c.events;
    c.bytes += text_size(payload);
  }
  vk::Status open_path(const fs::path&) override { return vk::ok_status(); }
  vk::Status open_url(const std::string&) override { return vk::ok_status(); }
  void restart() override {}
  void exit(int) override {}
  std::optional<fs::path> log_dir() const override { return std::nullopt; }

  std::map<std::string, Count> take() {
    std::lock_guard lock(mu_);
    return std::exchange(counts_, {});
  }

 private:
  std::mutex mu_;
  std::map<std::string, Count> counts_;
};

// A line of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when unreadable.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return -1;
}

double mb(long kb) {
  return kb / 1024.0;
}

// Bytes the allocator has handed out and not got back, over every arena.
double in_use_mb() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

// service.json and the file bodies of N liveries with three small files each.
void write_fixtures(const fs::path& dir, int liveries, std::size_t bytes) {
  std::mt19937_64 rng(11);
  std::string content(bytes, '\0');
  nlohmann::json list = nlohmann::json::array();
  nlohmann::json bodies = nlohmann::json::object();
  const char* names[] = {"decals.png", "sponsors.png", "livery.json"};
  for (int l = 1; l <= liveries; ++l) {
    const std::string folder = "livery_" + std::to_string(l);
    fs::create_directories(dir / "files" / folder);
    nlohmann::json records = nlohmann::json::array();
    for (const char* name : names) {
      for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
        const auto r = rng();
        std::memcpy(content.data() + i, &r, 8);
      }
      const std::string rel = "files/" + folder + "/" + name;
      std::ofstream(dir / rel, std::ios::binary) << content;
      bodies["/" + rel] = {{"file", rel}};
      records.push_back({{"id", name}, {"name", name}, {"url", "{base_url}/" + rel}});
    }
    list.push_back({{"id", l},
                    {"name", "Livery " + std::to_string(l)},
                    {"folder_name", folder},
                    {"game", "acc"},
                    {"files", records}});
  }
  nlohmann::json service = {{"api_key", "bench-key"},
                            {"user", {{"id", 1}, {"name", "bench"}}},
                            {"collections",
                             {{"acc", {{{"id", 1}, {"title", "Bench"}, {"liveries", list}}}},
                              {"ac-evo", nlohmann::json::array()}}},
                            {"files", bodies}};
  std::ofstream(dir / "service.json") << service.dump();
}

vk::Settings bench_settings(const fs::path& root) {
  vk::Settings s = vk::default_settings();
  s.api_key = "bench-key";
  s.dds_only = false;
  s.generate_dds = false;
  s.ac_evo_enabled = false;
  s.acc_documents_folder = (root / "acc").string();
  s.livery_folder = (root / "acc" / "Liveries").string();
  s.acc_cars_folder = (root / "acc" / "Cars").string();
  s.file_backup = "folder";
  s.backup_folder = (root / "backups").string();
  return s;
}

std::shared_ptr<vk::AppState> make_state(const fs::path& root, const std::string& url) {
  auto state = std::make_shared<vk::AppState>();
  state->settings_path = root / "config" / "settings.ini";
  vk::KeyProtection keys;
  keys.key_folder = root / "keys";
  keys.use_secret_service = false;
  state->settings = std::make_shared<vk::SettingsStore>(state->settings_path, vk::IniDocument{},
                                                        bench_settings(root), keys);
  state->http_client = vk::HttpClient::create(vk::HttpOptions{}).value();
  state->api_config = std::make_shared<vk::ApiConfigStore>(vk::build_api_config(url, ""));
  state->sync_state = std::make_shared<vk::SyncState>();
  return state;
}

// One call through the dispatcher; the reply of an immediate command comes at once,
// a task command's from a worker.
vk::app::Reply invoke(vk::app::Dispatcher& dispatcher, std::string_view name,
                      nlohmann::json args = nlohmann::json::object()) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<vk::app::Reply> reply;
  dispatcher.invoke(name, std::move(args), [&](vk::app::Reply r) {
    std::lock_guard lock(mu);
    reply = std::move(r);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return reply.has_value(); });
  return std::move(*reply);
}

// The first sync, in a child process so that nothing it allocated counts here.
bool first_sync(const fs::path& root, const std::string& url) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    auto state = make_state(root, url);
    CountingApp app;
    bool ok = false;
    if (vk::start_sync_run(vk::sync_services(*state), app, true, false)) {
      vk::wait_for_sync_run(*state->sync_state);
      const vk::SyncProcess& p = state->sync_state->process;
      ok = p.succeeded && p.message.key == "backend.sync.done";
    }
    std::fflush(stdout);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The ten checks of one account size, in this process (started for them alone); prints its
// table and gives the median check time per livery of the warm runs (2..n).
double measure(const fs::path& root, const std::string& url, int liveries, int runs) {
  vk::platform::tune_allocator();  // as the program does at its start
  auto state = make_state(root, url);
  CountingApp app;
  vk::app::TaskPool pool;
  vk::app::Dispatcher dispatcher(*state, app, pool);
  std::printf("before the first check (pid %d): RSS %.1f MB, in use %.1f MB\n",
              static_cast<int>(::getpid()), mb(status_kb("VmRSS")), in_use_mb());
  std::printf(
      "run  check_s  ms/livery  state_ms  state_MB  events  event_MB  RSS_MB  in_use_MB  "
      "RSS_after_state_MB  peak_MB\n");

  std::vector<double> warm;
  std::map<std::string, CountingApp::Count> last_counts;
  for (int run = 1; run <= runs; ++run) {
    const auto start = Clock::now();
    const vk::app::Reply started = invoke(dispatcher, "start_sync", {{"download", false}});
    if (started.kind != vk::app::Reply::Kind::Ok) {
      std::printf("start_sync failed: %s\n", started.json.c_str());
      return -1;
    }
    vk::wait_for_sync_run(*state->sync_state);
    const double check_ms = ms_since(start);
    const vk::SyncProcess p = state->sync_state->process;
    const bool ok = p.succeeded && p.message.key == "backend.sync.upToDate";
    auto counts = app.take();
    const double rss = mb(status_kb("VmRSS"));
    const double in_use = in_use_mb();

    const auto state_start = Clock::now();
    const vk::app::Reply reply = invoke(dispatcher, "get_sync_state");
    const double state_ms = ms_since(state_start);
    const double state_mb = reply.json.size() / (1024.0 * 1024.0);
    const double rss_after_state = mb(status_kb("VmRSS"));
    app.take();  // keep the next run's counts to the run

    std::uint64_t events = 0, bytes = 0;
    for (const auto& [name, n] : counts) {
      events += n.events;
      bytes += n.bytes;
    }
    if (run > 1) warm.push_back(check_ms / liveries);
    std::printf("%3d  %7.3f  %9.4f  %8.1f  %8.2f  %6llu  %8.2f  %6.1f  %9.1f  %18.1f  %7.1f%s%s\n",
                run, check_ms / 1000.0, check_ms / liveries, state_ms, state_mb,
                static_cast<unsigned long long>(events), bytes / (1024.0 * 1024.0), rss, in_use,
                rss_after_state, mb(status_kb("VmHWM")), run == 1 ? "  (cold: hashes)" : "",
                ok ? "" : "  (NOT up to date)");
    std::fflush(stdout);
    if (!ok) return -1;
    last_counts = std::move(counts);
  }

  std::printf("events of the last run:\n");
  for (const auto& [name, n] : last_counts)
    std::printf("  %-20s %7llu  %8.2f MB\n", name.c_str(),
                static_cast<unsigned long long>(n.events), n.bytes / (1024.0 * 1024.0));
  if (warm.empty()) return 0;
  std::vector<double> sorted = warm;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  std::printf("warm check ms per livery: median %.4f, first %.4f, last %.4f (last / first %.2f)\n",
              median, warm.front(), warm.back(), warm.back() / warm.front());
  std::fflush(stdout);
  return median;
}

// One account size: fixtures, the fake service, the first sync and the checks,
// each in a process of its own. Gives the warm median, or -1.
double account(int liveries, int runs, std::size_t kilobytes) {
  char tmpl[] = "/tmp/vk-bench-large-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return -1;
  const fs::path root = tmpl;
  write_fixtures(root / "service", liveries, kilobytes << 10);

  double result = -1;
  {
    const bench::ServiceProcess service(root / "service");
    std::string url = service.url();
    if (!url.empty()) {
      std::printf("\n== %d ACC liveries x 3 files x %zu KiB, %d check runs ==\n", liveries,
                  kilobytes, runs);
      const auto sync_start = Clock::now();
      if (!first_sync(root, url)) {
        std::printf("the first sync failed\n");
      } else {
        std::printf("first sync (child process): %.1f s\n", ms_since(sync_start) / 1000.0);
        std::fflush(stdout);
        // The checks run in a fresh program (this one again), so that nothing
        // this process allocated for the fixtures counts.
        std::string self = fs::read_symlink("/proc/self/exe").string();
        std::string flag = "--measure";
        std::string root_arg = root.string();
        std::string count = std::to_string(liveries);
        std::string runs_arg = std::to_string(runs);
        std::vector<char*> measure_args;
        // BENCH_PERF_DATA=<file> profiles the checks alone: perf record -g -o <file>.
        std::string perf = "perf", record = "record", graph = "-g", quiet = "-q", output = "-o",
                    end = "--";
        std::string perf_data =
            std::getenv("BENCH_PERF_DATA") ? std::getenv("BENCH_PERF_DATA") : "";
        if (!perf_data.empty())
          for (std::string* a : {&perf, &record, &graph, &quiet, &output, &perf_data, &end})
            measure_args.push_back(a->data());
        for (std::string* a : {&self, &flag, &root_arg, &url, &count, &runs_arg})
          measure_args.push_back(a->data());
        measure_args.push_back(nullptr);
        pid_t child = 0;
        if (posix_spawnp(&child, measure_args[0], nullptr, nullptr, measure_args.data(), environ) ==
            0) {
          int status = 0;
          ::waitpid(child, &status, 0);
          std::ifstream in(root / "median.txt");
          if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && in) in >> result;
        }
      }
    }
  }
  fs::remove_all(root);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == "--measure") {
    const fs::path root = argv[2];
    const double median = measure(root, argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    std::ofstream(root / "median.txt") << median;
    return median >= 0 ? 0 : 1;
  }
  std::vector<int> sizes;
  {
    const std::string list = argc > 1 ? argv[1] : "1000,5000,10000";
    std::size_t pos = 0;
    while (pos <= list.size()) {
      const std::size_t comma = std::min(list.find(',', pos), list.size());
      const int n = std::atoi(list.substr(pos, comma - pos).c_str());
      if (n > 0) sizes.push_back(n);
      pos = comma + 1;
    }
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const std::size_t kilobytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 4;
  if (sizes.empty()) {
    std::fprintf(stderr, "usage: bench_sync_large [sizes=1000,5000,10000] [runs=10] [kib=4]\n");
    return 2;
  }

  std::vector<double> medians;
  bool ok = true;
  for (int n : sizes) {
    medians.push_back(account(n, runs, kilobytes));
    ok = ok && medians.back() >= 0;
  }
  std::printf("\nwarm re-check, median ms per livery (ratio to the first size):\n");
  for (std::size_t i = 0; i < sizes.size(); ++i)
    std::printf("  %6d liveries: %.4f ms  (%.2f)\n", sizes[i], medians[i],
                medians[0] > 0 ? medians[i] / medians[0] : 0.0);
  return ok ? 0 : 1;
}
