/*
 * Runs the strict JSON parser on short texts and compares the parsed value or the exact error
 * message, including its line and column. Options passed along with the text change which numbers,
 * byte-order marks and repeated members are accepted, and a callback can receive records while the
 * parse is still going on. The last test covers the UTF-8 and ASCII helpers of the text toolkit.
 */
#include "base/strict_json.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace vk {
namespace {

using Options = StrictJsonOptions;

// Positions count from 1. In {"a":1,"a":2} the repeated name ends at column 10, and the error
// names column 11, just after it. With 600 opening brackets the first 512 are accepted and the
// 513th is refused.
TEST(StrictJson, RefusedTextsNameTheirPlace) {
  struct Case {
    std::string text;
    std::string detail;
  };
  const Case cases[] = {
      {"", "unexpected end of input while parsing a value at line 1 column 1"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 11"},
      {"[1,2,]", "expected a value at line 1 column 6"},
      {"{\"a\" 1}", "expected ':' at line 1 column 6"},
      {"\"\\ud800\"", "lone surrogate in a \\u escape at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 1"},
      {"01", "trailing characters at line 1 column 2"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"\xEF\xBB\xBF{}", "unexpected byte-order mark at line 1 column 1"},
      {"{\"x\":\"\xC3\"}", "invalid UTF-8 in a string at line 1 column 7"},
      {"\"a\tb\"", "control character in a string at line 1 column 3"},
      {"{\"a\":\n  [1,\n  2,,]}", "expected a value at line 3 column 5"},
      {"\"\xC3\xA9\xC3\xA9\" x",
       "trailing characters at line 1 column 6"},  // columns count characters
      {std::string(600, '['), "recursion limit exceeded at line 1 column 513"},
  };
  for (const Case& c : cases) {
    auto r = parse_strict_json(c.text);
    // ASSERT, because error() is read next and a successful result has none.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, ErrorKind::Json);
    EXPECT_EQ(r.error().detail, c.detail) << c.text;
  }
}

TEST(StrictJson, OptionsForTheFormats) {
  // Numbers: beyond the signed range an unsigned integer, then a floating-point number,
  // unless the format asks for the signed 64-bit range.
  EXPECT_TRUE(parse_strict_json("9223372036854775808")->is_number_unsigned());
  // One below the smallest signed 64-bit value, so no integer type is left for it and it becomes a
  // double.
  EXPECT_TRUE(parse_strict_json("-9223372036854775809")->is_number_float());
  Options signed64;
  signed64.signed_64 = true;
  EXPECT_EQ(parse_strict_json("-9223372036854775808", signed64)->get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(parse_strict_json("9223372036854775808", signed64).error().detail,
            "number out of the signed 64-bit range at line 1 column 1");

  // A byte-order mark skipped, a repeated member keeping the last one, in member order.
  Options lenient;
  lenient.bom = Options::Bom::Skip;
  lenient.repeats = Options::Repeats::LastWins;
  auto doc = parse_strict_json("\xEF\xBB\xBF{\"a\":1,\"b\":2,\"a\":3}", lenient);
  ASSERT_TRUE(doc);
  // The repeated "a" takes the new value 3 but keeps its first place, before "b".
  EXPECT_EQ(doc->dump(), R"({"a":3,"b":2})");
  // Skip covers a single mark; the second one is refused.
  EXPECT_FALSE(parse_strict_json("\xEF\xBB\xBF\xEF\xBB\xBF{}", lenient));

  // A rule per member: here only "id" of the records in the top-level array.
  Options rule;
  // With a rule set, a repeat is refused only where the rule returns true. In [{"id":1,"id":2}]
  // the array is depth 1 and the record depth 2, whereas an object at the top is itself depth 1,
  // so its repeated "id" passes.
  rule.refuse_repeat = [](int depth, std::string_view parent, std::string_view name) {
    return depth == 2 && parent.empty() && name == "id";
  };
  EXPECT_TRUE(parse_strict_json(R"({"id":1,"id":2})", rule));
  EXPECT_TRUE(parse_strict_json(R"([{"x":1,"x":2}])", rule));
  EXPECT_FALSE(parse_strict_json(R"([{"id":1,"id":2}])", rule));

  // Escapes, surrogate pairs and every literal.
  auto values = parse_strict_json(R"([true,false,null,-0.5e1,"\u00e9\ud83d\ude00\n"])");
  ASSERT_TRUE(values);
  EXPECT_EQ((*values)[4].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ((*values)[3].get<double>(), -5.0);
}

TEST(StrictJson, RecordsAreHandedOverOneByOne) {
  Options o;
  int seen = 0;
  // At depth 1 the elements of the top-level array are the records.
  o.record_depth = 1;
  // An error returned here ends the parse and becomes its result, with the position added to the
  // message.
  o.on_record = [&](const nlohmann::ordered_json& record) -> Status {
    ++seen;
    if (record.is_string()) return AppError::json("a record may not be a text");
    return ok_status();
  };
  auto list = parse_strict_json("[{\"a\":1},\n {\"b\":2}]", o);
  ASSERT_TRUE(list);
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(list->dump(), "[null,null]");  // read records are not kept
  // The broken {] after the refused record is not what gets reported, which shows that the parse
  // stopped at "x". Column 5 is the place just after that record.
  auto bad = parse_strict_json("[1,\n \"x\", {]", o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail, "a record may not be a text at line 2 column 5");
}

TEST(TextToolkit, TrimCaseAndUtf8) {
  EXPECT_EQ(text::trim_unicode_space("\xE3\x80\x80 a b\t\xC2\xA0"), "a b");  // U+3000, U+00A0
  EXPECT_EQ(text::trim_unicode_space("\xFF x \xFF"), "\xFF x \xFF");         // invalid bytes stay
  EXPECT_EQ(text::ascii_lower("AbC\xC3\x89"), "abc\xC3\x89");                // only ASCII
  EXPECT_TRUE(text::ascii_iequals("ABCdef", "abcDEF"));
  EXPECT_FALSE(text::ascii_iequals("abc", "abcd"));
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));  // overlong
  EXPECT_EQ(sanitize_utf8("a\xFF"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vk
