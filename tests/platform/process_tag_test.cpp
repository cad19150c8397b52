#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"
#include "support/other_namespace.h"
#include "support/process_tags.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

using platform::kInitialPidNamespace;
using platform::kUnknownPidNamespace;
using platform::ProcessTag;

TEST(ProcessTag, ParsesOnlyTagsTheSystemCouldHaveMade) {
  struct Case {
    const char* text;
    bool ok;
    long pid;
    std::uint64_t start;
    std::size_t used;
    std::uint64_t ns = kInitialPidNamespace;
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
      // A process of another PID namespace, and of one it could not make out.
      {"12.4026532174-5", true, 12, 5, 15, 4026532174},
      {"1.4026532174-98731-7-name", true, 1, 98731, 18, 4026532174},
      {"12.0-5.pending", true, 12, 5, 6, kUnknownPidNamespace},
      {"12.18446744073709551615-5", true, 12, 5, 25, 18446744073709551615u},
      {"12.18446744073709551616-5", false, 0, 0, 0},  // past 64 bits
      {"12.4026531836-5", false, 0, 0, 0},            // the initial one has the plain form only
      {"12.-5", false, 0, 0, 0},
      {"12.x-5", false, 0, 0, 0},
      {"12.07-5", false, 0, 0, 0},  // a leading zero
      {"12.00-5", false, 0, 0, 0},
      {"12.5", false, 0, 0, 0},  // no start time
      {"12.5-", false, 0, 0, 0},
      {"12..5-5", false, 0, 0, 0},
      {".5-5", false, 0, 0, 0},
      {"0.5-5", false, 0, 0, 0},
      {"4194305.5-5", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::size_t used = 0;
    const auto tag = platform::parse_tag(c.text, &used);
    ASSERT_EQ(tag.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(tag->pid, c.pid) << c.text;
    EXPECT_EQ(tag->start, c.start) << c.text;
    EXPECT_EQ(tag->pid_ns, c.ns) << c.text;
    EXPECT_EQ(used, c.used) << c.text;
  }
}

TEST(ProcessTag, TheTextOfATagReadsBackAsThatTag) {
  struct Case {
    ProcessTag tag;
    const char* text;
  } cases[] = {
      {{4123, 98731, kInitialPidNamespace}, "4123-98731"},  // as every copy has written it
      {{4123, 98731, 4026532174}, "4123.4026532174-98731"},
      {{1, 0, kUnknownPidNamespace}, "1.0-0"},
      {{4194304, UINT64_MAX, UINT64_MAX}, "4194304.18446744073709551615-18446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::tag_text(c.tag), c.text);
    EXPECT_EQ(platform::parse_tag(c.text), c.tag) << c.text;
  }
  const ProcessTag own = platform::own_tag();
  EXPECT_EQ(platform::parse_tag(platform::tag_text(own)), own);
}

TEST(ProcessTag, GoneOnlyWhenProvedSoInOurOwnNamespace) {
  const ProcessTag own = platform::own_tag();
  EXPECT_EQ(own.pid, platform::own_pid());
  EXPECT_GT(own.start, 0u);
  ASSERT_NE(own.pid_ns, kUnknownPidNamespace) << "this process's /proc is its own";
  EXPECT_FALSE(platform::tag_gone(own));
  // The same id with another start time is a stranger that got the id later.
  EXPECT_TRUE(platform::tag_gone(test::reused_tag(own)));
  EXPECT_TRUE(platform::tag_gone(test::ended_tag()));
  EXPECT_TRUE(platform::tag_gone(test::tag_here(0, 0)));
  // An id of another namespace, or of one nobody could make out, means
  // nothing here: never gone, whatever our /proc shows for it.
  for (const std::uint64_t ns : {own.pid_ns + 1, kUnknownPidNamespace}) {
    EXPECT_FALSE(platform::tag_gone(ProcessTag{test::ended_pid(), own.start, ns})) << ns;
    EXPECT_FALSE(platform::tag_gone(ProcessTag{own.pid, own.start + 1, ns})) << ns;
  }
  // A child made by fork is a process of its own, with a tag of its own.
  EXPECT_TRUE(test::in_child_processes(1, [&](int) {
    EXPECT_EQ(platform::own_tag().pid, platform::own_pid());
    EXPECT_EQ(platform::own_tag().pid_ns, own.pid_ns);
    EXPECT_NE(platform::own_tag(), own);
    EXPECT_FALSE(platform::tag_gone(platform::own_tag()));
  }));

  // A zombie counts as gone; a command name with blanks and parentheses
  // does not shift the fields; a stat that cannot be read or is cut short
  // proves nothing.
  test::TempDir proc;
  auto stat = [&](long pid, const std::string& name, char state) {
    std::string line = std::to_string(pid) + " (" + name + ") " + state;
    for (int field = 4; field <= 21; ++field) line += " 1";
    line += " 777 0 0\n";
    test::write_file(proc.path() / std::to_string(pid) / "stat", line);
  };
  stat(10, "a) (b", 'S');
  stat(11, "zombie", 'Z');
  std::filesystem::create_directories(proc.path() / "13" / "stat");
  test::write_file(proc.path() / "14" / "stat", "14 (short) S 1 1\n");
  struct Case {
    long pid;
    std::uint64_t start;
    bool gone;
  } cases[] = {
      {10, 777, false}, {10, 778, true},  {11, 777, true},
      {12, 777, true},  {13, 777, false}, {14, 777, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::tag_gone(test::tag_here(c.pid, c.start), proc.path()), c.gone) << c.pid;
}

// A process in a PID namespace of its own tells its namespace in its tag when
// it has a /proc of its own, and an unknown one when the /proc it sees is
// ours, where its id names another process.
TEST(ProcessTag, AProcessInANamespaceOfItsOwnSaysWhichOrThatItCannotTell) {
  for (const bool own_proc : {true, false}) {
    SCOPED_TRACE(own_proc ? "with a /proc of its own" : "seeing our /proc");
    test::OtherNamespaceProcess other(own_proc);
    if (!other.tag()) GTEST_SKIP() << other.why_not();
    EXPECT_NE(other.tag()->pid_ns, platform::own_tag().pid_ns);
    if (own_proc)
      EXPECT_NE(other.tag()->pid_ns, kUnknownPidNamespace);
    else
      EXPECT_EQ(other.tag()->pid_ns, kUnknownPidNamespace);
    EXPECT_GT(other.tag()->start, 0u);
    EXPECT_FALSE(platform::tag_gone(*other.tag()));
  }
}

}  // namespace
}  // namespace vk
