// Bounded fan-out: at most `limit` items in progress at once, started in list
// order, results handed to the calling thread in the order they finish.
// Used for the evaluations (4 at once) and the per-livery file sync (3 at once).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vk {

// What one worker produced: its value, or the text of the failure of the task
// itself (an escaped exception).
template <class R>
struct TaskOutcome {
  std::size_t index = 0;
  std::optional<R> value;
  std::string failure;
};

// Runs `work(items[i])` for every item on worker threads, at most `limit` at
// once. `on_result(TaskOutcome<R>&&)` runs on the calling thread for each
// finished item; when it returns false no further item is started, the items
// already running finish and their results are dropped. Returns only after
// every worker thread has been joined.
template <class R, class Item, class Work, class OnResult>
void bounded_fan_out(const std::vector<Item>& items, std::size_t limit, Work work,
                     OnResult on_result) {
  const std::size_t n = items.size();
  if (n == 0) return;
  if (limit == 0) limit = 1;
  const std::size_t workers = limit < n ? limit : n;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<TaskOutcome<R>> done;
  std::size_t alive = workers;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};

  auto worker = [&] {
    for (;;) {
      if (stop.load()) break;
      const std::size_t i = next.fetch_add(1);
      if (i >= n) break;
      TaskOutcome<R> outcome;
      outcome.index = i;
      try {
        outcome.value.emplace(work(items[i]));
      } catch (const std::exception& e) {
        outcome.failure = e.what();
      } catch (...) {
        outcome.failure = "unknown failure";
      }
      std::lock_guard lock(mu);
      done.push_back(std::move(outcome));
      cv.notify_all();
    }
    std::lock_guard lock(mu);
    --alive;
    cv.notify_all();
  };

  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(worker);

  bool taking = true;
  for (;;) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !done.empty() || alive == 0; });
    if (done.empty()) break;  // every worker has ended
    TaskOutcome<R> outcome = std::move(done.front());
    done.pop_front();
    lock.unlock();
    if (!taking) continue;
    if (!on_result(std::move(outcome))) {
      taking = false;
      stop.store(true);
    }
  }
  for (auto& t : threads) t.join();
}

}  // namespace vk
