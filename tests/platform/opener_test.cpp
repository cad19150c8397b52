// Running the system's opener: its exit code decides whether the page hears of a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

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

}  // namespace
}  // namespace vk
