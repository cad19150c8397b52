// The fake livery service in a process of its own, so that its memory and
// threads do not count in a benchmark's figures. It serves the files under
// `data` on loopback and ends (SIGTERM, then waited for) with the object.
// The including target defines VK_FAKE_SERVICE_EXE.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

extern char** environ;

namespace bench {

class ServiceProcess {
 public:
  explicit ServiceProcess(const std::filesystem::path& data) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string exe = VK_FAKE_SERVICE_EXE;
    std::string folder = data.string();
    char flag[] = "--data";
    char* args[] = {exe.data(), flag, folder.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, args, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Its first line is the address it serves.
    char c = 0;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') url_ += c;
    ::close(out[0]);
    if (url_.empty()) std::fprintf(stderr, "cannot start %s\n", exe.c_str());
  }
  ~ServiceProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // The service's base address; empty when it did not start.
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = 0;
  std::string url_;
};

}  // namespace bench
