// A fresh temporary folder, removed with everything in it at the end of scope.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace vk::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes a file, creating its folders.
void write_file(const std::filesystem::path& p, std::string_view bytes);
std::string read_file(const std::filesystem::path& p);

// Collects log lines written while it lives.
class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };
  LogCapture();
  ~LogCapture();
  std::vector<Line> lines() const;
  size_t count(log::Level level) const;
  bool contains(std::string_view needle) const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace vk::test
