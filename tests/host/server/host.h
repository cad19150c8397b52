// The test host: the real back end behind loopback HTTP instead of the window.
// It serves the embedded front end with a bridge script of its own, so any
// browser pointed at its address runs the application; tests call commands
// and read events over HTTP.
//
//   POST /invoke/<command>   JSON arguments -> {"ok": reply} or {"err": error}
//   GET  /events             server-sent events, data {"event": name, "payload": value}
//   POST /_emit/<event>      JSON payload: sent as the back end would send it
//   GET  /_recorded          what the opener, the dialogs, restart and exit were asked
//   POST /_dialog_answer     JSON value (a path or null): the answer of the next dialog
//   POST /_opener            JSON value (a program's path or null): after recording, the
//                            opener runs that program as the window runs xdg-open (null:
//                            every opening succeeds)
//   POST /_page/open_url, /_page/dialog   the page bridge's opener and dialogs
//
// The variables VK_TEST_UPDATE_ROOT (the update host's root address) and VK_TEST_CA_FILE (a
// PEM bundle trusted besides the system's) point the self-update at a fake update host.
//
// Every request needs the token: header X-Token, or the cookie set by the first page load
// with ?token=...; POST requests need the header. Host must name the host's own address and a
// present Origin must be its own origin.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/args.h"
#include "i18n/error.h"
#include "platform/app_handle.h"

namespace vk::testhost {

struct HostOptions {
  // Empty: the program's own choice (settings.ini in the working folder, else the user's).
  std::filesystem::path settings_path;
  Args args;
  int port = 0;  // 0: a free port
  // The shell's exit ends the host (wait() returns) with that code, as it ends the program;
  // otherwise it is only recorded.
  bool exit_ends_host = false;
};

// What the shell would have done, recorded in call order.
struct Recorded {
  std::vector<std::string> opened_paths;
  std::vector<std::string> opened_urls;
  int restarts = 0;
  std::vector<int> exits;
  std::vector<nlohmann::json> dialogs;  // {"mode": ..., "options": ...}
};
nlohmann::json recorded_to_json(const Recorded& r);

class TestHost {
 public:
  static Result<std::unique_ptr<TestHost>> start(HostOptions options);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  int port() const;
  const std::string& token() const;
  // "http://127.0.0.1:PORT/?token=..."
  std::string url() const;

  AppState& state();
  AppHandle& handle();
  Recorded recorded() const;

  // Blocks until stop() is called (from another thread or a signal handler's thread).
  void wait();
  void stop();
  // The code the shell's exit asked for, when it ended the host.
  std::optional<int> exit_code() const;

  struct Impl;

 private:
  explicit TestHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vk::testhost
