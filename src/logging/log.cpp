/*
 * Filters log records by level and target and sends them to standard output, one size-limited file
 * and added sinks. The level is an atomic, so a rejected record costs no lock; all else lives in
 * one Sinks object behind one mutex. A record passes enabled(), is formatted once for both
 * outputs, and goes to the sinks unformatted. configure() closes the old file and opens the new
 * one, and write() starts the file anew when the next line would not fit.
 */
#include "logging/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/dirs.h"
#include "platform/fs.h"

namespace vk::log {
namespace {

// Trace until start-up sets the level from the settings; no line goes anywhere before
// configure() names the targets, except to the sinks of tests.
std::atomic<int> g_level{static_cast<int>(Level::Trace)};

struct Sinks {
  std::mutex mu;
  Config config{false, {}, 5'000'000};
  std::FILE* file = nullptr;
  std::uintmax_t file_size = 0;
  std::map<int, Sink> extra;
  int next = 1;
};

// A local static is built on first use, and only once even with several threads, so logging also
// works while other globals are still being set up.
Sinks& sinks() {
  static Sinks s;
  return s;
}

// Like the other functions ending in _locked, expects the caller to hold `mu`. Calling it with no
// file open does no harm.
void close_file_locked(Sinks& s) {
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
  s.file_size = 0;
}

// Opens the file for appending; a file already past the limit is deleted first.
void open_file_locked(Sinks& s) {
  close_file_locked(s);
  if (s.config.file.empty()) return;
  std::error_code ec;
  if (s.config.file.has_parent_path())
    std::filesystem::create_directories(s.config.file.parent_path(), ec);
  auto size = std::filesystem::file_size(s.config.file, ec);
  if (!ec && size > s.config.file_limit) {
    std::filesystem::remove(s.config.file, ec);
    size = 0;
  }
  auto file = platform::open_for_append(s.config.file, false);
  s.file = file ? *file : nullptr;
  // For a file that does not exist yet file_size sets `ec` and returns the largest value of its
  // type, so the count starts at 0 instead.
  s.file_size = s.file && !ec ? size : 0;
}

// Deletes the full file and starts a new one.
void start_anew_locked(Sinks& s) {
  close_file_locked(s);
  std::error_code ec;
  std::filesystem::remove(s.config.file, ec);
  auto file = platform::open_for_append(s.config.file, true);
  s.file = file ? *file : nullptr;
}

}  // namespace

void set_max_level(Level level) {
  g_level.store(static_cast<int>(level));
}
Level max_level() {
  return static_cast<Level>(g_level.load());
}

Level target_ceiling(std::string_view target) {
  for (std::string_view lib : kLibraryTargets) {
    // Matches the library itself or a target below it: "curl" and "curl::connect" do, "curlx" does
    // not.
    if (target == lib || (target.size() > lib.size() + 2 && target.substr(0, lib.size()) == lib &&
                          target.substr(lib.size(), 2) == "::"))
      return Level::Warn;
  }
  return Level::Trace;
}

// A higher number means more detail, and both limits must hold. With the global level at Debug
// (4), an Info (3) record of "gtk" is dropped, because its ceiling is Warn (2).
bool enabled(Level level, std::string_view target) {
  if (level == Level::Off) return false;
  if (static_cast<int>(level) > g_level.load()) return false;
  return static_cast<int>(level) <= static_cast<int>(target_ceiling(target));
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

std::string format_line(std::int64_t unix_ms, Level level, std::string_view target,
                        std::string_view message) {
  std::int64_t secs = unix_ms / 1000;
  if (unix_ms % 1000 < 0) --secs;  // round towards the past before 1970
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level_name(level),
                     target, message);
}

void configure(const Config& config) {
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  s.config = config;
  open_file_locked(s);
}

Config default_config() {
  Config c;
  c.to_stdout = true;
  if (auto dir = platform::app_log_dir()) c.file = *dir / std::string(kLogFileName);
  return c;
}

int add_sink(Sink sink) {
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  // Handles count up and are not given out again, so removing an old one twice cannot hit a newer
  // sink.
  int h = s.next++;
  s.extra.emplace(h, std::move(sink));
  return h;
}

void remove_sink(int handle) {
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  s.extra.erase(handle);
}

void write(Level level, std::string_view target, std::string_view message) {
  // Repeats the test of the templates, which make it to save the formatting, for callers that come
  // here directly.
  if (!enabled(level, target)) return;
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  if (s.config.to_stdout || s.file) {
    std::string line = format_line(platform::unix_now_ms(), level, target, message);
    line.push_back('\n');
    if (s.config.to_stdout) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    if (s.file) {
      // With a limit of 5000000 and 4999950 bytes written, a line of 80 bytes starts a new file.
      // The test for > 0 lets a line longer than the limit into an empty file, where starting anew
      // would gain nothing.
      if (s.file_size > 0 && s.file_size + line.size() > s.config.file_limit) start_anew_locked(s);
      if (s.file) {
        std::fwrite(line.data(), 1, line.size(), s.file);
        std::fflush(s.file);
        s.file_size += line.size();
      }
    }
  }
  // Runs with the mutex held, so a sink must not log, add or remove sinks, or it would wait for
  // itself. Sinks are served even with no other output configured.
  for (auto& [h, sink] : s.extra) sink(level, target, message);
}

}  // namespace vk::log
