// A set of names that this process's work holds, seen from other threads.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/held_names.h"

namespace vk::platform {
namespace {

// Checks a set of held names both through a scoped hold and through bare add and remove calls. The
// lookup helper asks from a freshly started thread and joins it before reading the answer, so an
// answer that depended on the asking thread would show, and the plain bool needs no lock.
bool held_elsewhere(const HeldNames& names, const std::string& name) {
  bool held = false;
  std::thread([&] { held = names.holds(name); }).join();
  return held;
}

TEST(HeldNames, AHoldIsSeenFromOtherThreadsAndGoesWithItsScopeEvenOnAThrow) {
  HeldNames names;
  {
    const HeldNames::Hold hold(names, "/run/a");
    EXPECT_TRUE(held_elsewhere(names, "/run/a"));
    EXPECT_FALSE(held_elsewhere(names, "/run/b"));
  }
  EXPECT_FALSE(held_elsewhere(names, "/run/a"));

  // The exception leaves the inner block, so the hold is destroyed while the stack unwinds, before
  // the name is asked for again.
  EXPECT_THROW(
      {
        const HeldNames::Hold hold(names, "/run/a");
        throw std::runtime_error("work failed");
      },
      std::runtime_error);
  EXPECT_FALSE(names.holds("/run/a"));
}

TEST(HeldNames, ThreadsAddingAndRemovingTheirOwnNamesLeaveOnlyWhatIsStillHeld) {
  HeldNames names;
  constexpr int kThreads = 8;
  constexpr int kNames = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&names, t] {
      for (int n = 0; n < kNames; ++n) {
        const std::string name = std::to_string(t) + "-" + std::to_string(n);
        names.add(name);
        // Even numbers go again and odd ones stay, so each thread leaves 100 of its 200 names, 800
        // in all. The thread number in front keeps the names of different threads apart.
        if (n % 2 == 0) names.remove(name);
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (int n = 0; n < kNames; ++n)
      EXPECT_EQ(names.holds(std::to_string(t) + "-" + std::to_string(n)), n % 2 == 1)
          << t << "-" << n;
}

}  // namespace
}  // namespace vk::platform
