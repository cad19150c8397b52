// Crash points by count: the child runs an operation with the kill library
// (kill_shim.c) preloaded, which counts the file-changing calls below the
// test's folders from the child's arm() to its disarm() and kills the child
// just before the N-th. A first run with N = 0 only counts and lists them; the
// sweep then runs the operation once for each N from 1 to that count.
#pragma once

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kill_points.h"

namespace vk::soak {

// ---- the child's side

// Starts the count (no-op without the library).
inline void arm() {
  if (auto f = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "vk_kill_arm"))) f();
}
// Ends it and writes the total to the list.
inline void disarm() {
  if (auto f = reinterpret_cast<long (*)()>(::dlsym(RTLD_DEFAULT, "vk_kill_disarm"))) f();
}

// ---- the parent's side

enum class Ending { Killed, Finished, Failed, Hung };

struct CrashRun {
  Ending ending = Ending::Failed;
  long total = -1;                 // counted calls (the "total" line), when it got there
  std::vector<std::string> calls;  // "<n> <call> <path>" lines
};

inline const char* ending_text(Ending e) {
  switch (e) {
    case Ending::Killed:
      return "killed";
    case Ending::Finished:
      return "finished";
    case Ending::Failed:
      return "failed";
    case Ending::Hung:
      return "hung";
  }
  return "?";
}

// Runs `child_test` of this program with the library preloaded, counting below
// `roots` and killing at `kill_at` (0: never). `list` receives the calls.
inline CrashRun run_with_kill_point(const std::string& child_test,
                                    std::vector<std::pair<std::string, std::string>> env,
                                    const std::vector<std::filesystem::path>& roots, long kill_at,
                                    const std::filesystem::path& list) {
  std::error_code ec;
  std::filesystem::remove(list, ec);
  std::string root_text;
  for (const auto& r : roots) root_text += (root_text.empty() ? "" : ":") + r.string();
  env.emplace_back("LD_PRELOAD", VK_KILL_SHIM_PATH);
  env.emplace_back("VK_KILL_ROOTS", root_text);
  env.emplace_back("VK_KILL_AT", std::to_string(kill_at));
  env.emplace_back("VK_KILL_LOG", list.string());
  Child c = spawn_marked(child_test, env);
  CrashRun out;
  if (c.pid <= 0) return out;
  // The child marks 'D' once its operation is done; a stuck child is ended
  // after two minutes.
  pollfd pfd{c.fd, POLLIN, 0};
  const bool stuck = ::poll(&pfd, 1, 120000) == 0;
  char m = 0;
  if (!stuck && ::read(c.fd, &m, 1) != 1) m = 0;
  int status = 0;
  if (stuck) {
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, &status, 0);
    out.ending = Ending::Hung;
  } else {
    ::waitpid(c.pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      out.ending = Ending::Killed;
    else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && m == 'D')
      out.ending = Ending::Finished;
    else
      out.ending = Ending::Failed;
  }
  ::close(c.fd);
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("total ", 0) == 0)
      out.total = std::stol(line.substr(6));
    else
      out.calls.push_back(line);
  }
  return out;
}

}  // namespace vk::soak
