/*
 * Checks the form of log lines, the log file with its size limit, and the filtering by level and
 * target. The logger's state belongs to the whole process, so the tests run on a fixture that
 * resets it, and each test sets the file or level it needs first. Lines are then read back either
 * from the file or through a LogCapture, which sees only records that passed the filters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "logging/log.h"
#include "settings/store.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::write_file;

// Date, time, level and target in brackets, then the message. The dot does not match a line break,
// so a full match also proves that the record is a single line.
const std::regex kLine(
    R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\]\[[^\]]+\] .*)");

// Restores the process-wide log state after each test.
class Logging : public ::testing::Test {
 protected:
  void TearDown() override {
    // No standard output and an empty path, so later tests do not write into a temporary folder
    // that is already gone.
    log::configure(log::Config{false, {}, 5'000'000});
    log::set_max_level(log::Level::Trace);
  }
};

TEST_F(Logging, LineFormatInUtc) {
  // Another local time zone must not change the stamp.
  setenv("TZ", "Pacific/Auckland", 1);
  // The C library takes over the changed TZ only with this call.
  tzset();
  struct Case {
    std::int64_t ms;
    log::Level level;
    const char* line;
  };
  // Milliseconds are cut off downwards: 999 of them do not move the second on, and -1 falls into
  // the last second of 1969, where cutting towards zero would give 1970.
  const Case cases[] = {
      {0, log::Level::Error, "[1970-01-01][00:00:00][ERROR][t] m"},
      {1700000000999, log::Level::Warn, "[2023-11-14][22:13:20][WARN][t] m"},
      {951782400000, log::Level::Info, "[2000-02-29][00:00:00][INFO][t] m"},
      {1735689599000, log::Level::Debug, "[2024-12-31][23:59:59][DEBUG][t] m"},
      {-1, log::Level::Trace, "[1969-12-31][23:59:59][TRACE][t] m"},
  };
  for (const auto& c : cases) {
    std::string line = log::format_line(c.ms, c.level, "t", "m");
    EXPECT_EQ(line, c.line);
    EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  }
  unsetenv("TZ");
  tzset();
}

TEST_F(Logging, FileLinesCarryTodaysUtcDate) {
  TempDir dir;
  // The logs folder does not exist yet and has to be made along with the file.
  log::configure(log::Config{false, dir / "logs" / "velmora-korrivane.log", 5'000'000});
  std::time_t before = std::time(nullptr);
  log::warn("velmora_korrivane_lib::settings", "hello {}", 42);
  log::configure(log::Config{false, {}, 5'000'000});
  std::string text = read_file(dir / "logs" / "velmora-korrivane.log");
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  std::string line = text.substr(0, text.size() - 1);
  EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  std::tm tm{};
  gmtime_r(&before, &tm);
  char date[32];
  std::strftime(date, sizeof date, "[%Y-%m-%d]", &tm);
  EXPECT_EQ(line.substr(0, 12), date);
  // The date takes 12 characters and the time 10, so the level starts at 22. The time itself is
  // left out of the comparison.
  EXPECT_EQ(line.substr(22), "[WARN][velmora_korrivane_lib::settings] hello 42");
}

TEST_F(Logging, FilePastTheLimitStartsAnew) {
  TempDir dir;
  const fs::path file = dir / "velmora-korrivane.log";
  const std::uintmax_t limit = 300;
  // Each record below takes 69 bytes with its line break, so four fill 276 of the 300 and a fifth
  // no longer fits. Twenty records pass the limit several times.
  log::configure(log::Config{false, file, limit});
  for (int i = 0; i < 20; ++i) {
    log::info("velmora_korrivane_lib", "record number {:02}", i);
    // Checked after each record, so the size must be tested before writing and not afterwards.
    EXPECT_LE(fs::file_size(file), limit);
  }
  std::string text = read_file(file);
  // The newest record is there and whole; the oldest are gone.
  EXPECT_NE(text.find("record number 19\n"), std::string::npos);
  EXPECT_EQ(text.find("record number 00"), std::string::npos);
  // The file must begin with a stamp and not in the middle of a cut record.
  EXPECT_TRUE(std::regex_search(text.substr(0, 60), std::regex(R"(^\[\d{4}-)")));
}

TEST_F(Logging, FileAlreadyPastTheLimitIsDeletedWhenOpenedOthersAreAppended) {
  TempDir dir;
  const fs::path big = dir / "big.log";
  const fs::path small = dir / "small.log";
  write_file(big, std::string(1000, 'x') + "\n");
  write_file(small, "earlier line\n");
  // The 1001 bytes of big.log are past this limit, while the 13 of small.log are well within it.
  log::configure(log::Config{false, big, 500});
  log::error("t", "fresh");
  log::configure(log::Config{false, small, 500});
  log::error("t", "appended");
  log::configure(log::Config{false, {}, 500});
  EXPECT_EQ(read_file(big).find('x'), std::string::npos);
  EXPECT_NE(read_file(big).find("fresh"), std::string::npos);
  EXPECT_EQ(read_file(small).rfind("earlier line\n", 0), 0u);
  EXPECT_NE(read_file(small).find("appended"), std::string::npos);
}

TEST_F(Logging, UnwritableFileDoesNotStopTheOtherTargets) {
  TempDir dir;
  write_file(dir / "blocker", "file");
  // No file can be created below a plain file, so opening this one fails.
  log::configure(log::Config{false, dir / "blocker" / "x.log", 500});
  LogCapture capture;
  log::error("t", "still seen");
  EXPECT_TRUE(capture.contains("still seen"));
}

TEST_F(Logging, GlobalLevelFollowsTheLogLevelSetting) {
  struct Case {
    const char* setting;
    std::vector<log::Level> passing;
  };
  using L = log::Level;
  // Only the exact lower-case words count. Anything else, "off" and "Debug" included, falls back
  // to warn, so the setting cannot silence errors.
  const Case cases[] = {
      {"trace", {L::Error, L::Warn, L::Info, L::Debug, L::Trace}},
      {"debug", {L::Error, L::Warn, L::Info, L::Debug}},
      {"info", {L::Error, L::Warn, L::Info}},
      {"warn", {L::Error, L::Warn}},
      {"", {L::Error, L::Warn}},
      {"off", {L::Error, L::Warn}},
      {"Debug", {L::Error, L::Warn}},
      {"error", {L::Error}},
  };
  for (const auto& c : cases) {
    log::set_max_level(log_level_filter(c.setting));
    LogCapture capture;
    log::error("velmora_korrivane_lib", "e");
    log::warn("velmora_korrivane_lib", "w");
    log::info("velmora_korrivane_lib", "i");
    log::debug("velmora_korrivane_lib", "d");
    log::trace("velmora_korrivane_lib", "t");
    std::vector<L> seen;
    for (const auto& line : capture.lines()) seen.push_back(line.level);
    EXPECT_EQ(seen, c.passing) << "'" << c.setting << "'";
  }
}

TEST_F(Logging, LibraryTargetsNeverBelowWarn) {
  log::set_max_level(log::Level::Trace);
  struct Case {
    const char* target;
    bool info_passes;
  };
  // A library name covers itself and what follows it after "::", not each target that merely
  // starts with the same letters, which is why curly passes.
  const Case cases[] = {
      {"curl", false},
      {"curl::connection", false},
      {"http_client", false},
      {"openssl", false},
      {"gtk", false},
      {"webkit", false},
      {"webkit::web_process", false},
      {"webkit::web_process::ipc", false},
      {"curly", true},
      {"velmora_korrivane_lib::http", true},
      {"velmora_korrivane_lib", true},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    log::info(c.target, "info");
    log::warn(c.target, "warn");
    log::error(c.target, "error");
    EXPECT_EQ(capture.contains("info"), c.info_passes) << c.target;
    EXPECT_TRUE(capture.contains("warn")) << c.target;
    EXPECT_TRUE(capture.contains("error")) << c.target;
  }
  // The global level still applies to them.
  log::set_max_level(log::Level::Error);
  LogCapture capture;
  log::warn("curl", "warn");
  EXPECT_FALSE(capture.contains("warn"));
}

TEST_F(Logging, DefaultFileIsInTheApplicationLogFolder) {
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied because the pointer from getenv may no longer be valid after setenv.
  std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  log::Config c = log::default_config();
  EXPECT_TRUE(c.to_stdout);
  EXPECT_EQ(c.file_limit, 5'000'000u);
  EXPECT_EQ(c.file, fs::path("/srv/data/net.velmora-korrivane.client/logs/velmora-korrivane.log"));
  // A variable that was not set is removed again and not left behind as an empty one.
  if (old)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace vk
