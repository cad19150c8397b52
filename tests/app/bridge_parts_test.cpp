// The parts of the command bridge that need no window: the task pool, the page
// channel, argument descriptions, the build kind and the setup hook.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "app/dispatcher.h"
#include "app/page_channel.h"
#include "app/startup.h"
#include "app/task_pool.h"
#include "base/version.h"
#include "build_commit.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace vk::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Asks f every 5 ms on the steady clock until it holds or the limit passes. The last call after
// the loop counts a condition that came true during the final sleep. Tests use it wherever another
// thread does the work, so a pass costs only the time the work takes.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

TEST(TaskPool, TasksThatWaitForEachOtherAllRun) {
  // The idle timeout is short so that the wait for zero workers below fits well inside the 5 s of
  // eventually.
  app::TaskPool pool(50ms);
  constexpr int kTasks = 12;
  // With fewer than 12 workers at once, the running tasks would block here, the queued ones would
  // never start and done would stay 0.
  std::barrier meet(kTasks);  // every task waits until all of them run at once
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    pool.submit([&] {
      meet.arrive_and_wait();
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return done.load() == kTasks; }));
  // Idle workers end after their timeout; a later task still runs.
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  std::atomic<bool> ran{false};
  pool.submit([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(TaskPool, IdleWorkersAreReused) {
  // The timeout is far longer than the loop should take, so a low thread count comes from reuse
  // and not from workers that have expired.
  app::TaskPool pool(10s);
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    pool.submit([&] { ++done; });
    // Waiting for each task before submitting the next keeps at most one task unfinished, so there
    // is no need for many workers.
    ASSERT_TRUE(eventually([&] { return done.load() == i + 1; }));
  }
  // The bound is 2, not 1: done goes up inside the task, so the next submit can arrive before that
  // worker is idle again, and a second one may start.
  EXPECT_LE(pool.thread_count(), 2u);
}

TEST(PageChannel, KeepsTheOrderOfEachSenderAndWakesOncePerBatch) {
  std::atomic<int> wakes{0};
  app::PageChannel channel([&] { ++wakes; });
  channel.push_event("a", JsonText::of(nlohmann::json(1)));
  channel.push_event("b", JsonText::of(nlohmann::json::parse("{\"x\":[1,2]}")));
  // The reply's payload is already JSON text, quotes included; the script below carries it
  // unchanged.
  channel.push_reply(7, false, "\"no\"");
  // Three pushes without a drain between them give one wake. The drain below arms the channel
  // again, so the next batch brings the count to 2.
  EXPECT_EQ(wakes.load(), 1);
  auto batch = channel.drain();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].event, "a");
  EXPECT_EQ(batch[2].call_id, 7u);
  // An event becomes [1, name, payload] and a reply [0, call id, success, payload], in the order
  // pushed. The && guard makes the script do nothing on a page that has not defined the function
  // yet.
  EXPECT_EQ(
      app::delivery_script(batch),
      "window.__velmora_deliver&&window.__velmora_deliver([[1,\"a\",1],[1,\"b\",{\"x\":[1,2]}],"
      "[0,7,false,\"no\"]]);");
  // A payload goes through as our writer made it, byte for byte; a name is a JSON string.
  JsonWriter w;
  // The lone byte E9 is not valid UTF-8 and must come out as U+FFFD (EF BF BD). The quotes must be
  // escaped, while U+2028 stays as it is.
  w.begin_object().key("name").string("caf\xe9 \"\u2028\"").end_object();
  const JsonText written = std::move(w).finish();
  channel.push_event("c\"d", written);
  // A default-constructed JsonText has to read as null, or the script would have a gap where the
  // payload belongs.
  channel.push_event("e", JsonText());
  EXPECT_EQ(wakes.load(), 2);
  auto second = channel.drain();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].json, written.str());
  EXPECT_EQ(second[0].json, "{\"name\":\"caf\xEF\xBF\xBD \\\"\u2028\\\"\"}");
  EXPECT_EQ(second[1].json, "null");
  // The expected script is built from written.str(), so a payload that was parsed and written
  // again with any difference would fail here.
  EXPECT_EQ(app::delivery_script(second),
            "window.__velmora_deliver&&window.__velmora_deliver([[1,\"c\\\"d\"," + written.str() +
                "],[1,\"e\",null]]);");

  // Several senders at once: each one's events arrive in its own order.
  constexpr int kThreads = 6, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        channel.push_event(std::to_string(t), JsonText::of(nlohmann::json(i)));
    });
  }
  std::vector<app::PageItem> all;
  // Draining runs while the senders still push, so batches end at arbitrary points. The loop ends
  // once all 6 * 500 = 3000 items have arrived.
  while (all.size() < size_t(kThreads * kEach)) {
    auto part = channel.drain();
    all.insert(all.end(), part.begin(), part.end());
  }
  for (auto& th : threads) th.join();
  // next[t] is the number expected next from sender t. Comparing each item with it finds a swap, a
  // gap or a repeat within one sender, while the mixing of different senders stays free.
  std::vector<int> next(kThreads, 0);
  for (const auto& item : all) {
    int t = std::stoi(item.event);
    EXPECT_EQ(std::stoi(item.json), next[t]++);
  }
}

