// A test host over a settings file in a fresh folder, with the user's folders pointed
// into it, and a small client for its HTTP interface.
#pragma once

#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host.h"
#include "support/temp_dir.h"

namespace vk::test {

using nlohmann::json;

// Keeps the user's folders, the key store and the service away from the real ones.
inline void isolate_environment(const std::filesystem::path& root) {
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // No version check or update reaches the real update host (a test may point it elsewhere).
  setenv("VK_TEST_UPDATE_ROOT", "https://127.0.0.1:1", 0);
}

class HostEnv {
 public:
  // `ini` is the initial settings.ini (none when empty).
  explicit HostEnv(const std::string& ini = "api-url=http://127.0.0.1:1\n", Args args = {}) {
    isolate_environment(dir.path());
    settings = dir / "settings.ini";
    if (!ini.empty()) write_file(settings, ini);
    testhost::HostOptions options;
    options.settings_path = settings;
    options.args = std::move(args);
    auto started = testhost::TestHost::start(options);
    if (!started) throw std::runtime_error(error_text(started.error()));
    host = std::move(started).value();
  }

  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", host->port());
    c->set_read_timeout(60, 0);
    return c;
  }

  // The envelope of a command call: {"ok": ...} or {"err": ...}.
  json invoke(const std::string& command, const json& args = json::object()) const {
    return invoke_raw(command, args.dump());
  }
  json invoke_raw(const std::string& command, const std::string& body) const {
    auto c = client();
    httplib::Headers headers{{"X-Token", host->token()}};
    auto res = c->Post(("/invoke/" + command).c_str(), headers, body, "application/json");
    if (!res) throw std::runtime_error("no response for " + command);
    return json::parse(res->body);
  }

  TempDir dir;
  std::filesystem::path settings;
  std::unique_ptr<testhost::TestHost> host;
};

// Reads /events in the background.
class EventReader {
 public:
  explicit EventReader(const HostEnv& env) {
    thread_ = std::thread([this, port = env.host->port(), token = env.host->token()] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(60, 0);
      httplib::Headers headers{{"X-Token", token}};
      std::string buffer;
      c.Get("/events", headers, [&](const char* data, size_t n) {
        std::lock_guard lock(mu_);
        buffer.append(data, n);
        size_t end;
        while ((end = buffer.find("\n\n")) != std::string::npos) {
          std::string block = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          if (block.rfind(": connected", 0) == 0) connected_ = true;
          if (block.rfind("data: ", 0) == 0) events_.push_back(json::parse(block.substr(6)));
        }
        cv_.notify_all();
        return !stop_.load();
      });
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return connected_ || done_; });
  }
  ~EventReader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool connected() {
    std::lock_guard lock(mu_);
    return connected_;
  }

  // Waits until an event of that name arrived; gives it (null after the time limit).
  json wait_for(const std::string& name,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    json found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (e.value("event", "") == name) {
          found = e;
          return true;
        }
      }
      return done_;
    });
    return found;
  }

  std::vector<json> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> events_;
  bool connected_ = false;
  bool done_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vk::test
