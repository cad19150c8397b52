// What the benchmark programs share: wall-clock timing, the median of runs,
// and an application handle for a back end whose page is not there.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.h"

namespace vk::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The page is not there: events go nowhere, nothing is opened.
class NullApp : public AppHandle {
 public:
  void emit(std::string_view, JsonText) override {}
  Status open_path(const std::filesystem::path&) override { return ok_status(); }
  Status open_url(const std::string&) override { return ok_status(); }
  void restart() override {}
  void exit(int) override {}
  std::optional<std::filesystem::path> log_dir() const override { return std::nullopt; }
};

}  // namespace vk::bench
