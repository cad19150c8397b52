/*
 * Checks how the game's menuSettings.json is decoded, parsed and put to use. Bytes first become
 * UTF-8 text whatever their encoding, the parser then takes texCap and texDDS out of the JSON, and
 * read_menu_settings joins both steps for a documents folder. The later tests build on that
 * result: resolve_dds_variants chooses texture sizes from a setting or from texCap, and acc_check
 * reports folders and settings as JSON. Tests that look at log lines raise the log level first,
 * since that level is shared by the process.
 */
#include <gtest/gtest.h>

#include "dds/acc_check.h"
#include "dds/menu_settings.h"
#include "dds/variants.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// Encodes ASCII by pairing each byte with a zero byte, after it for little-endian and before it
// for big-endian. A character outside ASCII would need real conversion, so tests with such text
// spell out the bytes.
std::string utf16(std::string_view ascii, bool le, bool bom) {
  std::string out;
  if (bom) out += le ? "\xFF\xFE" : "\xFE\xFF";
  for (char c : ascii) {
    out += le ? std::string{c, '\0'} : std::string{'\0', c};
  }
  return out;
}

TEST(TextDecoding, ByteOrderMarksAndGuesses) {
  // U+FFFD in UTF-8, the character that stands in for input that cannot be decoded.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // Inputs with zero bytes give their length, because a plain literal would end at the first zero.
  // Literals are split after an escape such as \xFE where a letter like A follows, which would
  // otherwise be read as another hex digit. In the surrogate pair case the units D83D and DE00
  // combine to U+1F600, which is F0 9F 98 80 in UTF-8.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"one byte", "a", "a"},
      {"one zero byte", std::string(1, '\0'), std::string(1, '\0')},
      {"utf-8 mark only", "\xEF\xBB\xBF", ""},
      {"utf-8 with mark", "\xEF\xBB\xBF{}", "{}"},
      {"cut utf-8 mark", "\xEF\xBB", fffd},
      {"utf-8 without mark", "{\"a\":\"\xC3\xA9\"}", "{\"a\":\"\xC3\xA9\"}"},
      {"ill-formed utf-8",
       "a\xFF"
       "b",
       "a" + fffd + "b"},
      {"utf-16le with mark", utf16("{}", true, true), "{}"},
      {"utf-16be with mark", utf16("{}", false, true), "{}"},
      {"utf-16le guessed", utf16("{}", true, false), "{}"},
      {"utf-16be guessed", utf16("{}", false, false), "{}"},
      {"le mark then a zero unit", std::string("\xFF\xFE\0\0", 4), std::string(1, '\0')},
      {"odd length drops the last byte",
       std::string("\xFF\xFE"
                   "A\0B",
                   5),
       "A"},
      {"surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      {"high surrogate then a letter",
       std::string("\xFF\xFE\x00\xD8"
                   "A\0",
                   6),
       fffd + "A"},
      {"lone low surrogate", std::string("\xFF\xFE\x00\xDC", 4), fffd},
      {"high surrogate at the end", std::string("\xFE\xFF\xD8\x00", 4), fffd},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_text_with_bom(c.bytes), c.text) << c.name;
}

TEST(MenuSettingsParse, AcceptedForms) {
  using O = std::optional<std::int64_t>;
  struct Case {
    std::string json;
    O cap, dds;
  };
  const std::vector<Case> cases = {
      {R"({"texCap": 2, "texDDS": 1})", 2, 1},
      {"{}", {}, {}},
      {R"({"texCap": null})", {}, {}},
      {"[1]", 1, {}},
      {"[]", {}, {}},
      {"[0, 2]", 0, 2},
      {R"({"texCap": -9223372036854775808})", INT64_MIN, {}},
      {R"({"texDDS": 9223372036854775807})", {}, INT64_MAX},
      {R"({"texCap": 1, "other": {"a": [1, "two", 3.5e2, true, null, {"b": []}]}})", 1, {}},
      {" \t\r\n{\"TexCap\": 5, \"texcap\": \"x\"}\n", {}, {}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"texCap\": 0}", 0, {}},
      {R"({"tex\u0043ap": 2})", 2, {}},
  };
  for (const Case& c : cases) {
    auto m = parse_menu_settings(c.json);
    ASSERT_TRUE(m.ok()) << c.json << ": " << m.error().detail;
    EXPECT_EQ(m->tex_cap, c.cap) << c.json;
    EXPECT_EQ(m->tex_dds, c.dds) << c.json;
  }
}

