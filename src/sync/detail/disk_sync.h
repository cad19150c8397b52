// Bringing a sync run's new files to the disk without holding up the
// downloads: the file sync hands over each file as soon as it stands in its
// place, helper threads fsync it (and, once a livery is done, its folder)
// while later files download, and the run waits for all of them before it
// reports its outcome. A crash before that leaves files whose bytes may not have reached
// the disk: their next check finds them by their MD5 and downloads them again,
// keeping what it replaces, so nothing is lost.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/error.h"

namespace vk {

class DiskSyncer {
 public:
  // Several threads: a disk completes concurrent fsyncs together.
  explicit DiskSyncer(std::size_t threads = 8);
  DiskSyncer(const DiskSyncer&) = delete;
  DiskSyncer& operator=(const DiskSyncer&) = delete;
  // Waits like finish().
  ~DiskSyncer();

  // A file of the livery `livery_id` written in place: fsynced soon (its
  // folder is the caller's to name).
  void add_file(const std::filesystem::path& file, std::int64_t livery_id);
  // A folder whose entries changed (a file renamed in or removed, a folder
  // created in it): fsynced at the end, once however often it is named.
  void add_folder(const std::filesystem::path& folder);
  // A folder done with: fsynced soon, beside the files handed over before.
  void sync_folder_soon(const std::filesystem::path& folder);
  // A file that could not be brought to the disk.
  struct Failure {
    std::int64_t livery_id = 0;
    std::filesystem::path file;
    AppError error;
  };
  // Waits until every file handed over so far is synced, then syncs the
  // folders. Gives the files that could not be synced since the last call.
  std::vector<Failure> finish();

 private:
  struct Job {
    std::filesystem::path path;
    bool folder = false;
    std::int64_t livery_id = 0;
  };
  void work();
  void run(const Job& job);
  // Runs or waits for every queued job; `lock` holds mu_.
  void drain(std::unique_lock<std::mutex>& lock);
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  std::set<std::filesystem::path> folders_;
  std::vector<Failure> failures_;
  std::size_t busy_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vk
