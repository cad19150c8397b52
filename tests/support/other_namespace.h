// A live process in a PID namespace of its own, as a copy of the program in a
// sandbox or container is: `unshare --pid --fork` starts the tag holder
// (tests/support/tag_holder), which tells its tag and waits until the object
// goes. The suites that use it define VK_TAG_HOLDER as the holder's path.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace vk::test {

class OtherNamespaceProcess {
 public:
  // With `own_proc`, the namespace gets a /proc of its own (--mount-proc);
  // without, the holder sees the /proc of ours. Why it could not be started
  // is in `why_not()`.
  explicit OtherNamespaceProcess(bool own_proc = true) {
    if (::geteuid() != 0) {
      why_ = "a PID namespace of its own needs root";
      return;
    }
    const std::string unshare = find_unshare();
    if (unshare.empty()) {
      why_ = "no unshare program";
      return;
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    std::vector<std::string> args{unshare, "--pid", "--kill-child"};
    if (own_proc) args.push_back("--mount-proc");
    args.push_back(VK_TAG_HOLDER);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid_, unshare.c_str(), &actions, nullptr, argv.data(), ::environ) != 0)
      pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    std::string line;
    char c = 0;
    while (pid_ > 0 && line.size() < 80 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    tag_ = platform::parse_tag(line);
    if (!tag_) why_ = "unshare could not start the holder in a namespace of its own";
  }
  ~OtherNamespaceProcess() {
    if (input_ >= 0) ::close(input_);  // the holder ends
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  OtherNamespaceProcess(const OtherNamespaceProcess&) = delete;
  OtherNamespaceProcess& operator=(const OtherNamespaceProcess&) = delete;

  // The tag it told, while it lives; none when it could not be started.
  const std::optional<platform::ProcessTag>& tag() const { return tag_; }
  const std::string& why_not() const { return why_; }

 private:
  static std::string find_unshare() {
    for (const char* p : {"/usr/bin/unshare", "/bin/unshare", "/usr/sbin/unshare"})
      if (::access(p, X_OK) == 0) return p;
    return {};
  }

  pid_t pid_ = 0;
  int input_ = -1;
  std::optional<platform::ProcessTag> tag_;
  std::string why_;
};

}  // namespace vk::test
