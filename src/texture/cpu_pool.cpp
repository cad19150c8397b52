/*
 * Runs submitted jobs on a fixed set of threads that share one queue under mu_; each worker sleeps
 * on cv_ until a job arrives or the pool stops.
 */
#include "texture/cpu_pool.h"

#include <algorithm>

namespace vk {

CpuPool::CpuPool(unsigned threads) {
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { worker(); });
}

CpuPool::~CpuPool() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, or a worker about to sleep could miss the wake-up.
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

CpuPool& CpuPool::shared() {
  static CpuPool pool(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

void CpuPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void CpuPool::worker() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping alone does not end a worker; the queue is drained first.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();  // a packaged_task keeps the job's exception for the caller
  }
}

}  // namespace vk
