// Process tags for the suites: the tag of a process that has ended, of one
// that lives (a child that waits until it is ended), and of a stranger that
// got a live id later (the live id with another start time), names of our
// per-process form made with any of them, and the part files of a destination.
// Every tag here is of this process's own PID namespace, so that it is judged
// as the suites mean it on a machine whose tests run in a namespace of their
// own as well.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/own_names.h"
#include "platform/process.h"
#include "support/processes.h"

namespace vk::test {

// A tag of this process's PID namespace.
inline platform::ProcessTag tag_here(long pid, std::uint64_t start) {
  return platform::ProcessTag{pid, start, platform::own_tag().pid_ns};
}

// The tag of a process with this id, read from /proc (pid 0 when gone).
inline platform::ProcessTag tag_of(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 0; i < 19 && fields >> field; ++i) {
  }
  std::uint64_t start = 0;
  if (!(fields >> start)) return {};
  return tag_here(pid, start);
}

// The tag of a process that has ended: its id with this process's start time
// (no process with that id lives, or a later one started at another time).
inline platform::ProcessTag ended_tag() {
  return tag_here(ended_pid(), platform::own_tag().start);
}

// A child process that waits until the object goes; its tag is alive meanwhile.
class LiveChild {
 public:
  LiveChild() {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::pause();
    }
    // /proc shows the child at once; its start time is fixed from its birth.
    tag_ = tag_of(pid_);
  }
  ~LiveChild() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;
  const platform::ProcessTag& tag() const { return tag_; }

 private:
  pid_t pid_ = 0;
  platform::ProcessTag tag_;
};

// The id of a live process with a start time it does not have: a stranger
// that got the id after the process that made a name had ended.
inline platform::ProcessTag reused_tag(const platform::ProcessTag& live) {
  return platform::ProcessTag{live.pid, live.start + 1, live.pid_ns};
}

// "<stem>-<tag>-<tail>": a name of our per-process form.
inline std::string own_form(std::string_view stem, const platform::ProcessTag& tag,
                            std::string_view tail = "Ab3dE9") {
  return std::string(stem) + "-" + platform::tag_text(tag) + "-" + std::string(tail);
}

// Runs `work(i)` in `count` child processes at once (i = 0 .. count-1) and
// waits for them; true when every child ended normally with status 0 (a child
// ends with 1 when its work failed a check).
template <class Work>
bool in_child_processes(int count, Work work) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      work(i);
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    children.push_back(child);
  }
  bool ok = true;
  for (pid_t child : children) {
    int status = 0;
    ok = ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         ok;
  }
  return ok;
}

// The per-process part files of `dest` that stand beside it now, whoever made
// them.
inline std::vector<std::filesystem::path> own_parts_of(const std::filesystem::path& dest) {
  std::vector<std::filesystem::path> out;
  const std::string stem = platform::part_stem(dest).filename().string();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dest.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto own = platform::parse_own_name(name);
    if (own && own->stem == stem) out.push_back(it->path());
  }
  return out;
}

}  // namespace vk::test
