// The program's log: standard output and the size-limited log file, one line
// per record: [YYYY-MM-DD][HH:MM:SS][LEVEL][target] message (UTC).
// Each module logs under its own target, e.g. "velmora_korrivane_lib::sync".
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vk::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The process-wide maximum level; records above it are dropped.
void set_max_level(Level level);
Level max_level();
// Whether a record passes the global level and its target's ceiling.
bool enabled(Level level, std::string_view target);

// The log targets of the libraries under us (HTTP stack, HTTP client, TLS, windowing, web
// view, web-view runtime). Records of these targets, or of a target below one of them
// ("curl::connect"), never pass below warn, whatever the global level.
inline constexpr std::string_view kLibraryTargets[] = {
    "curl", "curl::connection", "http_client", "openssl", "gtk", "webkit", "webkit::web_process",
};
// The ceiling of a target: Warn for the library targets, else Trace.
Level target_ceiling(std::string_view target);

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);
// One formatted line (without the line end) at the given Unix time in milliseconds.
std::string format_line(std::int64_t unix_ms, Level level, std::string_view target,
                        std::string_view message);

// Where records go. `file` empty means no file target. The file is limited to `file_limit`
// bytes with one file kept: when it would grow past the limit (tested when it is opened and
// before every line) it is deleted and written anew.
struct Config {
  bool to_stdout = true;
  std::filesystem::path file;
  std::uintmax_t file_limit = 5'000'000;
};
void configure(const Config& config);
// The program's configuration: standard output and velmora-korrivane.log in the application
// log folder (no file when that folder is unknown).
Config default_config();
inline constexpr std::string_view kLogFileName = "velmora-korrivane.log";

// A sink of our own (tests capture lines with it); gives a handle to remove it.
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;
int add_sink(Sink sink);
void remove_sink(int handle);

void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error, target))
    write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn, target))
    write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info, target))
    write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug, target))
    write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Trace, target))
    write(Level::Trace, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace vk::log
