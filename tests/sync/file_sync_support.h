// Helpers of the file-sync tests: real PNG sources, the backup runs' manifest
// entries, part files left in a folder, a private Trash, and waiting.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/own_names.h"
#include "safekeep/manifest.h"
#include "texture/image.h"

namespace vk::test {

// A small real PNG whose pixels depend on `seed`.
inline std::string png_bytes(std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
  Image img(w, h);
  for (std::size_t i = 0; i < img.pixels.size(); ++i)
    img.pixels[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return encode_png(img).value();
}

// Every manifest entry of every run under the backups folder, with its run.
inline std::vector<std::pair<std::filesystem::path, Entry>> manifest_entries(
    const std::filesystem::path& backups) {
  std::vector<std::pair<std::filesystem::path, Entry>> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(backups, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (auto m = read_manifest(it->path()))
      for (const Entry& e : m->entries) out.emplace_back(it->path(), e);
  }
  return out;
}

// The entry that kept `path`, if any.
inline std::optional<std::pair<std::filesystem::path, Entry>> kept_entry(
    const std::filesystem::path& backups, const std::filesystem::path& path) {
  for (auto& [run, e] : manifest_entries(backups))
    if (e.path == path.string()) return std::make_pair(run, e);
  return std::nullopt;
}

// Every part file below a folder: "*.part" and our per-process part names.
inline std::vector<std::filesystem::path> part_files(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec))
    if (it->path().extension() == ".part" ||
        platform::is_own_part_name(it->path().filename().string()))
      out.push_back(it->path());
  return out;
}

inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// Points XDG_DATA_HOME (and with it the home Trash) into a test's folder.
class ScopedDataHome {
 public:
  explicit ScopedDataHome(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    had_ = std::getenv("XDG_DATA_HOME") != nullptr;
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  }
  ~ScopedDataHome() {
    if (had_)
      ::setenv("XDG_DATA_HOME", old_.c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace vk::test
