// Keeps a sync run and the commands that change liveries, copies, links, DDS
// files or backups from overlapping. A guarded command enters only while no run
// is active and counts itself in for its whole work; a run is marked active
// without waiting, then waits for the guarded commands under way to finish
// before it touches any folder.
#pragma once

#include <condition_variable>
#include <mutex>

#include "i18n/error.h"

namespace vk {

class SyncGate {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(SyncGate* gate) : gate_(gate) {}
    Guard(Guard&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        gate_ = other.gate_;
        other.gate_ = nullptr;
      }
      return *this;
    }
    ~Guard() { release(); }

   private:
    void release() {
      if (gate_) gate_->leave_guarded();
      gate_ = nullptr;
    }
    SyncGate* gate_ = nullptr;
  };

  // For a guarded command: "backend.error.waitForSync" while a run is active.
  Result<Guard> enter_guarded() {
    std::lock_guard lock(mu_);
    if (running_) return AppError::of_key("backend.error.waitForSync");
    ++guarded_;
    return Guard(this);
  }

  bool is_running() const {
    std::lock_guard lock(mu_);
    return running_;
  }

  // Marks a run active; false when one already is.
  bool try_start_run() {
    std::lock_guard lock(mu_);
    if (running_) return false;
    running_ = true;
    return true;
  }

  // The run thread calls this before it touches any folder.
  void wait_for_guarded() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return guarded_ == 0; });
  }

  void end_run() {
    std::lock_guard lock(mu_);
    running_ = false;
  }

 private:
  void leave_guarded() {
    std::lock_guard lock(mu_);
    --guarded_;
    if (guarded_ == 0) cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  int guarded_ = 0;
};

}  // namespace vk
