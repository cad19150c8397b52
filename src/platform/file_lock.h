// One lock over a shared record for every process of ours: an advisory lock
// (flock) on a hidden lock file beside the record, so two copies of the
// program never interleave a read, change and write of it. Within a process
// the lock is held by one thread at a time, and the thread that holds it may
// take it again (each taking counts), so a whole operation can hold it across
// steps that take it themselves. The lock file stays; it holds no data.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace vk::platform {

class FileLock {
 public:
  // ".<name>.lock" beside `record`.
  static std::filesystem::path lock_path_for(const std::filesystem::path& record);

  // Waits until the lock on the lock file `lock_file` is ours (created when
  // missing; its folder must exist). A lock file that cannot be opened (a
  // link, a folder, no such folder) is an Io error naming it. On a file system
  // that cannot lock files at all, only the threads of this process are kept
  // apart.
  static Result<FileLock> acquire(const std::filesystem::path& lock_file);
  // The same for the lock file of `record` (lock_path_for).
  static Result<FileLock> acquire_for(const std::filesystem::path& record);

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return !key_.empty(); }
  // Gives the lock back early (nothing when not held).
  void release();

 private:
  explicit FileLock(std::string key) : key_(std::move(key)) {}
  std::string key_;  // the lock file, absolute; empty when not held
};

}  // namespace vk::platform
