#include "platform/process.h"

#include "base/text.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace vk::platform {

namespace {

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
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
    std::ifstream in(it->path() / "cmdline", std::ios::binary);
    if (!in) continue;
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close != std::string::npos && close + 2 < stat.size() &&
      (stat[close + 2] == 'Z' || stat[close + 2] == 'X'))
    return false;
  return true;
}

}  // namespace vk::platform
