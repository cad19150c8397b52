// The one application handle of the suites: records every event (name, payload
// and its parsed JSON), every path and address asked to be opened, restarts and
// the exit code. Thread-safe; `fail_open` makes the openers fail.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_handle.h"

namespace vk::test {

struct Event {
  std::string name;
  nlohmann::json payload;  // null when the text is not JSON
  std::string text;        // the payload as sent
};

class RecordingApp : public AppHandle {
 public:
  void emit(std::string_view event, JsonText payload) override {
    std::string text = std::move(payload).take();
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    std::lock_guard lock(mu_);
    events_.push_back(
        {std::string(event), parsed.is_discarded() ? nlohmann::json() : std::move(parsed), text});
  }
  Status open_path(const std::filesystem::path& p) override {
    std::lock_guard lock(mu_);
    opened_.push_back(p);
    if (fail_open) return AppError::raw("no handler");
    return ok_status();
  }
  Status open_url(const std::string& url) override {
    std::lock_guard lock(mu_);
    urls_.push_back(url);
    if (fail_open) return AppError::raw("no handler");
    return ok_status();
  }
  void restart() override { ++restarts; }
  void exit(int code) override {
    std::lock_guard lock(mu_);
    exit_code_ = code;
  }
  std::optional<std::filesystem::path> log_dir() const override { return std::nullopt; }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> events(const std::string& name) const {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  std::vector<std::filesystem::path> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::optional<int> exit_code() const {
    std::lock_guard lock(mu_);
    return exit_code_;
  }

  std::atomic<bool> fail_open{false};
  std::atomic<int> restarts{0};

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<std::filesystem::path> opened_;
  std::vector<std::string> urls_;
  std::optional<int> exit_code_;
};

}  // namespace vk::test
