/*
 * Syncs files and folders to the disk on helper threads while the caller goes on with other work.
 * Jobs wait in one queue under mu_, and busy_ counts those taken but not yet ended, so the work is
 * over only when the queue is empty and busy_ is 0. finish() waits for that, queues the folders
 * kept by add_folder, waits again and hands over the failures. The destructor calls finish()
 * before it stops and joins the helpers.
 */
#include "sync/detail/disk_sync.h"

#include <utility>

#include "base/error.h"
#include "logging/log.h"
#include "platform/fs.h"
#include "sync/state.h"

namespace vk {

DiskSyncer::DiskSyncer(std::size_t threads) {
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // Fewer helpers (or none: finish() then syncs every file itself).
  }
}

DiskSyncer::~DiskSyncer() {
  finish();
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

// Must be called without mu_ held, because a failed file takes that lock here to record itself.
// Only files add to failures_.
void DiskSyncer::run(const Job& job) {
  if (job.folder) {
    platform::sync_folder(job.path);
    return;
  }
  Status synced = platform::sync_file(job.path);
  if (synced) return;
  log::warn(kSyncTarget, "Could not sync {}: {}", path_text(job.path), error_text(synced.error()));
  std::lock_guard lock(mu_);
  failures_.push_back(Failure{job.livery_id, job.path, synced.error()});
}

void DiskSyncer::add_file(const std::filesystem::path& file, std::int64_t livery_id) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(Job{file, false, livery_id});
  }
  cv_.notify_one();
}

void DiskSyncer::sync_folder_soon(const std::filesystem::path& folder) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(Job{folder, true, 0});
  }
  cv_.notify_one();
}

void DiskSyncer::add_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(mu_);
  folders_.insert(folder);
}

void DiskSyncer::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping with nothing left
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    lock.unlock();
    run(job);
    lock.lock();
    --busy_;
    if (jobs_.empty() && busy_ == 0) idle_.notify_all();
  }
}

void DiskSyncer::drain(std::unique_lock<std::mutex>& lock) {
  // Without helpers the jobs wait here for this thread.
  while (threads_.empty() && !jobs_.empty()) {
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    run(job);
    lock.lock();
  }
  idle_.wait(lock, [&] { return jobs_.empty() && busy_ == 0; });
}

std::vector<DiskSyncer::Failure> DiskSyncer::finish() {
  std::unique_lock lock(mu_);
  // The first drain lets the queued files end before the folders kept for the end are synced.
  drain(lock);
  // The folders kept for the end, each once.
  for (const auto& folder : folders_) jobs_.push_back(Job{folder, true, 0});
  folders_.clear();
  cv_.notify_all();
  drain(lock);
  return std::exchange(failures_, {});
}

}  // namespace vk
