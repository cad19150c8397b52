// The JSON text writer: strings come out as a tree dump with U+FFFD replacement
// writes them, byte for byte; numbers likewise; misuse never yields a text.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_text.h"

namespace vk {
namespace {

using nlohmann::json;

std::string dumped(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A lone string is already a complete JSON text, so finish() can follow at once without opening an
// array or object.
std::string written_string(std::string_view s) {
  JsonWriter w;
  w.string(s);
  return std::move(w).finish().str();
}

// Each case goes through the writer and through the library's own dump, so no expected text is
// spelled out by hand.
TEST(JsonWriter, StringsAreWrittenAsTheTreeDumpWritesThem) {
  // The case with a NUL passes its length, 12, because a std::string built from the bare literal
  // would stop at the NUL and test only "nul ".
  const std::vector<std::string> cases = {
      "",
      "plain",
      "quote \" and backslash \\ and slash /",
      std::string("nul \0 inside", 12),
      "\b\f\n\r\t\x01\x1f\x7f",
      "U+2028 \xE2\x80\xA8 U+2029 \xE2\x80\xA9",
      "emoji \xF0\x9F\x8F\x81 CJK \xE6\x9D\xB1\xE4\xBA\xAC",
      "caf\xE9",                       // Latin-1
      "\xFF\xFE",                      // never in UTF-8
      "\xC0\xAF",                      // overlong
      "\xE0\x80\x80",                  // overlong, three bytes
      "\xED\xA0\x80",                  // a surrogate
      "\xF4\x90\x80\x80",              // past U+10FFFF
      "\xF0\x9F\x8F",                  // cut at the end
      "\xE2\x82",                      // cut at the end
      "\xE2\x82x\xE2",                 // cut, then ASCII, then cut at the end
      "\x80\x80\xBF",                  // continuation bytes alone
      "\xC3\xA9\xC3",                  // good, then a lone lead byte
      "\xF1\x80\x80\xE1\x80\xC2\x80",  // a sequence broken by the next lead byte
      std::string(100000, 'n') + "\"" + std::string(5000, '\\'),
  };
  for (const auto& s : cases) {
    // The failure message dumps the input with ASCII-only output, so control and non-ASCII
    // characters show up as escapes in the log.
    EXPECT_EQ(written_string(s), dumped(json(s)))
        << json(s).dump(-1, ' ', true, json::error_handler_t::replace);
    // Equality alone would also hold if both sides were wrong in the same way, so the result must
    // parse as JSON too.
    EXPECT_TRUE(json::accept(written_string(s)));
  }
}

TEST(JsonWriter, RandomBytesAreWrittenAsTheTreeDumpWritesThem) {
  // Bytes drawn so that valid and broken UTF-8, specials and control characters all occur.
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           " ",
                                           "\"",
                                           "\\",
                                           "\n",
                                           "\x01",
                                           "\x7f",
                                           "\xC3\xA9",
                                           "\xE2\x80\xA8",
                                           "\xF0\x9F\x8F\x81",
                                           "\xC3",
                                           "\xE2\x82",
                                           "\xF0\x9F",
                                           "\x80",
                                           "\xBF",
                                           "\xFF",
                                           "\xC0",
                                           "\xED\xA0",
                                           "\xF4\x90",
                                           "\xE0\x9F",
                                           "\xF0\x8F"};
  // The fixed seed lets a failing round be run again with the same standard library.
  std::mt19937 rng(17);
  // Both bounds of this distribution are inclusive, hence size() - 1.
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    // Pieces can join into something new: "\xE2\x82" followed by "\x80" is the valid character
    // U+2080, while followed by "a" it is a cut sequence. A length of 0 leaves the empty string.
    for (int n = length(rng); n > 0; --n) s += pieces[pick(rng)];
    // ASSERT ends the test at the first mismatch instead of reporting thousands of rounds.
    ASSERT_EQ(written_string(s), dumped(json(s)))
        << json(s).dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

TEST(JsonWriter, NumbersBooleansNullAndNesting) {
  JsonWriter w;
  w.begin_object();
  // The limits catch a detour through another type: a double cannot hold 9223372036854775807
  // exactly, and 18446744073709551615 would turn into -1 as a signed 64-bit number.
  w.key("min").number(std::numeric_limits<std::int64_t>::min());
  w.key("max").number(std::numeric_limits<std::int64_t>::max());
  w.key("umax").number(std::numeric_limits<std::uint64_t>::max());
  w.key("int").number(-7);
  w.key("flags").begin_array().boolean(true).boolean(false).null().end_array();
  w.key("empty").begin_object().end_object();
  w.key("nested").begin_array().begin_array().end_array().begin_object().end_object().end_array();
  // The key needs both treatments at once, an escaped quote and U+FFFD for the byte FF. The value
  // is a finished JsonText that has to appear as nested JSON, not as a quoted string.
  w.key("k\"ey\xff").value(JsonText::of(json::parse(R"({"a":[1,2]})")));
  w.end_object();
  EXPECT_EQ(std::move(w).finish().str(),
            "{\"min\":-9223372036854775808,\"max\":9223372036854775807,"
            "\"umax\":18446744073709551615,\"int\":-7,\"flags\":[true,false,null],"
            "\"empty\":{},\"nested\":[[],{}],\"k\\\"ey\xEF\xBF\xBD\":{\"a\":[1,2]}}");
}

TEST(JsonWriter, MisuseNeverGivesAText) {
  using Step = void (*)(JsonWriter&);
  // The lambdas capture nothing, so they convert to the plain function pointer Step.
  const std::vector<std::pair<const char*, Step>> cases = {
      {"nothing written", [](JsonWriter&) {}},
      {"a value without a key", [](JsonWriter& w) { w.begin_object().number(1); }},
      {"a key in an array", [](JsonWriter& w) { w.begin_array().key("k"); }},
      {"a key at the top", [](JsonWriter& w) { w.key("k"); }},
      {"two keys", [](JsonWriter& w) { w.begin_object().key("a").key("b"); }},
      {"a key without its value", [](JsonWriter& w) { w.begin_object().key("a").end_object(); }},
      {"an array closed as an object", [](JsonWriter& w) { w.begin_array().end_object(); }},
      {"an object closed as an array", [](JsonWriter& w) { w.begin_object().end_array(); }},
      {"closing at the top", [](JsonWriter& w) { w.null().end_array(); }},
      {"two top-level values", [](JsonWriter& w) { w.null().null(); }},
      {"left open", [](JsonWriter& w) { w.begin_array().begin_object(); }},
  };
  for (const auto& [what, step] : cases) {
    // The writer's whole life lies inside the macro, so a misuse may be reported by the offending
    // call or only by finish(). Cases such as "nothing written" and "left open" make no wrong call
    // before finish(), so only there can they be noticed.
    EXPECT_THROW(
        {
          JsonWriter w;
          step(w);
          (void)std::move(w).finish();
        },
        std::logic_error)
        << what;
  }
}

TEST(JsonText, DefaultAndMovedFromTextsReadAsNull) {
  JsonText a;
  EXPECT_EQ(a.str(), "null");
  JsonText b = JsonText::of(json::array({1, "x"}));
  EXPECT_EQ(b.str(), "[1,\"x\"]");
  JsonText c = std::move(b);
  EXPECT_EQ(b.str(), "null");  // NOLINT(bugprone-use-after-move): the promise under test
  // take() on an rvalue empties the text as a move does, and the next line checks that c then
  // reads as null.
  EXPECT_EQ(std::move(c).take(), "[1,\"x\"]");
  EXPECT_EQ(c.str(), "null");  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(JsonText::of(json(std::string("\xff"))).str(), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace vk
