// Running the system's opener: its exit code decides whether the page hears of a failure.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "i18n/error.h"
#include "platform/program.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An opener script that ends with `code` (and records its argument).
fs::path opener_script(const test::TempDir& dir, int code) {
  const fs::path path = dir / ("opener-" + std::to_string(code));
  test::write_file(path, "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.arg\"\necho complaint >&2\nexit " +
                             std::to_string(code) + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(Opener, TheExitCodeDecidesAndNamesTheReason) {
  test::TempDir dir;
  struct Case {
    int code;
    const char* text;  // empty: success
  } cases[] = {
      {0, ""},
      {3, " ended with exit code 3: a required tool could not be found"},
      {4, " ended with exit code 4: the action failed"},
      {9, " ended with exit code 9"},
  };
  for (const auto& c : cases) {
    const fs::path script = opener_script(dir, c.code);
    Status opened = platform::run_opener(script.string(), "https://example.org/a b");
    EXPECT_EQ(test::read_file(script.string() + ".arg"), "https://example.org/a b") << c.code;
    if (*c.text == '\0') {
      EXPECT_TRUE(opened) << c.code;
      continue;
    }
    ASSERT_FALSE(opened) << c.code;
    EXPECT_EQ(error_text(opened.error()), script.string() + c.text);
  }
}

TEST(Opener, AMissingOpenerIsAnErrorAndALongOneCountsAsOpened) {
  EXPECT_FALSE(platform::run_opener("/nonexistent/xdg-open", "https://example.org/"));
  const auto start = std::chrono::steady_clock::now();
  auto end = platform::run_for_a_while("sleep", {"5"}, 200ms);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->ended);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  auto quick = platform::run_for_a_while("sh", {"-c", "kill -9 $$"}, 5s);
  ASSERT_TRUE(quick);
  EXPECT_TRUE(quick->ended);
  EXPECT_EQ(quick->exit_code, 128 + 9);
}

// The descriptors a process holds, by number.
std::vector<std::string> open_descriptors(long pid) {
  std::vector<std::string> fds;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    fds.push_back(e.path().filename().string());
  std::sort(fds.begin(), fds.end());
  return fds;
}

// A program we start sees the standard streams and nothing else of ours, even a descriptor
// that was opened without close-on-exec (as a library may do); and it is collected when it
// ends.
TEST(StartedPrograms, HoldOnlyTheStandardStreamsAndAreCollected) {
  test::TempDir dir;
  const fs::path script = dir / "lingers";
  test::write_file(script, "#!/bin/sh\necho $$ > \"$1\"\nexec sleep 30\n");
  fs::permissions(script, fs::perms::owner_all);
  const int leaked = ::open(script.c_str(), O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 3);

  struct Case {
    const char* how;
    std::function<bool(const fs::path&)> start;
  } cases[] = {
      {"run_for_a_while",
       [&](const fs::path& pid_file) {
         auto end = platform::run_for_a_while(script.string(), {pid_file.string()}, 0ms);
         return end && !end->ended;
       }},
      {"spawn_detached",
       [&](const fs::path& pid_file) {
         return static_cast<bool>(platform::spawn_detached(script, {pid_file.string()}));
       }},
  };
  for (const auto& c : cases) {
    const fs::path pid_file = dir / (std::string(c.how) + ".pid");
    ASSERT_TRUE(c.start(pid_file)) << c.how;
    long pid = 0;
    std::error_code ec;
    bool running = false;  // the script has become `sleep`, with its own descriptors
    for (int i = 0; i < 1500 && !running; ++i) {
      const std::string text = fs::exists(pid_file) ? test::read_file(pid_file) : "";
      fs::path exe =
          pid > 0 ? fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) : fs::path();
      if (pid == 0 && text.find('\n') != std::string::npos) pid = std::stol(text);
      running = pid > 0 && !ec && exe.filename() == "sleep";
      if (!running) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(running) << c.how << ": the program did not start within 30 s";
    // Just after its exec the program's loader still has its libraries open; a
    // descriptor it inherited would stay for good.
    const std::vector<std::string> standard{"0", "1", "2"};
    for (int i = 0; i < 250 && open_descriptors(pid) != standard; ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(open_descriptors(pid), standard) << c.how;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    bool collected = false;
    for (int i = 0; i < 500 && !collected; ++i) {
      collected = !fs::exists("/proc/" + std::to_string(pid));
      if (!collected) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(collected) << c.how << ": the ended program " << pid << " was not collected";
  }
  ::close(leaked);
}

}  // namespace
}  // namespace vk
