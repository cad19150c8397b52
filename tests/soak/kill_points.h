// Kills placed inside an operation. The child marks the moment its operation
// starts ('S') and the moment it has finished ('D') on a pipe; the parent waits
// for the start, sleeps a random part of the operation's usual duration
// (measured by an uninterrupted run), kills, and counts the kill as landed
// inside when the child had started and not yet finished.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vk::soak {

inline constexpr const char* kMarkFdEnv = "VK_SOAK_MARK_FD";

using Clock = std::chrono::steady_clock;

// Child side: writes a mark when started by a soak loop.
inline void mark(char c) {
  const char* fd = std::getenv(kMarkFdEnv);
  if (fd == nullptr) return;
  ssize_t n = ::write(std::atoi(fd), &c, 1);
  (void)n;
}

struct Child {
  pid_t pid = -1;
  int fd = -1;  // the read end of the marks
};

// Starts this test program again with `--gtest_filter=<child_test>` and `env`
// added, the marks' pipe open in it.
inline Child spawn_marked(const std::string& child_test,
                          const std::vector<std::pair<std::string, std::string>>& env) {
  int p[2];
  if (::pipe(p) != 0) return {};
  std::vector<std::string> env_text{std::string(kMarkFdEnv) + "=" + std::to_string(p[1])};
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + child_test;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  // The child's test report would drown the loop's: its output goes nowhere,
  // its failures show in what it leaves behind.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  Child c;
  if (posix_spawn(&c.pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(p[1]);
  c.fd = p[0];
  return c;
}

// The next mark, or 0 when the child ended (or `timeout` passed) first.
inline char next_mark(int fd, std::chrono::milliseconds timeout) {
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return 0;
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : 0;
}

struct KillOutcome {
  bool started = false;  // the operation had begun when the kill came
  bool inside = false;   // and had not finished
};

// Reaps the child: whether it had started and was killed before its done mark.
inline KillOutcome reaped(Child c, bool started) {
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  const char after = next_mark(c.fd, std::chrono::milliseconds(0));
  ::close(c.fd);
  return {started, started && after != 'D' && WIFSIGNALED(status)};
}

// Waits for the start mark, then kills after `delay` (a negative delay: never,
// the child runs to its end). Reaps the child.
inline KillOutcome kill_after_start(Child c, std::chrono::microseconds delay) {
  const bool started = next_mark(c.fd, std::chrono::seconds(120)) == 'S';
  if (started && delay.count() >= 0) {
    std::this_thread::sleep_for(delay);
    ::kill(c.pid, SIGKILL);
  }
  return reaped(c, started);
}

// Waits for the start mark, then kills as soon as `reached()` holds (polled
// every 50 µs, for at most `limit`): a kill point chosen from the operation's
// own progress, such as a file it writes at a certain step.
template <typename Probe>
KillOutcome kill_at_progress(Child c, Probe reached, std::chrono::microseconds limit) {
  const bool started = next_mark(c.fd, std::chrono::seconds(120)) == 'S';
  if (started) {
    const auto until = Clock::now() + limit;
    while (!reached() && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    ::kill(c.pid, SIGKILL);
  }
  return reaped(c, started);
}

// The duration of one uninterrupted operation: start mark to end mark.
inline std::chrono::microseconds timed_run(Child c) {
  std::chrono::microseconds took{0};
  if (next_mark(c.fd, std::chrono::seconds(120)) == 'S') {
    const auto t0 = Clock::now();
    if (next_mark(c.fd, std::chrono::seconds(120)) == 'D')
      took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
  }
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  ::close(c.fd);
  return took;
}

inline std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

}  // namespace vk::soak
