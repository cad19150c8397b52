// The program's start: the window's fixed configuration, the assembly of the
// application state, the setup hook and `run`, which hands the main thread to
// the desktop shell. Nothing here touches GTK: the shell is passed in, so the
// test host and the tests build the same state without a window.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/args.h"
#include "base/version.h"
#include "i18n/error.h"
#include "settings/settings.h"

namespace vk::app {

inline constexpr const char* kStartTarget = "velmora_korrivane_lib";
inline constexpr std::string_view kProductName = "Velmora Korrivane";
inline constexpr std::string_view kDescription = "Velmora Korrivane Desktop Client";
// The custom scheme that serves the embedded front end in the window.
inline constexpr std::string_view kAppScheme = "velmora";

// The window "main".
struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Velmora Korrivane";
  int width = 1200;
  int height = 800;
  int min_width = 900;
  int min_height = 600;
  std::string background = "#0e0826";  // opaque
};

// The shell's configuration: the window and the security policy of its pages.
struct ShellConfig {
  WindowConfig window;
  std::string content_security_policy;
};
ShellConfig build_shell_config();

// Builds the shell configuration on a thread of its own with an 8 MiB stack and waits for it.
Result<ShellConfig> build_shell_config_on_thread();

// Settings, endpoint configuration, HTTP client and an empty sync state for the given switches
// and settings file; fails only when the HTTP client cannot be built.
Result<std::shared_ptr<AppState>> build_app_state(Args args, std::filesystem::path settings_path);

// Runs once when the shell's loop starts, after the window "main" exists: sets the global
// log level from the snapshot, writes the start-up lines, and minimises the window with
// `minimize_main` when the switch asks for it (its error is the hook's error).
Status setup_hook(const Settings& snapshot, const Args& args,
                  const std::function<Status()>& minimize_main);

// What `run` hands the shell once the state is built.
struct ShellStart {
  std::shared_ptr<AppState> state;
  Settings snapshot;  // taken right after loading, for the setup hook
  ShellConfig config;
  Args args;
  std::filesystem::path executable;    // for restart
  std::vector<std::string> arguments;  // as given, without the program path
};
// The shell: creates the window, installs the dispatcher, calls setup_hook and runs the event
// loop; gives the exit code.
using ShellMain = std::function<int(ShellStart&)>;

// The program: parse the switches, load the settings, build the state, configure the log,
// then hand over to the shell. Gives the process's exit code (101 for a fatal start-up
// failure).
int run(int argc, char** argv, const ShellMain& shell);

}  // namespace vk::app
