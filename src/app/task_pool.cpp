#include "app/task_pool.h"

#include <algorithm>

namespace vk::app {

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

TaskPool::~TaskPool() {
  std::list<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void TaskPool::submit(std::function<void()> task) {
  std::list<std::thread> done;
  {
    std::unique_lock lock(mu_);
    done = take_finished_locked();
    queue_.push_back(std::move(task));
    // Every queued task needs a free worker of its own: grow when there are fewer idle
    // workers than waiting tasks.
    if (idle_ < queue_.size()) {
      ++alive_;
      threads_.emplace_back([this] { worker_loop(); });
    } else {
      cv_.notify_one();
    }
  }
  for (auto& t : done) t.join();  // they have at most their return left to do
}

std::size_t TaskPool::thread_count() const {
  std::unique_lock lock(mu_);
  return alive_;
}

void TaskPool::worker_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = cv_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woke) break;  // idle too long
  }
  --alive_;
  finished_.push_back(std::this_thread::get_id());
}

// The threads that have left their loop, out of the list, to be joined without the lock.
std::list<std::thread> TaskPool::take_finished_locked() {
  std::list<std::thread> done;
  for (auto it = threads_.begin(); it != threads_.end() && !finished_.empty();) {
    auto f = std::find(finished_.begin(), finished_.end(), it->get_id());
    if (f != finished_.end()) {
      finished_.erase(f);
      auto next = std::next(it);
      done.splice(done.end(), threads_, it);
      it = next;
    } else {
      ++it;
    }
  }
  return done;
}

}  // namespace vk::app
