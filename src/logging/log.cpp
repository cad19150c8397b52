#include "logging/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/fs.h"

namespace vk::log {
namespace {

// Trace until the program's start-up sets the level from the settings; tests
// see every line through their sinks.
std::atomic<int> g_level{static_cast<int>(Level::Trace)};

struct Sinks {
  std::mutex mu;
  Config config{false, {}, 5'000'000};
  std::FILE* file = nullptr;
  std::map<int, Sink> extra;
  int next = 1;
};

Sinks& sinks() {
  static Sinks s;
  return s;
}

void open_file_locked(Sinks& s) {
  if (s.file) {
    std::fclose(s.file);
    s.file = nullptr;
  }
  if (s.config.file.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(s.config.file.parent_path(), ec);
  auto size = std::filesystem::file_size(s.config.file, ec);
  if (!ec && size > s.config.file_limit) std::filesystem::remove(s.config.file, ec);
  s.file = std::fopen(s.config.file.c_str(), "ae");
}

}  // namespace

void set_max_level(Level level) {
  g_level.store(static_cast<int>(level));
}
Level max_level() {
  return static_cast<Level>(g_level.load());
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > g_level.load()) return false;
  (void)target;
  return level != Level::Off;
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
  std::time_t t = static_cast<std::time_t>(unix_ms / 1000);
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

int add_sink(Sink sink) {
  auto& s = sinks();
  std::lock_guard lock(s.mu);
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
      long pos = std::ftell(s.file);
      if (pos >= 0 && static_cast<std::uintmax_t>(pos) + line.size() > s.config.file_limit) {
        open_file_locked(s);  // deletes the full file and starts anew
        if (s.file) {
          std::fclose(s.file);
          std::error_code ec;
          std::filesystem::remove(s.config.file, ec);
          s.file = std::fopen(s.config.file.c_str(), "ae");
        }
      }
      if (s.file) {
        std::fwrite(line.data(), 1, line.size(), s.file);
        std::fflush(s.file);
      }
    }
  }
  for (auto& [h, sink] : s.extra) sink(level, target, message);
}

}  // namespace vk::log