TEST(ArgumentTexts, ValuesAreDescribedLikeTheReader) {
  // The number rows sit on the edges: 2^64 - 1 is still an integer and one more turns into
  // floating point; 1e3 is written out as 1000.0 but 1e20 keeps its exponent. Strings are shown
  // escaped again, and arrays and objects are named by kind without their content.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.0", "floating point `1.0`"},
      {"-0.5", "floating point `-0.5`"},
      {"1e3", "floating point `1000.0`"},
      {"1e20", "floating point `1e20`"},
      {"1.5e-7", "floating point `1.5e-7`"},
      {"0.001", "floating point `0.001`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"\"5\"", "string \"5\""},
      {"\"a\\\"b\\\\c\\n\"", "string \"a\\\"b\\\\c\\n\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(app::describe_json_value(json::parse(text)), expected) << text;
  }
}

TEST(AppInfo, BuildKindOfVersionTexts) {
  // Leading lowercase v's are dropped, even two of them, but a capital V is not. Exactly three
  // numbers without leading zeros are needed. A valid part after "-" makes a pre-release, while a
  // "+" part alone leaves a release.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.1.0-pre4", "pre_release"},
      {"1.1.0", "release"},
      {"v1.1.0", "release"},
      {"vv2.0.0-rc.1", "pre_release"},
      {"1.1.0+build.5", "release"},
      {"0.1.0", "release"},
      {"1.1", "dev"},
      {"1.1.0.0", "dev"},
      {"01.1.0", "dev"},
      {"1.1.0-", "dev"},
      {"1.1.0-01", "dev"},
      {"1.1.0-a..b", "dev"},
      {"", "dev"},
      {"dev", "dev"},
      {"V1.0.0", "dev"},
  };
  for (const auto& [version, kind] : cases) EXPECT_EQ(build_kind(version), kind) << version;
}

// One row of the start-up table: the level and arguments to start with, then the lines expected in
// the log. Rows are filled by position, so the field order matters.
struct HookCase {
  std::string log_level;
  Args args;
  bool start_line;
  bool started_with;
  size_t ignored_warnings;
};

TEST(SetupHook, StartUpLinesFollowTheLevelAndTheSwitches) {
  Args with_ignored;
  with_ignored.ignored = {"--sync=1", "syncing"};
  Args only_sync;
  only_sync.sync = true;
  // The start line and the ignored-argument lines are warnings, so "error" hides them even with
  // two ignored arguments. The "Started with Args" line needs more: a level that lets info through
  // and arguments that differ from the defaults, hence its absence for "info" with plain
  // arguments.
  const std::vector<HookCase> cases = {
      {"", {}, true, false, 0},
      {"", with_ignored, true, false, 2},
      {"error", with_ignored, false, false, 0},
      {"info", {}, true, false, 0},
      {"info", only_sync, true, true, 0},
      {"debug", with_ignored, true, true, 2},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    Settings settings;
    settings.log_level = c.log_level;
    // No row sets minimized, so the hook gets no minimise action here.
    ASSERT_TRUE(app::setup_hook(settings, c.args, nullptr));
    EXPECT_EQ(capture.contains("Velmora Korrivane " VK_VERSION " (" VK_COMMIT ") started"),
              c.start_line)
        << c.log_level;
    EXPECT_EQ(capture.contains("Started with Args {"), c.started_with) << c.log_level;
    size_t warnings = 0;
    for (const auto& line : capture.lines()) {
      // rfind with position 0 can only match at the start, which makes this a prefix test.
      if (line.message.rfind("Ignoring unknown argument ", 0) == 0) {
        ++warnings;
        EXPECT_EQ(line.level, log::Level::Warn);
        EXPECT_EQ(line.target, "velmora_korrivane_lib");
      }
    }
    EXPECT_EQ(warnings, c.ignored_warnings) << c.log_level;
  }
}

