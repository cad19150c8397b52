// A desktop keyring that accepts a connection and never answers: the settings commands still
// answer at once on the calling thread, and no thread is left behind.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "app/dispatcher.h"
#include "app/task_pool.h"
#include "settings/store.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace vk::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A session bus that takes every connection and says nothing.
class SilentBus {
 public:
  explicit SilentBus(const fs::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_, 64) == 0;
    address_ = "unix:path=" + socket_path.string();
    if (ok_) accepter_ = std::thread([this] { accept_all(); });
  }
  ~SilentBus() {
    ::shutdown(fd_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    ::close(fd_);
    for (int c : clients_) ::close(c);
  }
  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }

 private:
  void accept_all() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      clients_.push_back(c);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string address_;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> clients_;
};

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SilentKeyring, SettingsCommandsAnswerAtOnceAndLeaveNoThreadBehind) {
  TempDir dir;
  SilentBus bus(dir / "bus");
  ASSERT_TRUE(bus.ok());
  EnvVar env("DBUS_SESSION_BUS_ADDRESS", bus.address());

  // A key stored earlier under the key file; the keyring is asked too, and hangs.
  const KeyProtection file_only{dir / "key", false};
  const std::string stored = protect_secret(file_only, "key-1").value();
  write_file(dir / "settings.ini", "api-key=" + stored + "\r\n");
  auto keyring = std::make_shared<KeyringKey>(2s);
  AppState state;
  state.settings_path = dir / "settings.ini";
  state.settings =
      SettingsStore::open(state.settings_path, KeyProtection{dir / "key", true, keyring});
  test::RecordingApp app;
  app::TaskPool pool;
  app::Dispatcher dispatcher(state, app, pool);

  // One immediate call; gives its reply and how long the calling thread was held.
  auto call = [&](std::string_view name, const json& args) {
    app::Reply reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(dispatcher.invoke(name, args, [&](app::Reply r) { reply = std::move(r); }));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 1s) << name << " waited on the keyring";
    EXPECT_EQ(reply.kind, app::Reply::Kind::Ok) << name << ": " << reply.json;
    return json::parse(reply.json);
  };

  // While the keyring hangs (it would for 2 s).
  for (int i = 0; i < 20; ++i) EXPECT_EQ(call("get_settings", json::object())["apiKey"], "key-1");
  json settings = call("get_settings", json::object());
  settings["apiKey"] = "key-2";
  EXPECT_EQ(call("save_settings", {{"settings", settings}})["apiKey"], "key-2");
  EXPECT_EQ(call("mark_news_seen", {{"publishedAt", "2026-01-01"}})["apiKey"], "key-2");
  EXPECT_FALSE(keyring->answered()) << "the calls above did not wait for the keyring";

  // Once the lookup gave up, calls add no thread.
  for (int i = 0; i < 400 && !keyring->answered(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(keyring->answered());
  std::this_thread::sleep_for(100ms);  // the lookup's thread ends right after its answer
  const std::size_t threads = thread_count();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(call("get_settings", json::object())["apiKey"], "key-2");
  EXPECT_EQ(thread_count(), threads);

  // The saved key reads back under the key file, the keyring's fallback.
  EXPECT_EQ(read_settings_ini(load_ini(state.settings_path), file_only).api_key, "key-2");
}

}  // namespace
}  // namespace vk::test
