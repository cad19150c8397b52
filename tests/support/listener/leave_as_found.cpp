// Every test leaves the process as it found it. Linked into every test program
// (not through the support library, which would leave it out as unused), this
// listener sets back after each test what a test may change for the whole
// process: the global log level, which a test changes directly or through a
// command that saves the settings. So the tests of a program pass in any order,
// each in a process of its own (ctest) as well as all in one.
#include <gtest/gtest.h>

#include "logging/log.h"

namespace {

class LeaveAsFound final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { level_ = vk::log::max_level(); }
  void OnTestEnd(const ::testing::TestInfo&) override { vk::log::set_max_level(level_); }

 private:
  vk::log::Level level_ = vk::log::Level::Info;
};

// The listeners are gtest's own, alive for the whole program; gtest deletes them at its end.
[[maybe_unused]] const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new LeaveAsFound);
  return true;
}();

}  // namespace