TEST(SetupHook, MinimisesOnlyWithTheSwitchAndPassesItsFailureOn) {
  Settings settings;
  Args plain;
  Args minimized;
  minimized.minimized = true;
  int calls = 0;
  // Counts its calls, so the test can tell a skipped minimise from one that succeeded.
  auto ok = [&]() -> Status {
    ++calls;
    return ok_status();
  };
  EXPECT_TRUE(app::setup_hook(settings, plain, ok));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(app::setup_hook(settings, minimized, ok));
  EXPECT_EQ(calls, 1);
  auto failing = []() -> Status { return AppError::shell("cannot minimise"); };
  auto result = app::setup_hook(settings, minimized, failing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().detail, "cannot minimise");
}

TEST(ShellConfig, WindowAndSecurityPolicy) {
  auto config = app::build_shell_config_on_thread();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->window.title, "Velmora Korrivane");
  EXPECT_EQ(config->window.width, 1200);
  EXPECT_EQ(config->window.height, 800);
  EXPECT_EQ(config->window.min_width, 900);
  EXPECT_EQ(config->window.min_height, 600);
  EXPECT_EQ(config->window.background, "#0e0826");
  // Only the start of the policy is fixed; more sources or directives may follow "ipc:".
  EXPECT_EQ(
      config->content_security_policy.rfind(
          "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
          "font-src 'self' data:; connect-src 'self' ipc:",
          0),
      0u);
}