TEST(MenuSettingsParse, RefusedFormsNameLineAndColumn) {
  struct Case {
    std::string json;
    std::string where;  // the end of the description
  };
  // For a value of the wrong kind the column is the one after the value: in {"texCap": 1.0} the
  // number fills columns 12 to 14 and the error names 15. Columns count characters, not bytes: the
  // stray x after the two accented letters is at 12, though it is the 14th byte. The last case
  // must be refused at column 258 instead of recursing through 100000 brackets.
  const std::vector<Case> cases = {
      {"{\n  \"texCap\": 1,\n  \"texCap\": 1\n}", " at line 3 column 11"},
      {"{\"texCap\": 1.0}", " at line 1 column 15"},
      {"{\"texCap\": 1e0}", " at line 1 column 15"},
      {"{\"texCap\": true}", " at line 1 column 16"},
      {"{\"texCap\": \"1\"}", " at line 1 column 15"},
      {"{\"texCap\": [1]}", " at line 1 column 15"},
      {"{\"texCap\": {}}", " at line 1 column 14"},
      {"{\"texCap\": 9223372036854775808}", " at line 1 column 31"},
      {"{\"texCap\": -9223372036854775809}", " at line 1 column 32"},
      {"[1, 2, 3]", " at line 1 column 8"},
      {"", " at line 1 column 1"},
      {"   \n ", " at line 2 column 2"},
      {"{} x", " at line 1 column 4"},
      {"\"texCap\"", " at line 1 column 1"},
      {"1", " at line 1 column 1"},
      {"null", " at line 1 column 1"},
      {"{\"a\": [1, }", " at line 1 column 11"},
      {"{\"a\": tru}", " at line 1 column 7"},
      {"{\"texCap\": 01}", " at line 1 column 13"},
      {"{\"a\": \"\xC3\xA9\xC3\xA9\" x}", " at line 1 column 12"},
      {std::string(100000, '[') + std::string(100000, ']'),
       "recursion limit exceeded at line 1 column 258"},
  };
  for (const Case& c : cases) {
    auto m = parse_menu_settings(c.json);
    ASSERT_FALSE(m.ok()) << c.json.substr(0, 40);
    const std::string& d = m.error().detail;
    EXPECT_GE(d.size(), c.where.size());
    // Compares just the end of the description. The min keeps the start from wrapping below zero
    // when the text is shorter than expected; substr would then throw instead of reporting a
    // mismatch.
    EXPECT_EQ(d.substr(d.size() - std::min(d.size(), c.where.size())), c.where)
        << c.json.substr(0, 40) << " -> " << d;
  }
  // The table above checks positions for this case, so the wording is checked here.
  EXPECT_NE(
      parse_menu_settings("{\"texCap\": 1, \"texCap\": 1}").error().detail.find("duplicate field"),
      std::string::npos);
}

TEST(MenuSettingsFile, EveryEncodingReadsTheSame) {
  const std::string content = R"({"texCap": 2, "texDDS": 1, "fov": 56.5, "name": "x"})";
  // The last entry puts three little-endian marks before the content. Decoding takes the first as
  // the byte order, the other two become U+FEFF characters in the text, and the parser has to skip
  // them.
  const std::vector<std::pair<const char*, std::string>> files = {
      {"utf-16le mark", utf16(content, true, true)},
      {"utf-16be mark", utf16(content, false, true)},
      {"utf-16le", utf16(content, true, false)},
      {"utf-16be", utf16(content, false, false)},
      {"utf-8 mark", "\xEF\xBB\xBF" + content},
      {"utf-8", content},
      {"marks after decoding", utf16("\xEF\xBB\xBF", true, true).substr(0, 2) +
                                   std::string("\xFF\xFE\xFF\xFE", 4) +
                                   utf16(content, true, false)},
  };
  for (const auto& [name, bytes] : files) {
    // A new folder for each encoding, so no file of the previous round can be read by mistake.
    test::TempDir dir;
    test::write_file(dir / "Config" / "menuSettings.json", bytes);
    auto m = read_menu_settings(dir.path());
    ASSERT_TRUE(m.ok()) << name << ": " << translate(to_message(m.error()));
    EXPECT_EQ(*m, (MenuSettings{2, 1})) << name;
  }
}

