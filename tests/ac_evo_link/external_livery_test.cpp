/*
 * Exercises reading, changing and writing external_livery.json, and the GUID arithmetic behind it.
 * A document goes from read_json_file through set_external_livery_guid, which changes it in
 * memory, to write_json_pretty, which puts it on disk. The link functions then report the GUID,
 * whether the linker agrees with it, and the state of recorded copies. The fixture gives each test
 * its own temporary folder, and several tests check that a refused step leaves the document or
 * file as it was.
 */
#include "ac_evo_link/external_livery.h"

#include <gtest/gtest.h>

#include "support/part_faults.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(ParseGuid, AcceptsOnlyFiveHexGroups) {
  struct Case {
    std::string input;
    std::optional<std::string> guid;
  };
  // Surrounding white space is trimmed, including U+00A0 and U+3000, and the result is
  // lower-cased. The groups must be 8-4-4-4-12 digits: the case starting "0123456-789ab" has the
  // right total of 36 characters but its first hyphen one place early, so checking the length
  // alone would let it through.
  const std::vector<Case> cases = {
      {" 01234567-89AB-CDEF-0123-456789ABCDEF ", "01234567-89ab-cdef-0123-456789abcdef"},
      {"\t\u00a001234567-89ab-cdef-0123-456789abcdef\u3000\n",
       "01234567-89ab-cdef-0123-456789abcdef"},
      {"0123456789abcdef0123456789abcdef", std::nullopt},
      {"{01234567-89ab-cdef-0123-456789abcdef}", std::nullopt},
      {"01234567-89ab-cdef-0123-456789abcdef-0", std::nullopt},
      {"01234567-89ab-cdef-0123-456789abcdeg", std::nullopt},
      {"0123456-789ab-cdef-0123-456789abcdef", std::nullopt},
      {"01234567-89ab-cdef-0123-456789abcdef0", std::nullopt},
      {"01234567-89ab-cdef-0123 456789abcdef", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_guid(c.input), c.guid) << c.input;
}

TEST(LinkerForGuid, GivesUnsignedDecimalHalves) {
  // The 32 digits are split into two 64-bit halves: the first 16 give 1, the last 16 end in A and
  // give 10.
  EXPECT_EQ(linker_for_guid("00000000-0000-0001-0000-00000000000A"), (LiveryLinker{"1", "10"}));
  // Sixteen f digits are 2^64 - 1, which does not fit a signed 64-bit integer; the halves must be
  // handled as unsigned.
  EXPECT_EQ(linker_for_guid("ffffffff-ffff-ffff-0000-000000000001"),
            (LiveryLinker{"18446744073709551615", "1"}));
  EXPECT_EQ(linker_for_guid("00000000-0000-0000-0000-000000000000"), (LiveryLinker{"0", "0"}));
  EXPECT_EQ(linker_for_guid("not a guid"), std::nullopt);
}

class ExternalLivery : public ::testing::Test {
 protected:
  fs::path file(const fs::path& folder) const { return folder / "external_livery.json"; }
  TempDir dir;
  // Must stay below dir: members are initialised in declaration order, and this path is built from
  // dir.
  fs::path livery = dir / "livery";
};

