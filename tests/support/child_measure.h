// Measuring one call in a forked child: its time and how far it raised the
// child's peak memory. The test process's own history (memory it already
// touched and freed) cannot hide growth there, and a call that hangs is
// killed instead of blocking the suite.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace vk::test {

struct ChildMeasure {
  bool finished = false;     // the child reported back within the limit
  long peak_growth_kib = 0;  // peak resident size during the call minus before it
  double seconds = 0;        // time of the call
  // Processor time (user and system) of the call: what a time bound checks,
  // since a loaded machine stretches the time on the clock.
  double cpu_seconds = 0;
  std::string result;        // what the call returned (a short text)
};

// Runs `call` in a forked child and reports on it. The child is killed after
// `limit` (finished stays false). Call only what needs no thread of the
// parent: a forked child has just the calling thread.
ChildMeasure measure_in_child(const std::function<std::string()>& call,
                              std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace vk::test