TEST(MenuSettingsFile, ReadAndParseErrorsCarryThePath) {
  test::TempDir dir;
  auto missing = read_menu_settings(dir.path());
  ASSERT_FALSE(missing.ok());
  Message m = to_message(missing.error());
  EXPECT_EQ(m.key, "backend.error.readFile");
  EXPECT_EQ(m.params.at("path").text, (dir / "Config" / "menuSettings.json").string());
  // Error 2 is ENOENT on Linux: the file does not exist.
  EXPECT_NE(m.params.at("error").text.find("os error 2"), std::string::npos);

  test::write_file(dir / "Config" / "menuSettings.json", "{\"texCap\": 1.0}");
  auto bad = read_menu_settings(dir.path());
  ASSERT_FALSE(bad.ok());
  m = to_message(bad.error());
  EXPECT_EQ(m.key, "backend.error.parseJson");
  EXPECT_EQ(m.params.at("path").text, (dir / "Config" / "menuSettings.json").string());
  EXPECT_NE(m.params.at("error").text.find(" at line 1 column 15"), std::string::npos);

  // With a folder in place of the file the read fails, so the error is about reading and not about
  // parsing.
  fs::remove(dir / "Config" / "menuSettings.json");
  fs::create_directories(dir / "Config" / "menuSettings.json");
  EXPECT_EQ(to_message(read_menu_settings(dir.path()).error()).key, "backend.error.readFile");
}

TEST(DdsVariants, NamesAndSizes) {
  EXPECT_EQ(dds_file_name("decals", Variant{1}), "decals_1.dds");
  EXPECT_EQ(dds_source_file_name("sponsors"), "sponsors.png");
  EXPECT_EQ(variant_debug_text(Variant{2}), "Variant(2)");
  EXPECT_EQ(variant_side(2048, Variant{2}), 512u);
  // The side is halved once per level but stays at least 1: 3 halved twice would be 0.
  EXPECT_EQ(variant_side(1, Variant{2}), 1u);
  EXPECT_EQ(variant_side(3, Variant{2}), 1u);
}

TEST(DdsVariants, ResolvedFromTheSettingOrFromTexCap) {
  // Lets warnings through to LogCapture whatever level an earlier test left behind.
  log::set_max_level(log::Level::Trace);
  struct Case {
    const char* setting;
    const char* menu;  // nullptr: no menuSettings.json
    std::vector<int> levels;
    const char* warning;  // nullptr: none
  };
  // A list of levels wins over the menu file and comes back sorted and without duplicates: "2, _1,
  // 1" gives 1 and 2. "auto" in any case, an empty setting and a list without a usable level such
  // as "7" turn to texCap. If texCap is absent, null, out of range or in a file that does not
  // parse, the result is level 1 with one warning; texDDS is not used in its place.
  const std::vector<Case> cases = {
      {"0,2", nullptr, {0, 2}, nullptr},
      {"2, _1, 1", "{\"texCap\": 0}", {1, 2}, nullptr},
      {"auto", "{\"texCap\": 0}", {0}, nullptr},
      {"AUTO", "{\"texCap\": 2}", {2}, nullptr},
      {"", "{\"texCap\": 1}", {1}, nullptr},
      {"auto",
       "{\"texCap\": 3}",
       {1},
       "texCap Some(3) not usable for auto dds generation, using Variant(1)"},
      {"auto",
       "{\"texCap\": -1}",
       {1},
       "texCap Some(-1) not usable for auto dds generation, using Variant(1)"},
      {"auto", nullptr, {1}, "texCap None not usable for auto dds generation, using Variant(1)"},
      {"auto",
       "{\"texDDS\": 2}",
       {1},
       "texCap None not usable for auto dds generation, using Variant(1)"},
      {"auto",
       "{\"texCap\": null}",
       {1},
       "texCap None not usable for auto dds generation, using Variant(1)"},
      {"auto",
       "{\"texCap\": 2",
       {1},
       "texCap None not usable for auto dds generation, using Variant(1)"},
      {"7", "{\"texCap\": 2}", {2}, nullptr},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    if (c.menu) test::write_file(dir / "Config" / "menuSettings.json", c.menu);
    test::LogCapture logs;
    std::vector<int> got;
    // The capture is already in place here, so warnings logged during the call are recorded.
    for (Variant v : resolve_dds_variants(c.setting, dir.path())) got.push_back(v.level);
    EXPECT_EQ(got, c.levels) << c.setting << " " << (c.menu ? c.menu : "-");
    auto lines = logs.lines();
    if (c.warning) {
      ASSERT_EQ(lines.size(), 1u) << c.setting;
      EXPECT_EQ(lines[0].level, log::Level::Warn);
      EXPECT_EQ(lines[0].target, "velmora_korrivane_lib::dds");
      EXPECT_EQ(lines[0].message, c.warning);
    } else {
      // GoogleTest evaluates the streamed text just when the expectation fails, and then there is
      // a first line to show.
      EXPECT_TRUE(lines.empty()) << c.setting << ": " << lines[0].message;
    }
  }
}

