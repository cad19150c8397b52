/*
 * Checks the INI reader and writer: parse_ini turns text into an IniDocument, whose general
 * entries and named sections keep file order, and write_ini turns a document back into text.
 * Reading keeps duplicate keys, while set leaves just one. Malformed text is checked for its error
 * kind and for a detail that gives the place without quoting the line.
 */
#include <gtest/gtest.h>

#include "settings/ini.h"

namespace vk {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(IniParse, ReaderRules) {
  struct Case {
    const char* text;
    Entries general;
  };
  // Quotes are taken off only as a pair, so "open without its end keeps the quote. The first =
  // splits the line, so eq=a=b gives the value a=b.
  const Case cases[] = {
      {"a=1\r\nb = two words \r\n", {{"a", "1"}, {"b", "two words"}}},
      {"  indented = x\n", {{"indented", "x"}}},
      {"q=\"quoted value\"\ns='single'\n", {{"q", "quoted value"}, {"s", "single"}}},
      {"half=\"open\n", {{"half", "\"open"}}},
      {"path=C:\\Users\\me\\Liveries\n", {{"path", "C:\\Users\\me\\Liveries"}}},
      {"; comment\n# another\n\nk=v\n", {{"k", "v"}}},
      {"empty=\n", {{"empty", ""}}},
      {"colon: value\n", {{"colon", "value"}}},
      {"eq=a=b\n", {{"eq", "a=b"}}},
      {"dup=1\ndup=2\n", {{"dup", "1"}, {"dup", "2"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto doc = parse_ini(c.text);
    ASSERT_TRUE(doc) << c.text;
    EXPECT_EQ(doc->general, c.general) << c.text;
    EXPECT_TRUE(doc->sections.empty()) << c.text;
  }
}

TEST(IniParse, SectionsKeepOrder) {
  auto doc = parse_ini("a=1\n[one]\nx=1\n[ two ]\ny=2\nz=3\n[empty]\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->general, (Entries{{"a", "1"}}));
  ASSERT_EQ(doc->sections.size(), 3u);
  EXPECT_EQ(doc->sections[0].name, "one");
  EXPECT_EQ(doc->sections[1].name, "two");
  EXPECT_EQ(doc->sections[1].entries, (Entries{{"y", "2"}, {"z", "3"}}));
  EXPECT_TRUE(doc->sections[2].entries.empty());
}

TEST(IniParse, MalformedTextFailsWithPositionButNotTheLine) {
  const char* cases[] = {
      "ok=1\njust-a-word-secret\n",
      "[unclosed-secret\n",
      "= value-secret\n",
      "good=1\n\xff\xfe=bad\n",
  };
  for (const char* text : cases) {
    auto doc = parse_ini(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_EQ(doc.error().kind, ErrorKind::Ini);
    EXPECT_EQ(doc.error().detail.find("secret"), std::string::npos) << doc.error().detail;
  }
  // The bad line is the second one, so the detail starts with its number, counted from one, and a
  // colon.
  EXPECT_EQ(parse_ini("ok=1\nnoequals\n").error().detail.substr(0, 2), "2:");
}

TEST(IniDocumentTest, SetMovesKeyToTheEndAndDropsDuplicates) {
  IniDocument doc;
  doc.general = {{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", "4"}};
  // Both old entries of a go and the new one is appended, which leaves b, c, a.
  doc.set("a", "new");
  EXPECT_EQ(doc.general, (Entries{{"b", "2"}, {"c", "4"}, {"a", "new"}}));
  EXPECT_EQ(doc.get("a"), "new");
  EXPECT_EQ(doc.get("missing"), std::nullopt);
}

TEST(IniWrite, CrLfAndSectionsAfterEmptyLine) {
  IniDocument doc;
  doc.general = {{"k", "v"}, {"path", "C:\\x"}};
  doc.sections = {{"empty", {}}, {"sec", {{"a", "b"}}}};
  // The section without entries is not written, so the blank line is followed directly by [sec].
  EXPECT_EQ(write_ini(doc), "k=v\r\npath=C:\\x\r\n\r\n[sec]\r\na=b\r\n");
  auto back = parse_ini(write_ini(doc));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->general, doc.general);
}

}  // namespace
}  // namespace vk
