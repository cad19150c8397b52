// test-host: the back end and the embedded front end on 127.0.0.1 at a free port.
// The first line on standard output is the address with the token; the host runs until it
// gets SIGINT or SIGTERM, or until the back end asks the shell to exit (then it ends with that
// exit code, as the program does). Arguments are read like the program's switches.
#include <signal.h>

#include <cstdio>
#include <thread>

#include "app/startup.h"
#include "host.h"
#include "logging/log.h"
#include "platform/dirs.h"
#include "settings/store.h"

int main(int argc, char** argv) {
  // The signals are taken by a thread of ours, so the server's threads never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  vk::log::set_max_level(vk::log::Level::Off);
  vk::testhost::HostOptions options;
  options.args = vk::parse_args(argc, argv);
  options.exit_ends_host = true;
  auto host = vk::testhost::TestHost::start(options);
  if (!host) {
    std::fprintf(stderr, "test-host: %s\n", vk::error_text(host.error()).c_str());
    return 1;
  }
  std::printf("%s\n", (*host)->url().c_str());
  std::fflush(stdout);

  vk::log::Config log_config;
  if (auto dir = vk::platform::app_log_dir()) log_config.file = *dir / "velmora-korrivane.log";
  vk::log::configure(log_config);
  auto snapshot = vk::settings_snapshot(*(*host)->state().settings);
  (void)vk::app::setup_hook(snapshot, options.args, nullptr);

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    (*host)->stop();
  });
  (*host)->wait();
  waiter.detach();
  const int code = (*host)->exit_code().value_or(0);
  host->reset();
  return code;
}
