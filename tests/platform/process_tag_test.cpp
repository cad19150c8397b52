#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"
#include "support/process_tags.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

using platform::ProcessTag;

TEST(ProcessTag, ParsesOnlyTagsTheSystemCouldHaveMade) {
  struct Case {
    const char* text;
    bool ok;
    long pid;
    std::uint64_t start;
    std::size_t used;
  } cases[] = {
      {"4123-98731", true, 4123, 98731, 10},
      {"4123-98731-7-name", true, 4123, 98731, 10},
      {"1-0.pending", true, 1, 0, 3},
      {"4194304-5", true, 4194304, 5, 9},
      {"4194305-5", false, 0, 0, 0},              // beyond the highest id
      {"4294967297-15.pending", false, 0, 0, 0},  // would wrap to pid 1 as a 32-bit id
      {"0-5", false, 0, 0, 0},
      {"07-5", false, 0, 0, 0},
      {"12-", false, 0, 0, 0},
      {"12", false, 0, 0, 0},
      {"-12-5", false, 0, 0, 0},
      {"12-99999999999999999999", false, 0, 0, 0},  // past 64 bits
      {"backup-2024", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::size_t used = 0;
    const auto tag = platform::parse_tag(c.text, &used);
    ASSERT_EQ(tag.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(tag->pid, c.pid) << c.text;
    EXPECT_EQ(tag->start, c.start) << c.text;
    EXPECT_EQ(used, c.used) << c.text;
  }
  const ProcessTag own = platform::own_tag();
  EXPECT_EQ(platform::parse_tag(platform::tag_text(own)), own);
}

TEST(ProcessTag, AliveOnlyForTheProcessThatStartedThen) {
  const ProcessTag own = platform::own_tag();
  EXPECT_EQ(own.pid, platform::own_pid());
  EXPECT_GT(own.start, 0u);
  EXPECT_TRUE(platform::tag_alive(own));
  // The same id with another start time is a stranger that got the id later.
  EXPECT_FALSE(platform::tag_alive(ProcessTag{own.pid, own.start + 1}));
  EXPECT_FALSE(platform::tag_alive(ProcessTag{test::ended_pid(), own.start}));
  EXPECT_FALSE(platform::tag_alive(ProcessTag{0, 0}));
  // A child made by fork is a process of its own, with a tag of its own.
  EXPECT_TRUE(test::in_child_processes(1, [&](int) {
    EXPECT_EQ(platform::own_tag().pid, platform::own_pid());
    EXPECT_NE(platform::own_tag(), own);
    EXPECT_TRUE(platform::tag_alive(platform::own_tag()));
  }));

  // A zombie counts as gone; a command name with blanks and parentheses
  // does not shift the fields.
  test::TempDir proc;
  auto stat = [&](long pid, const std::string& name, char state) {
    std::string line = std::to_string(pid) + " (" + name + ") " + state;
    for (int field = 4; field <= 21; ++field) line += " 1";
    line += " 777 0 0\n";
    test::write_file(proc.path() / std::to_string(pid) / "stat", line);
  };
  stat(10, "a) (b", 'S');
  stat(11, "zombie", 'Z');
  EXPECT_TRUE(platform::tag_alive(ProcessTag{10, 777}, proc.path()));
  EXPECT_FALSE(platform::tag_alive(ProcessTag{10, 778}, proc.path()));
  EXPECT_FALSE(platform::tag_alive(ProcessTag{11, 777}, proc.path()));
  EXPECT_FALSE(platform::tag_alive(ProcessTag{12, 777}, proc.path()));
}

}  // namespace
}  // namespace vk