TEST_F(ExternalLivery, RewriteKeepsMembersInPlaceAndAppendsNewOnes) {
  // The input starts with a byte-order mark, which the reader accepts and the writer does not put
  // back.
  write_file(file(livery),
             "\xEF\xBB\xBF{\"x\": 1.5e3, \"car_guid\": \"old\", \"livery_linker\": {\"c\": 1},"
             " \"y\": {\"nested\": [true, null]}, \"empty\": {}, \"list\": []}");
  auto doc = read_json_file(file(livery));
  ASSERT_TRUE(doc);
  ASSERT_TRUE(set_external_livery_guid(*doc, "00000000-0000-0001-0000-00000000000a"));
  ASSERT_TRUE(write_json_pretty(file(livery), *doc));
  // car_guid and livery_linker keep their places between "x" and "y". The old linker object is
  // replaced, not merged, so its member "c" is gone. Numbers are written anew from their value
  // (1.5e3 becomes 1500.0), empty containers stay on one line, and the text ends with a newline.
  EXPECT_EQ(read_file(file(livery)),
            "{\n"
            "  \"x\": 1500.0,\n"
            "  \"car_guid\": \"00000000-0000-0001-0000-00000000000a\",\n"
            "  \"livery_linker\": {\n"
            "    \"a\": \"1\",\n"
            "    \"b\": \"10\"\n"
            "  },\n"
            "  \"y\": {\n"
            "    \"nested\": [\n"
            "      true,\n"
            "      null\n"
            "    ]\n"
            "  },\n"
            "  \"empty\": {},\n"
            "  \"list\": []\n"
            "}\n");

  // With neither member present, both go to the end, car_guid first. The ordered JSON type matters
  // here: the default nlohmann object would sort the keys.
  ojson fresh = ojson::parse(R"({"x": 1, "y": 2})");
  ASSERT_TRUE(set_external_livery_guid(fresh, "ffffffff-ffff-ffff-0000-000000000001"));
  std::vector<std::string> keys;
  for (auto it = fresh.begin(); it != fresh.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "y", "car_guid", "livery_linker"}));
  EXPECT_EQ(fresh["livery_linker"].dump(), R"({"a":"18446744073709551615","b":"1"})");
}

