/*
 * Forks a child that runs the call and writes one report into a pipe, while the parent reads that
 * pipe until end of file or the deadline. The report is a line of three numbers followed by the
 * raw result text, and the parent must parse it in the order the child wrote it. A result counts
 * only after end of file, exit status 0 and a readable first line; otherwise `finished` stays
 * false.
 */
#include "support/child_measure.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vk::test {

namespace {

// The colon must follow the key directly, so a longer name with the same start does not match.
// `stol` skips the padding and stops at the unit: "VmHWM:   5120 kB" gives 5120. Without such a
// line the result is -1.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
      return std::stol(line.substr(n + 1));
  return -1;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += std::size_t(n);
  }
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

ChildMeasure measure_in_child(const std::function<std::string()>& call,
                              std::chrono::seconds limit) {
  ChildMeasure out;
  int fds[2];
  if (::pipe(fds) != 0) return out;
  // Output still buffered at the fork would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return out;
  }
  if (child == 0) {
    ::close(fds[0]);
    {
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts at what is resident now
    }
    const long before = status_kib("VmRSS");
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::string result = call();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    // Read before the report is built, so that its memory does not count towards the call's peak.
    const long peak = status_kib("VmHWM");
    std::ostringstream report;
    report << (peak - before) << " " << seconds << " " << cpu << "\n" << result;
    write_all(fds[1], report.str());
    ::close(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool eof = false;
  while (!eof) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the time left is worked out anew.
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0)
      eof = true;
    else
      text.append(buf, std::size_t(n));
  }
  ::close(fds[0]);
  // Without the kill, `waitpid` would block on a call that hangs.
  if (!eof) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!eof || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return out;
  std::istringstream in(text);
  if (!(in >> out.peak_growth_kib >> out.seconds >> out.cpu_seconds)) return out;
  // Skips the newline after the numbers; the rest is read up to a NUL, so a result may span
  // several lines or be empty.
  in.get();
  std::getline(in, out.result, '\0');
  out.finished = true;
  return out;
}

}  // namespace vk::test