TEST(Dispatcher, ImmediateOnTheCallerTaskOnAWorkerOneReplyEach) {
  TempDir dir;
  // Set before the state is built, so that folders derived from these variables land in the
  // temporary directory and not in the user's home.
  setenv("HOME", dir.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  write_file(dir / "settings.ini", "api-url=http://127.0.0.1:1\n");
  auto state = app::build_app_state(Args{}, dir / "settings.ini");
  ASSERT_TRUE(state);
  test::RecordingApp handle;
  app::TaskPool pool;
  app::Dispatcher dispatcher(**state, handle, pool);
  const auto caller = std::this_thread::get_id();

  int replies = 0;
  std::thread::id replied_on;
  app::Reply reply;
  EXPECT_TRUE(dispatcher.invoke("app_info", json::object(), [&](app::Reply r) {
    ++replies;
    replied_on = std::this_thread::get_id();
    reply = std::move(r);
  }));
  EXPECT_EQ(replies, 1) << "an immediate command replies before invoke returns";
  EXPECT_EQ(replied_on, caller);
  EXPECT_EQ(reply.kind, app::Reply::Kind::Ok);
  EXPECT_EQ(json::parse(reply.json)["log_dir"], nullptr) << "no log folder known: null";

  // restart_app: no reply once the restart was asked for.
  replies = 0;
  // reply still holds the Ok from app_info, so the kind None below proves that the callback ran
  // and was told there is nothing to send.
  EXPECT_TRUE(dispatcher.invoke("restart_app", json::object(), [&](app::Reply r) {
    ++replies;
    reply = std::move(r);
  }));
  EXPECT_EQ(handle.restarts.load(), 1);
  EXPECT_EQ(reply.kind, app::Reply::Kind::None);

  // A task command: the reply comes later from a worker, also for an argument error.
  std::atomic<int> task_replies{0};
  // Starts as true, so the check below passes only if the callback really ran on another thread.
  std::atomic<bool> on_caller{true};
  std::string task_json;
  EXPECT_TRUE(dispatcher.invoke("livery_thumbnail", json::object(), [&](app::Reply r) {
    on_caller = std::this_thread::get_id() == caller;
    task_json = r.json;
    // Raised last: once the test sees the count, the plain string task_json is written and can be
    // read without a lock.
    ++task_replies;
  }));
  ASSERT_TRUE(eventually([&] { return task_replies.load() == 1; }));
  EXPECT_FALSE(on_caller.load());
  EXPECT_EQ(json::parse(task_json),
            "invalid args `folder` for command `livery_thumbnail`: command livery_thumbnail "
            "missing required key folder");

  // Arguments that are not an object read as an object without keys.
  app::Reply arg_reply;
  EXPECT_TRUE(
      dispatcher.invoke("start_sync", json::array({true}), [&](app::Reply r) { arg_reply = r; }));
  EXPECT_EQ(arg_reply.kind, app::Reply::Kind::Err);

  replies = 0;
  // An unknown command returns false yet still replies once, so a caller must not send an error of
  // its own on false.
  EXPECT_FALSE(dispatcher.invoke("nothing", json::object(), [&](app::Reply r) {
    ++replies;
    reply = std::move(r);
  }));
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(reply.json, "\"Command nothing not found\"");
}

TEST(Dispatcher, DeeplyNestedArgumentsAreAnArgumentErrorAndTheProcessLives) {
  TempDir dir;
  setenv("HOME", dir.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  write_file(dir / "settings.ini", "api-url=http://127.0.0.1:1\n");
  auto state = app::build_app_state(Args{}, dir / "settings.ini");
  ASSERT_TRUE(state);
  test::RecordingApp handle;
  app::TaskPool pool;
  app::Dispatcher dispatcher(**state, handle, pool);

  // As the page's call arrives: one JSON text, parsed whole.
  auto call = [](const std::string& key, std::size_t depth) {
    // Depth 2 gives {"key":[[]],"name":"x","force":false}.
    return json::parse("{\"" + key + "\":" + std::string(depth, '[') + std::string(depth, ']') +
                       ",\"name\":\"x\",\"force\":false}");
  };
  struct Case {
    const char* command;
    const char* key;
    std::size_t depth;
    bool refused;
  };
  // The last two rows pin the limit: kMaxArgDepth levels pass the depth check and one more is
  // refused. 100,000 levels are enough to threaten the stack of code that recurses once per level.
  const Case cases[] = {
      {"install_car_file", "liveryId", 100'000, true},  // a task command
      {"save_settings", "settings", 100'000, true},     // an immediate one
      {"install_car_file", "liveryId", app::kMaxArgDepth + 1, true},
      {"install_car_file", "liveryId", app::kMaxArgDepth, false},
  };
  for (const Case& c : cases) {
    std::atomic<bool> done{false};
    std::string text;
    EXPECT_TRUE(dispatcher.invoke(c.command, call(c.key, c.depth), [&](app::Reply r) {
      EXPECT_EQ(r.kind, app::Reply::Kind::Err);
      text = json::parse(r.json).get<std::string>();
      done = true;
    }));
    ASSERT_TRUE(eventually([&] { return done.load(); })) << c.command << " " << c.depth;
    const std::string deep = std::string("invalid args `") + c.key + "` for command `" + c.command +
                             "`: recursion limit exceeded";
    // A depth within the limit still ends in an error, but an ordinary type error, which shows
    // that the value got past the depth check.
    if (c.refused)
      EXPECT_EQ(text, deep) << c.depth;
    else
      EXPECT_EQ(text, std::string("invalid args `") + c.key + "` for command `" + c.command +
                          "`: invalid type: sequence, expected i64")
          << c.depth;
  }

  // Still answering.
  app::Reply info;
  EXPECT_TRUE(dispatcher.invoke("app_info", json::object(), [&](app::Reply r) { info = r; }));
  EXPECT_EQ(info.kind, app::Reply::Kind::Ok);
}

}  // namespace
}  // namespace vk::test