TEST_F(ExternalLivery, RefusalsLeaveTheDocumentUnchanged) {
  // Only an object can take the members, so an array is refused even though the GUID is valid.
  ojson array = ojson::parse("[1, 2]");
  auto r = set_external_livery_guid(array, "00000000-0000-0001-0000-00000000000a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_key("backend.error.noJsonObject"));
  EXPECT_EQ(r.error().message.params.at("file").text, "external_livery.json");
  EXPECT_EQ(array.dump(), "[1,2]");

  ojson obj = ojson::parse(R"({"car_guid": "keep"})");
  // Braces make the GUID invalid. The error carries the text as it was given, and the old car_guid
  // stays.
  r = set_external_livery_guid(obj, "{00000000-0000-0001-0000-00000000000a}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_key("backend.error.invalidGuid"));
  EXPECT_EQ(r.error().message.params.at("guid").text, "{00000000-0000-0001-0000-00000000000a}");
  EXPECT_EQ(obj.dump(), R"({"car_guid":"keep"})");
}

TEST_F(ExternalLivery, PrefixReachesEveryTexturePathMember) {
  // A member is changed when its name ends in "texture_path", in exactly this case, and its value
  // is a non-empty text. The search goes down through arrays and objects, also below a matching
  // member that is itself an object, as with obj_texture_path.
  ojson doc = ojson::parse(R"({
    "texture_path": "a.png",
    "diffuse_texture_path": "",
    "Texture_Path": "b.png",
    "texture_paths": "c.png",
    "number_texture_path": 5,
    "materials": [{"layers": [{"mask_texture_path": "m.png"}]}],
    "obj_texture_path": {"inner_texture_path": "i.png"}
  })");
  ASSERT_TRUE(set_external_livery_guid(doc, "00000000-0000-0001-0000-00000000000a", "../base/"));
  EXPECT_EQ(doc["texture_path"], "../base/a.png");
  EXPECT_EQ(doc["diffuse_texture_path"], "");
  EXPECT_EQ(doc["Texture_Path"], "b.png");
  EXPECT_EQ(doc["texture_paths"], "c.png");
  EXPECT_EQ(doc["number_texture_path"], 5);
  EXPECT_EQ(doc["materials"][0]["layers"][0]["mask_texture_path"], "../base/m.png");
  EXPECT_EQ(doc["obj_texture_path"]["inner_texture_path"], "../base/i.png");
  prefix_texture_paths(doc, "../base/");  // no test for an existing prefix
  EXPECT_EQ(doc["texture_path"], "../base/../base/a.png");
}

TEST_F(ExternalLivery, MalformedFileGivesLineAndColumnAndIsLeftAlone) {
  const std::string broken = "{\n  \"car_guid\": \"x\",\n  \"y\": }\n";
  write_file(file(livery), broken);
  auto doc = read_json_file(file(livery));
  ASSERT_FALSE(doc);
  ASSERT_TRUE(doc.error().is_key("backend.error.invalidFile"));
  const std::string error = doc.error().message.params.at("error").text;
  // In the third line, two spaces, the quoted y, the colon and a space fill columns 1 to 7, so the
  // stray brace is at column 8.
  EXPECT_NE(error.find(" at line 3 column 8"), std::string::npos) << error;
  EXPECT_EQ(doc.error().message.params.at("path").text, file(livery).string());
  EXPECT_EQ(read_file(file(livery)), broken);

  struct Bad {
    const char* name;
    std::string text;
  };
  // Exactly one JSON value is allowed, after at most one byte-order mark; comments are not
  // accepted as an extension.
  const std::vector<Bad> bad = {{"trailing data", "{} x"},
                                {"two values", "{}{}"},
                                {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}"},
                                {"empty", ""},
                                {"comment", "{} // c"}};
  for (const Bad& b : bad) {
    write_file(file(livery), b.text);
    EXPECT_FALSE(read_json_file(file(livery))) << b.name;
  }
  auto missing = read_json_file(dir / "none" / "external_livery.json");
  ASSERT_FALSE(missing);
  // A file that is not there is told apart from one with bad content by the error kind.
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
}

TEST_F(ExternalLivery, AFailedWriteLeavesTheFormerFile) {
  write_file(file(livery), "{}");
  {
    // The fault is tied to the part name derived from this target. The inner block ends the
    // object's lifetime before the next case, which is about a different refusal.
    test::FailingParts fail({platform::part_stem(file(livery))});
    EXPECT_FALSE(write_json_pretty(file(livery), ojson::parse(R"({"a":1})")));
    EXPECT_EQ(read_file(file(livery)), "{}");
  }
  // Text that cannot be written as JSON is refused before anything is written.
  ojson bad = ojson::object();
  // The byte 0xFF occurs in no valid UTF-8 text. The document can hold it, but serialising it
  // fails, and that must come back as an error result with the old file intact.
  bad["x"] = std::string("\xff");
  auto r = write_json_pretty(file(livery), bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_key("backend.raw"));
  EXPECT_EQ(read_file(file(livery)), "{}");
}

TEST_F(ExternalLivery, LinkReadsGuidAndLinkerMatch) {
  struct Case {
    const char* name;
    std::string text;
    // Two levels of optional: no link at all means the file could not be read as JSON, while a
    // link whose linker_matches is empty means the document has no livery_linker.
    std::optional<ExternalLiveryLink> link;
  };
  const std::string g = "00000000-0000-0001-0000-00000000000a";
  // The GUID is trimmed and lower-cased even when it is invalid, and a missing or non-text one
  // reads as empty. A linker that is present matches only if it holds the decimal halves as texts:
  // "1" and "10" match, the numbers 1 and 10 do not. Without a valid GUID there is nothing to
  // match, so the result is false.
  const std::vector<Case> cases = {
      {"matching",
       R"({"car_guid": " 00000000-0000-0001-0000-00000000000A ", "livery_linker": {"a": "1", "b": "10"}})",
       ExternalLiveryLink{g, true}},
      {"numbers instead of texts",
       R"({"car_guid": "00000000-0000-0001-0000-00000000000a", "livery_linker": {"a": 1, "b": 10}})",
       ExternalLiveryLink{g, false}},
      {"without linker", R"({"car_guid": "00000000-0000-0001-0000-00000000000a"})",
       ExternalLiveryLink{g, std::nullopt}},
      {"linker with invalid guid", R"({"car_guid": "nope", "livery_linker": {"a": "0", "b": "0"}})",
       ExternalLiveryLink{"nope", false}},
      {"linker without guid", R"({"livery_linker": {"a": "0", "b": "0"}})",
       ExternalLiveryLink{"", false}},
      {"linker not an object",
       R"({"car_guid": "00000000-0000-0001-0000-00000000000a", "livery_linker": 3})",
       ExternalLiveryLink{g, false}},
      {"guid not a text", R"({"car_guid": 5})", ExternalLiveryLink{"", std::nullopt}},
      {"array document", "[]", ExternalLiveryLink{"", std::nullopt}},
      {"with BOM", "\xEF\xBB\xBF{\"car_guid\": \"X\"}", ExternalLiveryLink{"x", std::nullopt}},
      // Full Unicode lower-casing, not only ASCII: " ÄBC-1 " reads as "äbc-1".
      {"non-ASCII capitals", "{\"car_guid\": \" \u00c4BC-1 \"}",
       ExternalLiveryLink{"\u00e4bc-1", std::nullopt}},
      {"final sigma and dotted capital I", "{\"car_guid\": \"\u03a3\u0391\u03a3 \u0130\"}",
       ExternalLiveryLink{"\u03c3\u03b1\u03c2 i\u0307", std::nullopt}},
      {"malformed", "{", std::nullopt},
  };
  for (const Case& c : cases) {
    write_file(file(livery), c.text);
    auto link = read_external_livery_link(livery);
    // Has to stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(link.has_value(), c.link.has_value()) << c.name;
    if (!link) continue;
    EXPECT_EQ(link->car_guid, c.link->car_guid) << c.name;
    EXPECT_EQ(link->linker_matches, c.link->linker_matches) << c.name;
  }
  EXPECT_FALSE(read_external_livery_link(dir / "missing"));
}

TEST_F(ExternalLivery, LinkInfoListsRecordedCopies) {
  AcEvoFolders folders;
  folders.livery_folder = dir.path();
  write_file(file(livery), R"({"car_guid": "ABC"})");
  write_file(file(dir / "copy1"), R"({"car_guid": "Def", "texture_path": "../livery/a.png"})");
  write_file(file(dir / "copy2"), R"({"car_guid": "g", "texture_path": "a.png"})");
  // Not JSON, yet the text contains a quote followed by "../". The copy is reported as not
  // existing but with shared textures, so sharing is judged from the raw text and not from parsed
  // members.
  write_file(file(dir / "copy3"), "not json \"../");
  auto info =
      ac_evo_link_info(livery, {"copy1", "gone", "bad\\name", "..", "copy2", "copy3"}, folders);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->car_guid, "abc");
  EXPECT_EQ(info->linker_matches, std::nullopt);
  // Six names go in and four come out, in the given order. The name with a backslash and ".." are
  // dropped, while "gone" is a valid name and stays listed as not existing.
  ASSERT_EQ(info->copies.size(), 4u);
  const auto& c = info->copies;
  EXPECT_EQ(c[0].folder, "copy1");
  EXPECT_TRUE(c[0].exists);
  EXPECT_EQ(c[0].car_guid, "def");
  EXPECT_TRUE(c[0].shared_textures);
  EXPECT_EQ(c[1].folder, "gone");
  EXPECT_FALSE(c[1].exists);
  EXPECT_EQ(c[1].car_guid, "");
  EXPECT_FALSE(c[1].shared_textures);
  EXPECT_EQ(c[2].folder, "copy2");
  EXPECT_FALSE(c[2].shared_textures);
  EXPECT_EQ(c[3].folder, "copy3");
  EXPECT_FALSE(c[3].exists);
  EXPECT_TRUE(c[3].shared_textures);

  // The livery's own file is required: without it the whole call fails, although copy1 is still
  // there.
  fs::remove(file(livery));
  EXPECT_FALSE(ac_evo_link_info(livery, {"copy1"}, folders));
}

}  // namespace
}  // namespace vk
