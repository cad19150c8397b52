// Files the client reads but does not own, replaced by what a hostile or broken
// file system can put at their names: a FIFO, a character device, a socket, a
// link to /dev/zero, a folder. Every command that reads such a file answers at
// once with its usual answer for a file it cannot read, through the real
// dispatcher: immediate commands on one main-loop thread, task commands on the
// task pool. Meanwhile app_info answers; afterwards no worker of the task pool
// or of the picture pool is left waiting, and a check run started next ends
// (the run gate is free).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ac_evo/proto.h"
#include "app/dispatcher.h"
#include "app/task_pool.h"
#include "pb_writer.h"
#include "platform/process.h"
#include "support/process_tags.h"
#include "support/processes.h"
#include "support/serial_loop.h"
#include "sync/file_sync_support.h"
#include "sync/harness.h"
#include "texture/cpu_pool.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::write_file;
using Clock = std::chrono::steady_clock;

// Generous: a command that reads one small file answers in milliseconds; one
// that waits on a FIFO never does.
constexpr auto kAnswerLimit = std::chrono::seconds(2);
constexpr auto kRunLimit = std::chrono::seconds(30);

constexpr const char* kCarGuid = "0123abcd-4567-89ef-0123-456789abcdef";
const std::string kCar = std::string("KS_CAR_") + kCarGuid + ".carfinalstatewithconsumable";

enum class Odd { Fifo, CharDevice, Socket, LinkToDevZero, Folder };

const char* odd_name(Odd odd) {
  switch (odd) {
    case Odd::Fifo:
      return "a FIFO";
    case Odd::CharDevice:
      return "a character device";
    case Odd::Socket:
      return "a socket";
    case Odd::LinkToDevZero:
      return "a link to /dev/zero";
    case Odd::Folder:
      return "a folder";
  }
  return "";
}