TEST(AccCheck, ReportsFoldersFlagsAndMenuSettings) {
  log::set_max_level(log::Level::Trace);
  test::TempDir dir;
  fs::create_directories(dir / "docs" / "Customs" / "Liveries");
  test::write_file(dir / "docs" / "Config" / "menuSettings.json",
                   utf16(R"({"texCap": 2, "texDDS": 1, "x": [1]})", true, true));
  Settings s;
  s.acc_documents_folder = (dir / "docs").string();
  // The check still looks at folders and settings when the game is switched off; the flag is
  // merely reported.
  s.acc_enabled = false;
  auto reply = acc_check(s);
  ASSERT_TRUE(reply.ok());
  const std::string docs = (dir / "docs").string();
  // Comparing dumps of ordered JSON also fixes the order of the fields. No livery folder is set,
  // so it is derived from the documents folder.
  EXPECT_EQ(reply->dump(),
            nlohmann::ordered_json({{"enabled", false},
                                    {"documents_folder", docs},
                                    {"documents_folder_exists", true},
                                    {"livery_folder", docs + "/Customs/Liveries"},
                                    {"livery_folder_exists", true},
                                    {"cars_folder", docs + "/Customs/Cars"},
                                    {"menu_settings", {{"texCap", 2}, {"texDDS", 1}}},
                                    {"menu_settings_error", nullptr}})
                .dump());
}

TEST(AccCheck, MissingFoldersAndBrokenMenuSettings) {
  log::set_max_level(log::Level::Trace);
  test::TempDir dir;
  test::write_file(dir / "docs-file", "x");
  Settings s;
  // A plain file stands where the folder should be. The path exists, yet the reply must say that
  // the folder does not.
  s.acc_documents_folder = (dir / "docs-file").string();
  s.livery_folder = (dir / "nowhere").string();
  test::LogCapture logs;
  auto reply = acc_check(s);
  ASSERT_TRUE(reply.ok());
  // A missing menu file does not fail the check. The reply carries the error in its own field and
  // the log gets a line as well.
  EXPECT_EQ((*reply)["enabled"], true);
  EXPECT_EQ((*reply)["documents_folder_exists"], false);
  EXPECT_EQ((*reply)["livery_folder"], (dir / "nowhere").string());
  EXPECT_EQ((*reply)["livery_folder_exists"], false);
  EXPECT_TRUE((*reply)["menu_settings"].is_null());
  EXPECT_EQ((*reply)["menu_settings_error"]["key"], "backend.error.readFile");
  EXPECT_TRUE(logs.contains("Could not retrieve menu settings: "));

  // A folder path that is not UTF-8 cannot travel as JSON text.
  s.acc_documents_folder = (dir / "bad\xFF").string();
  // Here the whole call fails, unlike with a missing folder. The message shows the byte FF as
  // U+FFFD so that it is valid text itself.
  auto refused = acc_check(s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      translate(to_message(refused.error())),
      "Invalid " + (dir / "bad\xEF\xBF\xBD").string() + ": path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace vk
