#include "platform/process.h"

#include "base/text.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vk::platform {

namespace {

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

constexpr long kMaxPid = 4194304;  // PID_MAX_LIMIT on 64-bit Linux

// At most the first `limit` bytes of a file of /proc (whose size the system reports as 0),
// opened close-on-exec; nothing when it cannot be opened.
std::optional<std::string> read_proc_file(const std::filesystem::path& file, std::size_t limit) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  while (text.size() < limit) {
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The fields of /proc/<pid>/stat after the command name (which may hold
// blanks and parentheses itself): the state is [0], the start time [19].
std::optional<std::vector<std::string>> stat_fields(const std::filesystem::path& proc_root,
                                                    long pid) {
  const auto read = read_proc_file(proc_root / std::to_string(pid) / "stat", 4096);
  if (!read) return std::nullopt;
  const std::string& stat = *read;
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::size_t i = close + 1;
  while (i < stat.size()) {
    while (i < stat.size() && (stat[i] == ' ' || stat[i] == '\n')) ++i;
    const std::size_t j = stat.find_first_of(" \n", i);
    const std::size_t end = j == std::string::npos ? stat.size() : j;
    if (end > i) fields.push_back(stat.substr(i, end - i));
    i = end;
  }
  if (fields.size() < 20) return std::nullopt;
  return fields;
}

std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

bool process_running(std::string_view exe_name, const std::filesystem::path& proc_root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(proc_root, ec);
  if (ec) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string pid = it->path().filename().string();
    if (!all_digits(pid)) continue;
    const auto read = read_proc_file(it->path() / "cmdline", 1 << 20);
    if (!read) continue;
    const std::string& cmdline = *read;
    const std::string_view argv0(cmdline.data(), cmdline.find('\0') == std::string::npos
                                                     ? cmdline.size()
                                                     : cmdline.find('\0'));
    const size_t cut = argv0.find_last_of("/\\");
    const std::string_view base = cut == std::string_view::npos ? argv0 : argv0.substr(cut + 1);
    if (text::ascii_iequals(base, exe_name)) return true;
  }
  return false;
}

long own_pid() {
  return static_cast<long>(::getpid());
}

bool process_alive(long pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A killed process that its parent has not reaped yet is gone for us.
  const std::string stat =
      read_proc_file("/proc/" + std::to_string(pid) + "/stat", 4096).value_or(std::string());
  const std::size_t close = stat.rfind(')');
  if (close != std::string::npos && close + 2 < stat.size() &&
      (stat[close + 2] == 'Z' || stat[close + 2] == 'X'))
    return false;
  return true;
}

const ProcessTag& own_tag() {
  // Read again in a child made by fork, which is another process with the
  // memory of its parent.
  static std::mutex mu;
  static ProcessTag tag;
  const long pid = own_pid();
  std::lock_guard lock(mu);
  if (tag.pid != pid) {
    ProcessTag t;
    t.pid = pid;
    if (auto fields = stat_fields("/proc", t.pid))
      if (auto start = parse_u64((*fields)[19])) t.start = *start;
    tag = t;
  }
  return tag;
}

std::string tag_text(const ProcessTag& tag) {
  return std::to_string(tag.pid) + "-" + std::to_string(tag.start);
}

std::optional<ProcessTag> parse_tag(std::string_view text, std::size_t* used) {
  auto digits = [&](std::size_t from) {
    std::size_t to = from;
    while (to < text.size() && text[to] >= '0' && text[to] <= '9') ++to;
    return to;
  };
  const std::size_t pid_end = digits(0);
  if (pid_end == 0 || pid_end > 7 || text[0] == '0' || pid_end >= text.size() ||
      text[pid_end] != '-')
    return std::nullopt;
  const std::size_t start_end = digits(pid_end + 1);
  const auto pid = parse_u64(text.substr(0, pid_end));
  const auto start = parse_u64(text.substr(pid_end + 1, start_end - pid_end - 1));
  if (!pid || !start || *pid > static_cast<std::uint64_t>(kMaxPid)) return std::nullopt;
  if (used) *used = start_end;
  return ProcessTag{static_cast<long>(*pid), *start};
}

bool tag_alive(const ProcessTag& tag, const std::filesystem::path& proc_root) {
  if (tag.pid <= 0 || tag.pid > kMaxPid) return false;
  const auto fields = stat_fields(proc_root, tag.pid);
  if (!fields) return false;
  if ((*fields)[0] == "Z" || (*fields)[0] == "X") return false;
  const auto start = parse_u64((*fields)[19]);
  return start && *start == tag.start;
}

}  // namespace vk::platform