// Something that is no regular file at `path`, for as long as it lives.
class OddEntry {
 public:
  OddEntry(const fs::path& path, Odd odd) : path_(path), odd_(odd) {
    fs::create_directories(path.parent_path());
    switch (odd) {
      case Odd::Fifo:
        made_ = ::mkfifo(path.c_str(), 0644) == 0;
        break;
      case Odd::CharDevice:
        // The null device itself where the system lets us make one, else a link to it.
        made_ = ::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
        if (!made_) made_ = ::symlink("/dev/null", path.c_str()) == 0;
        break;
      case Odd::Socket: {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.native().size() >= sizeof addr.sun_path) break;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        made_ = socket_ >= 0 &&
                ::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                ::listen(socket_, 1) == 0;
        break;
      }
      case Odd::LinkToDevZero:
        made_ = ::symlink("/dev/zero", path.c_str()) == 0;
        break;
      case Odd::Folder:
        made_ = fs::create_directory(path);
        if (made_) write_file(path / "inside.txt", "x");
        break;
    }
  }
  ~OddEntry() {
    if (odd_ == Odd::Fifo) {
      // Should a reader still wait on it, a writer that opens and closes ends its wait.
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    if (socket_ >= 0) ::close(socket_);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  OddEntry(const OddEntry&) = delete;
  OddEntry& operator=(const OddEntry&) = delete;
  bool made() const { return made_; }

 private:
  fs::path path_;
  Odd odd_;
  bool made_ = false;
  int socket_ = -1;
};

// Whether every worker of the picture pool takes a job: one job per worker, each
// waiting (a bounded time) until all of them run at once.
bool picture_pool_free() {
  CpuPool& pool = CpuPool::shared();
  const std::size_t n = pool.thread_count();
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
  std::vector<std::future<bool>> jobs;
  for (std::size_t i = 0; i < n; ++i)
    jobs.push_back(std::async(std::launch::async, [&] {
      return pool.run([&] {
        std::unique_lock lock(mu);
        ++running;
        cv.notify_all();
        return cv.wait_for(lock, kAnswerLimit, [&] { return running == n; });
      });
    }));
  bool all = true;
  for (auto& j : jobs) {
    if (j.wait_for(kAnswerLimit * 2) != std::future_status::ready) return false;  // leaks: fails
    all = j.get() && all;
  }
  return all;
}

struct Answer {
  bool ok = false;
  json value;  // the reply or the error value
};

// A whole back end with one AC EVO and one ACC livery downloaded, a saved car with
// its GUID map entry and garage preview, two backup runs and ACC's menu settings.
struct Fixture {
  test::SyncHarness h;
  app::TaskPool pool{std::chrono::milliseconds(20)};
  app::Dispatcher dispatcher{h.app_state, h.app, pool};
  test::SerialLoop main;  // the window's main loop: immediate commands run here
  fs::path saved = h.tmp.path() / "saved";
  fs::path ace = h.tmp.path() / "ace";
  fs::path backups = h.tmp.path() / "backups";

  Fixture() {
    fs::create_directories(saved);
    h.settings([&](Settings& s) {
      s.ac_evo_saved_cars_folder = saved.string();
      s.ac_evo_livery_mode = "own-car";
      s.dds_variants = "1";
    });
    h.service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
    h.service.add_livery(3, {{"id", 5},
                             {"folder_name", "five"},
                             {"files",
                              {h.file("five", "decals.png", test::png_bytes(16, 8, 1)),
                               h.file("five", "sponsors.png", test::png_bytes(8, 8, 2))}}});
    h.service.add_collection("ac-evo", {{"id", 30}, {"title", "EVO"}});
    h.service.add_livery(
        30, {{"id", 80},
             {"folder_name", "evo"},
             {"game", "ac_evo"},
             {"files",
              {h.file("evo", "external_livery.json", json({{"car_guid", kCarGuid}}).dump()),
               h.file("evo", "decals.png", test::png_bytes(8, 8, 3))}}});
    EXPECT_TRUE(h.run(true));

    write_file(saved / kCar, test::saved_car_bytes(kCarGuid));
    write_file(ace / "guid_map.carhashguid",
               test::Pb().msg(1, test::guid_map_entry(proto::saved_car_hash(kCar), 1, 2)).str());
    const std::string id = proto::format_guid(1, 2);
    const fs::path thumbs = ace / "SavedCars" / "Thumbnails";
    write_file(thumbs / (id + ".texture"), "\x08\x02\x10\x02\x18\x01\x20\x03\x30\x01");
    write_file(thumbs / (id + ".texturemips"), std::string(16, '\x7f'));

    const std::string manifest = R"({"schema": 1, "started": 1700000000, "entries": []})";
    write_file(backups / "2025-01-01_00-00-00" / "manifest.json", manifest);
    write_file(backups / "2025-01-02_00-00-00" / "manifest.json", manifest);
    write_file(h.tmp.path() / "acc" / "Config" / "menuSettings.json",
               R"({"texCap": 1, "texDDS": 1})");
    h.app.clear();
  }

  // Sends one command as the page would; its answer arrives in the future.
  std::future<Answer> send(const std::string& command, const json& args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = promise->get_future();
    auto reply = [promise](app::Reply r) {
      promise->set_value({r.kind == app::Reply::Kind::Ok, json::parse(r.json, nullptr, false)});
    };
    const app::CommandInfo* info = app::find_command(command);
    EXPECT_NE(info, nullptr) << command;
    if (info && info->mode == app::CommandMode::Immediate)
      main.post([this, command, args, reply] { dispatcher.invoke(command, args, reply); });
    else
      dispatcher.invoke(command, args, reply);
    return answered;
  }

  // The answer, or nothing when none came within the limit (`since`: when it was sent).
  static std::optional<Answer> answer(std::future<Answer>& answered, Clock::time_point since) {
    if (answered.wait_until(since + kAnswerLimit) != std::future_status::ready) return std::nullopt;
    return answered.get();
  }

  std::optional<Answer> invoke(const std::string& command, const json& args) {
    const auto since = Clock::now();
    auto answered = send(command, args);
    return answer(answered, since);
  }

  bool task_pool_idle() {
    const auto until = Clock::now() + kAnswerLimit;
    while (pool.thread_count() > 0) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The running sync (if any) ends within the limit of a run.
  bool run_ended() {
    const auto until = Clock::now() + kRunLimit;
    while (h.sync().gate.is_running()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // A check run started now ends: no guarded command is still counted in at the gate.
  bool check_run_ends() {
    auto started = invoke("start_sync", {{"download", false}});
    if (!started || !started->ok) return false;
    return run_ended();
  }

  // The journal name of a restore whose process has ended, which the next
  // restore or downloading run settles.
  fs::path journal() const {
    static const std::string tag = platform::tag_text(test::ended_tag());
    return backups / (".restore-" + tag + "-0.pending");
  }
};

std::string key_of(const json& message) {
  return message.is_object() ? message.value("key", "") : "";
}

// One read of a file the client does not own: where the file lies, the command
// that reads it and that command's answer when the file cannot be read. A new
// reader is one more row.
struct Row {
  const char* what;     // the file, for the failure text
  const char* command;  // as the page names it
  std::function<fs::path(Fixture&)> at;
  std::function<json(Fixture&)> args;
  std::function<void(Fixture&, const Answer&)> expect;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"guid_map.carhashguid", "saved_car_preview",
       [](Fixture& f) { return f.ace / "guid_map.carhashguid"; },
       [](Fixture&) {
         return json{{"name", kCar}};
       },
       [](Fixture&, const Answer& a) {
         EXPECT_FALSE(a.ok);
         EXPECT_EQ(key_of(a.value), "backend.error.noPreview") << a.value;
       }},
      {"guid_map.carhashguid", "get_saved_cars",
       [](Fixture& f) { return f.ace / "guid_map.carhashguid"; },
       [](Fixture&) { return json::object(); },
       [](Fixture&, const Answer& a) {
         ASSERT_TRUE(a.ok) << a.value;
         ASSERT_EQ(a.value.size(), 1u) << a.value;
         EXPECT_EQ(a.value[0]["name"], kCar);
       }},
      {"guid_map.carhashguid", "export_ac_evo_diagnostics",
       [](Fixture& f) { return f.ace / "guid_map.carhashguid"; },
       [](Fixture& f) {
         return json{{"path", (f.h.tmp.path() / "diag.zip").string()}};
       },
       [](Fixture& f, const Answer& a) {
         EXPECT_TRUE(a.ok) << a.value;
         EXPECT_TRUE(fs::is_regular_file(f.h.tmp.path() / "diag.zip"));
         fs::remove(f.h.tmp.path() / "diag.zip");
       }},
      {"saved car", "get_saved_cars",
       [](Fixture& f) {
         return f.saved / ("KS_ODD_" + std::string(kCarGuid) + ".carfinalstatewithconsumable");
       },
       [](Fixture&) { return json::object(); },
       [](Fixture&, const Answer& a) { ASSERT_TRUE(a.ok) << a.value; }},
      {"external_livery.json", "get_saved_cars",
       [](Fixture& f) { return f.h.ac_evo_liveries() / "evo" / "external_livery.json"; },
       [](Fixture&) { return json::object(); },
       [](Fixture&, const Answer& a) { ASSERT_TRUE(a.ok) << a.value; }},
      {"manifest.json", "get_backups",
       [](Fixture& f) { return f.backups / "2025-01-02_00-00-00" / "manifest.json"; },
       [](Fixture&) { return json::object(); },
       [](Fixture&, const Answer& a) {
         ASSERT_TRUE(a.ok) << a.value;
         ASSERT_EQ(a.value.size(), 1u)
             << a.value;  // the run without a readable manifest is left out
         EXPECT_EQ(a.value[0]["name"], "2025-01-01_00-00-00");
       }},
      {"velmora.toml", "find_liveries_without_dds",
       [](Fixture& f) { return f.h.acc_liveries() / "five" / "velmora.toml"; },
       [](Fixture&) {
         return json{{"includeForeign", false}};
       },
       [](Fixture&, const Answer& a) {
         ASSERT_TRUE(a.ok) << a.value;
         EXPECT_EQ(a.value, json::array()) << "a folder without a readable marker is not ours";
       }},
      {"decals.png", "generate_dds",
       [](Fixture& f) { return f.h.acc_liveries() / "five" / "decals.png"; },
       [](Fixture&) {
         return json{{"liveryId", 5}, {"force", true}};
       },
       [](Fixture&, const Answer& a) {
         ASSERT_TRUE(a.ok) << a.value;
         for (const json& d : a.value["dds_files"]) {
           if (d["source"] == "sponsors.png") {
             EXPECT_EQ(d["status"], "generated") << d;
           } else {
             EXPECT_EQ(d["status"], "failed") << d;
             EXPECT_EQ(key_of(d["status_message"]), "backend.error.image") << d;
           }
         }
       }},
      {"external_livery.json", "link_ac_evo_livery",
       [](Fixture& f) { return f.h.ac_evo_liveries() / "evo" / "external_livery.json"; },
       [](Fixture&) {
         return json{{"liveryId", 80}, {"savedCar", kCar}};
       },
       [](Fixture&, const Answer& a) {
         EXPECT_FALSE(a.ok);
         EXPECT_EQ(key_of(a.value), "backend.error.io") << a.value;
       }},
      {"livery_thumbnail.png", "livery_thumbnail",
       [](Fixture& f) { return f.h.ac_evo_liveries() / "evo" / "livery_thumbnail.png"; },
       [](Fixture&) {
         return json{{"folder", "evo"}};
       },
       [](Fixture&, const Answer& a) { EXPECT_FALSE(a.ok) << a.value; }},
      {"menuSettings.json", "check_acc",
       [](Fixture& f) { return f.h.tmp.path() / "acc" / "Config" / "menuSettings.json"; },
       [](Fixture&) { return json::object(); },
       [](Fixture&, const Answer& a) {
         ASSERT_TRUE(a.ok) << a.value;
         EXPECT_TRUE(a.value["menu_settings"].is_null()) << a.value;
         EXPECT_EQ(key_of(a.value["menu_settings_error"]), "backend.error.readFile") << a.value;
       }},
      {"restore journal", "restore_backup", [](Fixture& f) { return f.journal(); },
       [](Fixture&) {
         return json{{"run", "2025-01-01_00-00-00"}, {"entries", json::array()}, {"lock", false}};
       },
       [](Fixture&, const Answer& a) {
         ASSERT_TRUE(a.ok) << a.value;
         EXPECT_EQ(a.value, json({{"restored", json::array()}, {"failed", json::array()}}));
       }},
      {"restore journal", "start_sync", [](Fixture& f) { return f.journal(); },
       [](Fixture&) {
         return json{{"download", true}};
       },
       [](Fixture& f, const Answer& a) {
         ASSERT_TRUE(a.ok) << a.value;
         const auto cancelled = f.invoke("cancel_sync", json::object());
         EXPECT_TRUE(cancelled && cancelled->ok) << "cancel_sync did not answer";
         EXPECT_TRUE(f.run_ended()) << "the run did not end";
       }},
  };
  return table;
}

class OddFiles : public ::testing::TestWithParam<Odd> {};

TEST_P(OddFiles, EveryReaderAnswersAtOnceAndLeavesNothingWaiting) {
  Fixture f;
  for (const Row& row : rows()) {
    SCOPED_TRACE(std::string(row.command) + " with " + odd_name(GetParam()) + " as " + row.what);
    const fs::path at = row.at(f);
    const fs::path aside = at.string() + ".aside";
    const bool had = fs::exists(fs::symlink_status(at));
    if (had) fs::rename(at, aside);
    std::future<Answer> late;  // a command that did not answer, waited for once the entry is gone
    {
      OddEntry odd(at, GetParam());
      ASSERT_TRUE(odd.made()) << at;

      const auto since = Clock::now();
      auto answered = f.send(row.command, row.args(f));
      auto info_answered = f.send("app_info", json::object());
      const auto info = Fixture::answer(info_answered, since);
      const auto answer = Fixture::answer(answered, since);
      EXPECT_TRUE(info.has_value() && info->ok) << "app_info did not answer meanwhile";
      if (!answer) {
        ADD_FAILURE() << "no answer within the limit";
        late = std::move(answered);
      } else {
        row.expect(f, *answer);
        EXPECT_TRUE(f.task_pool_idle()) << "a task is still running";
        EXPECT_TRUE(picture_pool_free()) << "a picture worker is still busy";
        EXPECT_TRUE(f.check_run_ends()) << "the check run started next did not end";
      }
    }
    if (late.valid()) late.wait_for(std::chrono::seconds(10));
    if (had) fs::rename(aside, at);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OddFiles,
                         ::testing::Values(Odd::Fifo, Odd::CharDevice, Odd::Socket,
                                           Odd::LinkToDevZero, Odd::Folder),
                         [](const auto& info) {
                           switch (info.param) {
                             case Odd::Fifo:
                               return "Fifo";
                             case Odd::CharDevice:
                               return "CharDevice";
                             case Odd::Socket:
                               return "Socket";
                             case Odd::LinkToDevZero:
                               return "LinkToDevZero";
                             case Odd::Folder:
                               return "Folder";
                           }
                           return "";
                         });

}  // namespace
}  // namespace vk
