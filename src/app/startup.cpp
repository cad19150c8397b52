/*
 * Brings the program up in a fixed order: switches, settings and state, shell configuration, log
 * output, then the shell passed in by the caller. Each fallible step hands back a Result or
 * Status; run turns a failed state or configuration into a message on stderr and exit code 101,
 * since the log has no output configured yet. The setup hook is left for the shell to call, with
 * the snapshot and switches that run put into ShellStart.
 */
#include "app/startup.h"

#include <pthread.h>

#include <cstdio>
#include <system_error>

#include "api/config.h"
#include "http/client.h"
#include "logging/log.h"
#include "platform/dirs.h"
#include "platform/memory.h"
#include "settings/store.h"
#include "sync/state.h"
#include "update/release.h"

namespace vk::app {

namespace fs = std::filesystem;

ShellConfig build_shell_config() {
  ShellConfig config;
  // The page talks to the back end through the window's message handler, so no connection
  // beyond the app's own origin is needed; "ipc:" stays allowed for the bridge's channel.
  config.content_security_policy =
      "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
      "font-src 'self' data:; connect-src 'self' ipc:";
  return config;
}

namespace {

struct ConfigJob {
  ShellConfig config;
};

void* build_config_thread(void* arg) {
  static_cast<ConfigJob*>(arg)->config = build_shell_config();
  return nullptr;
}

}  // namespace

Result<ShellConfig> build_shell_config_on_thread() {
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr)) return AppError::io_errno(err);
  // 8u << 20 is 8388608 bytes, set explicitly so the size does not depend on the process's default
  // stack limit.
  pthread_attr_setstacksize(&attr, 8u << 20);
  ConfigJob job;
  pthread_t thread;
  // pthread functions return the error number instead of setting errno, so err goes straight into
  // the AppError.
  int err = pthread_create(&thread, &attr, build_config_thread, &job);
  pthread_attr_destroy(&attr);
  if (err) return AppError::io_errno(err);
  // job lives on this stack frame and the thread writes into it; the join must come before the
  // read and before the return.
  pthread_join(thread, nullptr);
  return job.config;
}

Result<std::shared_ptr<AppState>> build_app_state(Args args, fs::path settings_path) {
  auto state = std::make_shared<AppState>();
  state->settings_path = settings_path;
  state->settings = SettingsStore::open(settings_path);
  Settings snapshot = settings_snapshot(*state->settings);
  state->args = std::move(args);
  // On failure VK_TRY returns the error from here, and the partly filled state is released with
  // its last shared_ptr.
  state->http_client = VK_TRY(HttpClient::create());
  state->api_config = std::make_shared<ApiConfigStore>();
  set_api_config(*state->api_config, build_api_config(snapshot));
  state->sync_state = std::make_shared<SyncState>();
  state->update_root = std::string(update::built_in_manifest_root());
  return state;
}

Status setup_hook(const Settings& snapshot, const Args& args,
                  const std::function<Status()>& minimize_main) {
  // The level comes first, because it decides which of the lines below are recorded.
  log::set_max_level(log_level_filter(snapshot.log_level));
  log::warn(kStartTarget, "{} {} ({}) started", kProductName, app_version(), app_commit());
  if (args.sync || args.exit || args.minimized || !args.ignored.empty())
    log::info(kStartTarget, "Started with {}", args_debug_text(args));
  for (const auto& arg : args.ignored) log::warn(kStartTarget, "Ignoring unknown argument {}", arg);
  // An empty minimize_main is skipped, so a host without a window can still run the hook with the
  // minimized switch set.
  if (args.minimized && minimize_main) VK_CHECK(minimize_main());
  return ok_status();
}

int run(int argc, char** argv, const ShellMain& shell) {
  platform::tune_allocator();
  // Nothing is recorded until the log is set up below.
  log::set_max_level(log::Level::Off);
  ShellStart start;
  Args args = parse_args(argc, argv);
  for (int i = 1; i < argc; ++i) start.arguments.emplace_back(argv[i] ? argv[i] : "");
  std::error_code ec;
  start.executable = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, argv[0] stands in, which may be a relative path or a bare command
  // name; without it the path stays empty.
  if (ec) start.executable = argc > 0 && argv[0] ? fs::path(argv[0]) : fs::path();

  fs::path settings_path = settings_file_path();
  auto state = build_app_state(args, settings_path);
  if (!state) {
    std::fprintf(stderr, "Could not start: %s\n", error_text(state.error()).c_str());
    return 101;
  }
  start.state = std::move(state).value();
  start.snapshot = settings_snapshot(*start.state->settings);
  start.args = args;

  auto config = build_shell_config_on_thread();
  if (!config) {
    std::fprintf(stderr, "Could not build the shell configuration: %s\n",
                 error_text(config.error()).c_str());
    return 101;
  }
  start.config = std::move(config).value();

  log::Config log_config;
  log_config.to_stdout = true;
  // Without a log directory the file stays unset and stdout is the configured output.
  if (auto dir = platform::app_log_dir()) log_config.file = *dir / "velmora-korrivane.log";
  log::configure(log_config);

  return shell(start);
}

}  // namespace vk::app
