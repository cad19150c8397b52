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
// opened close-on-exec; nothing when it cannot be opened or read, with the errno in `err`.
std::optional<std::string> read_proc_file(const std::filesystem::path& file, std::size_t limit,
                                          int* err = nullptr) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (err) *err = errno;
    return std::nullopt;
  }
  std::string text;
  char chunk[4096];
  while (text.size() < limit) {
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (err) *err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The fields of a process's stat file after the command name (which may hold
// blanks and parentheses itself): the state is [0], the start time [19].
// Nothing when the file cannot be read (the errno in `err`) or is cut short.
std::optional<std::vector<std::string>> stat_fields(const std::filesystem::path& stat_file,
                                                    int* err = nullptr) {
  const auto read = read_proc_file(stat_file, 4096, err);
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

// What a link of /proc says, or nothing.
std::optional<std::string> proc_link(const char* link) {
  char buf[256];
  const ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// Whether /proc shows the ids of this process's own PID namespace: there
// "/proc/self" is this process's id, and the ids its status lists (one for
// each namespace from that of /proc down to ours) are this one alone. A new
// namespace without a /proc of its own sees that of the namespace it came
// from, where this process has another id.
bool proc_is_own(long pid) {
  const std::string id = std::to_string(pid);
  if (proc_link("/proc/self") != id) return false;
  const auto status = read_proc_file("/proc/self/status", 1 << 16);
  if (!status) return false;
  const std::size_t at = status->find("\nNSpid:");
  if (at == std::string::npos) return true;  // a kernel that lists no ids: "self" tells
  const std::size_t from = at + 7;
  const std::size_t to = std::min(status->find('\n', from), status->size());
  const auto ids = text::split_unicode_space(std::string_view(*status).substr(from, to - from));
  return ids.size() == 1 && ids[0] == id;
}

// This process's PID namespace from "/proc/self/ns/pid" ("pid:[<inode>]"),
// or the unknown one.
std::uint64_t own_pid_namespace() {
  const auto link = proc_link("/proc/self/ns/pid");
  if (!link || !link->starts_with("pid:[") || !link->ends_with("]")) return kUnknownPidNamespace;
  return parse_u64(std::string_view(*link).substr(5, link->size() - 6))
      .value_or(kUnknownPidNamespace);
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
    // "self" rather than the id: the id may name another process in a /proc
    // that is not ours.
    if (auto fields = stat_fields("/proc/self/stat"))
      if (auto start = parse_u64((*fields)[19])) t.start = *start;
    t.pid_ns = proc_is_own(pid) ? own_pid_namespace() : kUnknownPidNamespace;
    tag = t;
  }
  return tag;
}

std::string tag_text(const ProcessTag& tag) {
  std::string text = std::to_string(tag.pid);
  if (tag.pid_ns != kInitialPidNamespace) text += "." + std::to_string(tag.pid_ns);
  return text + "-" + std::to_string(tag.start);
}

std::optional<ProcessTag> parse_tag(std::string_view text, std::size_t* used) {
  auto digits = [&](std::size_t from) {
    std::size_t to = from;
    while (to < text.size() && text[to] >= '0' && text[to] <= '9') ++to;
    return to;
  };
  const std::size_t pid_end = digits(0);
  if (pid_end == 0 || pid_end > 7 || text[0] == '0') return std::nullopt;
  const auto pid = parse_u64(text.substr(0, pid_end));
  if (!pid || *pid > static_cast<std::uint64_t>(kMaxPid)) return std::nullopt;
  ProcessTag tag;
  tag.pid = static_cast<long>(*pid);
  std::size_t at = pid_end;
  if (at < text.size() && text[at] == '.') {
    const std::size_t ns_end = digits(at + 1);
    const std::string_view ns_text = text.substr(at + 1, ns_end - at - 1);
    const auto ns = parse_u64(ns_text);
    if (!ns || (ns_text.size() > 1 && ns_text[0] == '0') || *ns == kInitialPidNamespace)
      return std::nullopt;
    tag.pid_ns = *ns;
    at = ns_end;
  }
  if (at >= text.size() || text[at] != '-') return std::nullopt;
  const std::size_t start_end = digits(at + 1);
  const auto start = parse_u64(text.substr(at + 1, start_end - at - 1));
  if (!start) return std::nullopt;
  tag.start = *start;
  if (used) *used = start_end;
  return tag;
}

bool tag_gone(const ProcessTag& tag, const std::filesystem::path& proc_root) {
  const std::uint64_t ours = own_tag().pid_ns;
  if (ours == kUnknownPidNamespace || tag.pid_ns != ours) return false;
  if (tag.pid <= 0 || tag.pid > kMaxPid) return true;  // no process ever has that id
  int err = 0;
  const auto fields = stat_fields(proc_root / std::to_string(tag.pid) / "stat", &err);
  // No such process; anything else that keeps /proc from answering proves nothing.
  if (!fields) return err == ENOENT || err == ESRCH;
  if ((*fields)[0] == "Z" || (*fields)[0] == "X") return true;
  const auto start = parse_u64((*fields)[19]);
  return start && *start != tag.start;
}

}  // namespace vk::platform
