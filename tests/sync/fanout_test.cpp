// The bounded fan-out shared by the evaluations and the file sync.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "sync/detail/fanout.h"

namespace vk {
namespace {

// Each worker waits until `limit` are inside (or a second passes), so the
// measured peak shows the bound exactly rather than by chance.
struct Gauge {
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  void enter(int wait_for) {
    const int now = ++inside;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (peak.load() < wait_for && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --inside;
  }
};

TEST(BoundedFanOut, PeakEqualsTheLimitAndEveryResultArrives) {
  for (std::size_t limit : {1u, 3u, 4u}) {
    Gauge gauge;
    std::vector<int> items(10);
    for (int i = 0; i < 10; ++i) items[i] = i;
    std::vector<int> seen;
    bounded_fan_out<int>(
        items, limit,
        [&](int v) {
          gauge.enter(static_cast<int>(limit));
          return v * 2;
        },
        [&](TaskOutcome<int>&& o) {
          seen.push_back(*o.value);
          return true;
        });
    EXPECT_EQ(gauge.peak.load(), static_cast<int>(limit)) << limit;
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), 10u);
    EXPECT_EQ(seen.back(), 18);
  }
}

TEST(BoundedFanOut, StopStartsNothingMoreAndDropsRunningResults) {
  std::vector<int> items(20, 0);
  std::atomic<int> started{0};
  int delivered = 0;
  bounded_fan_out<int>(
      items, 4,
      [&](int) {
        // The first item ends at once; the others take long enough that the
        // stop is in place before any of them ends, also on a busy machine.
        if (started++ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return 0;
      },
      [&](TaskOutcome<int>&&) {
        ++delivered;
        return false;
      });
  EXPECT_EQ(delivered, 1);
  EXPECT_LE(started.load(), 8);  // at most the running ones and the ones taken meanwhile
}

TEST(BoundedFanOut, EscapedExceptionIsAFailedTask) {
  std::vector<int> items{1, 2, 3};
  int failed = 0, ok = 0;
  bounded_fan_out<int>(
      items, 2,
      [](int v) -> int {
        if (v == 2) throw std::runtime_error("boom");
        return v;
      },
      [&](TaskOutcome<int>&& o) {
        if (o.value)
          ++ok;
        else if (o.failure == "boom")
          ++failed;
        return true;
      });
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(failed, 1);
}

}  // namespace
}  // namespace vk
