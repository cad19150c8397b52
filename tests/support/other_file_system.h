// A folder on another file system than the temporary folder, for keeping and
// restoring across file systems: a fresh folder in the tmpfs at /dev/shm,
// removed with everything in it when the holder goes. Its path is empty where
// /dev/shm is missing or on the same file system as `near`.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vk::test {

class OtherFileSystem {
 public:
  explicit OtherFileSystem(const std::filesystem::path& near) {
    struct stat a {
    }, b{};
    const std::filesystem::path base = "/dev/shm";
    if (::stat(base.c_str(), &a) != 0 || ::stat(near.c_str(), &b) != 0 || a.st_dev == b.st_dev)
      return;
    std::string templ = (base / "vk-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~OtherFileSystem() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  OtherFileSystem(const OtherFileSystem&) = delete;
  OtherFileSystem& operator=(const OtherFileSystem&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vk::test
