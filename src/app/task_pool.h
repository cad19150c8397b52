// The pool that runs task commands: one thread per running task, reused when
// idle and grown when all are busy, so tasks that wait on each other or on a
// lock can never starve the pool. Idle threads end after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace vk::app {

class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  // Waits for the tasks already queued or running.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task` on a free worker, starting a new one when none is free. A task must not
  // throw (the dispatcher wraps what it runs).
  void submit(std::function<void()> task);

  // Threads alive now (tests).
  std::size_t thread_count() const;

 private:
  void worker_loop();
  std::list<std::thread> take_finished_locked();

  std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t alive_ = 0;
  bool stopping_ = false;
  std::list<std::thread> threads_;
  std::list<std::thread::id> finished_;
};

}  // namespace vk::app
