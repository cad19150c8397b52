// The pool for CPU-heavy work that the page can ask for many times at once
// (decoding and scaling thumbnails and previews): a fixed number of threads,
// one per core, taking jobs in order of arrival. A caller hands in a job and
// waits for its result, so fifty requests at once keep at most one job per core
// running and only as many images in memory. Jobs must not submit jobs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace vk {

class CpuPool {
 public:
  // `threads` workers (at least one).
  explicit CpuPool(unsigned threads);
  // Finishes the queued jobs, then joins the workers.
  ~CpuPool();
  CpuPool(const CpuPool&) = delete;
  CpuPool& operator=(const CpuPool&) = delete;

  // The process-wide pool with one worker per core, started on first use.
  static CpuPool& shared();

  // Runs `job` on a worker and gives its result; an exception of the job is
  // rethrown here.
  template <typename F>
  std::invoke_result_t<F&> run(F&& job) {
    using R = std::invoke_result_t<F&>;
    std::packaged_task<R()> task(std::forward<F>(job));
    std::future<R> result = task.get_future();
    submit([&task] { task(); });
    return result.get();
  }

  std::size_t thread_count() const { return threads_.size(); }

 private:
  void submit(std::function<void()> job);
  void worker();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vk
