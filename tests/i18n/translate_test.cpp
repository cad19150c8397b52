/*
 * Pins down the English text produced from messages and the catalogue behind it. The first tests
 * give translate messages with present, missing and nested parameters and compare the exact
 * wording, including the choice between singular and plural. The middle ones compare the two JSON
 * writers and the text of the application errors. The last ones read the embedded en.json itself:
 * its order and number of keys, whether its entries can be filled, and how its nested groups are
 * flattened into dotted keys. A change of wording or a new key in the catalogue therefore needs a
 * change here too.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "i18n/error.h"
#include "i18n/message.h"
#include "platform/embedded.h"

namespace vk {
namespace {

TEST(TranslatePlural, OneOnlyForTheNumberOne) {
  struct Case {
    Message message;
    const char* text;
  };
  // The singular needs a numeric parameter equal to 1. Counts of 0 and -1, the text "1" and a
  // missing count take the plural, and the missing one leaves its placeholder standing. In the
  // last case the outer message picks its form by its own count of 1, while the nested summary
  // uses 3.
  const Case cases[] = {
      {Message("backend.status.created").number("count", 1), "Created 1 livery file"},
      {Message("backend.status.created").number("count", 2), "Created 2 livery files"},
      {Message("backend.status.created").number("count", 0), "Created 0 livery files"},
      {Message("backend.status.created").number("count", -1), "Created -1 livery files"},
      {Message("backend.status.created").text("count", "1"), "Created 1 livery files"},
      {Message("backend.status.created"), "Created {count} livery files"},
      {Message("backend.sync.done").number("count", 1), "Synced 1 livery."},
      {Message("backend.sync.done").number("count", 7), "Synced 7 liveries."},
      {Message("backend.sync.partial").number("count", 1).number("failed", 2),
       "Synced 1 livery, 2 failed."},
      {Message("backend.status.withDds")
           .number("count", 1)
           .nested("summary", Message("backend.status.updated").number("count", 3)),
       "Updated 3 livery files, generated 1 dds file"},
  };
  for (const auto& c : cases) EXPECT_EQ(translate(c.message), c.text) << c.message.key;
}

TEST(TranslatePlaceholders, MissingParametersStayAsWritten) {
  EXPECT_EQ(translate(Message("backend.error.checksum").text("expected", "abc")),
            "checksum mismatch: expected abc, got {actual}");
  EXPECT_EQ(translate(Message("backend.error.invalidGuid").text("guid", "x-1")),
            "Invalid GUID \"x-1\"");
  EXPECT_EQ(translate(Message("backend.status.invalidFolder").text("folder", "a/b")),
            "Invalid folder name \"a/b\"");
  // A value that looks like a placeholder is not filled again.
  EXPECT_EQ(translate(Message("backend.sync.checked").text("folder", "{folder}")),
            "Checked {folder}");
}

TEST(TranslatePlaceholders, TemplateScanning) {
  // The key plays no part here: the message just carries the parameters for templates handed
  // directly to fill_template.
  Message m = Message("x").text("a", "A").number("n", -12);
  // A brace without a partner, an empty pair and an unknown name are copied as they stand, so a
  // faulty template still gives readable text. Doubled braces are no escape: {{a}} comes out
  // unchanged, while in {a}} the name is filled and the spare brace remains.
  const std::pair<const char*, const char*> cases[] = {
      {"{a} and {n}", "A and -12"},
      {"open { brace", "open { brace"},
      {"tail {a", "tail {a"},
      {"empty {} pair", "empty {} pair"},
      {"{unknown}{a}", "{unknown}A"},
      {"{{a}}", "{{a}}"},
      {"{a}}", "A}"},
      {"", ""},
  };
  for (const auto& [tmpl, text] : cases) EXPECT_EQ(fill_template(tmpl, m), text) << tmpl;
}

TEST(TranslateMissingKey, KeyWithParametersInNameOrder) {
  EXPECT_EQ(translate(Message("backend.nope").text("path", "/x").number("count", 3)),
            "backend.nope (count=3, path=/x)");
  EXPECT_EQ(translate(Message("backend.nope")), "backend.nope");
  // Group keys are not entries.
  EXPECT_EQ(translate(Message("backend.error")), "backend.error");
  // Even when the outer key is unknown, a nested message is translated, so the list shows Deleted
  // and not its key.
  EXPECT_EQ(translate(Message("backend.nope").nested("m", Message("backend.status.deleted"))),
            "backend.nope (m=Deleted)");
}

TEST(TranslateNested, InnerMessageInEnglish) {
  Message m = Message("backend.sync.tagged")
                  .text("livery", "Team #7")
                  .nested("message", Message("backend.status.deleted"));
  EXPECT_EQ(translate(m), "[Team #7] Deleted");
  // The {} is an empty Message. It renders as an empty text, and the blank from the template stays
  // behind the bracket.
  Message empty_inner = Message("backend.sync.tagged").text("livery", "x").nested("message", {});
  EXPECT_EQ(translate(empty_inner), "[x] ");
}

TEST(ErrorMessages, EveryVariantAndItsEnglishText) {
  struct Case {
    AppError error;
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {AppError::of_key("backend.error.noApiKey"), R"({"key":"backend.error.noApiKey"})",
       "No API key configured"},
      {AppError::of_status(404, "https://h/api/v2/x"),
       R"({"key":"backend.error.status","params":{"status":404,"url":"https://h/api/v2/x"}})",
       "Invalid status code 404 for https://h/api/v2/x"},
      {AppError::io("disk full"), R"({"key":"backend.error.io","params":{"detail":"disk full"}})",
       "I/O error: disk full"},
      {AppError::http("timeout"), R"({"key":"backend.error.http","params":{"detail":"timeout"}})",
       "HTTP error: timeout"},
      {AppError::json("bad"), R"({"key":"backend.error.json","params":{"detail":"bad"}})",
       "JSON error: bad"},
      {AppError::toml("t"), R"({"key":"backend.error.toml","params":{"detail":"t"}})",
       "TOML error: t"},
      {AppError::image("i"), R"({"key":"backend.error.image","params":{"detail":"i"}})",
       "Image error: i"},
      {AppError::ini("3:1 x"), R"({"key":"backend.error.ini","params":{"detail":"3:1 x"}})",
       "Settings error: 3:1 x"},
      {AppError::shell("s"), R"({"key":"backend.error.shell","params":{"detail":"s"}})",
       "Shell error: s"},
  };
  // Both JSON writers are held to the same literal, so the order of the parameters is fixed as
  // well: status comes before url.
  for (const auto& c : cases) {
    EXPECT_EQ(write_message_json(to_message(c.error)), c.json);
    EXPECT_EQ(message_to_json(to_message(c.error)).dump(), c.json);
    EXPECT_EQ(error_text(c.error), c.text);
  }
}

TEST(MessageJsonForms, BothWritersAgree) {
  const Message cases[] = {
      Message(),
      Message("backend.status.deleted"),
      Message("backend.x").text("b", "\"quoted\"\n").number("A", -5).nested("a", Message()),
      Message("backend.x").nested("inner", Message("backend.y").number("count", 1)),
  };
  for (const auto& m : cases) {
    EXPECT_EQ(write_message_json(m), message_to_json(m).dump());
    // None of the values holds a space, and the line feed in b must appear as an escape. A space
    // or a raw line feed could therefore only come from formatting.
    EXPECT_EQ(write_message_json(m).find_first_of(" \n"), std::string::npos);
  }
  EXPECT_EQ(write_message_json(cases[2]),
            R"({"key":"backend.x","params":{"A":-5,"a":null,"b":"\"quoted\"\n"}})");
}

TEST(MessageBuilders, LastValueWinsAndPathsAreDisplayText) {
  Message m = with_text(Message("k"), "a", "1");
  m = with_text(std::move(m), "a", "2");
  // The byte FF is legal in a Linux file name but not in UTF-8, so the path is made printable when
  // it becomes a parameter. The resulting text can no longer be used to open the file.
  m = with_param(std::move(m), "p", std::filesystem::path("/bad\xff/x"));
  EXPECT_EQ(m.params.size(), 2u);
  EXPECT_EQ(m.params.at("a").text, "2");
  EXPECT_EQ(m.params.at("p").text, "/bad\xEF\xBF\xBD/x");
}

// The catalogue as written: "backend" first, then raw, otherGame, error, status, sync.
TEST(Catalogue, ShapeAndOrder) {
  std::string_view text;
  for (const auto& f : embedded::catalogue_files()) {
    if (f.name == "en.json") text = f.data;
  }
  ASSERT_FALSE(text.empty());
  // ordered_json keeps the keys in the order of the file. The plain json type sorts them, and the
  // check on the groups would then say nothing about the file.
  auto doc = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(doc.begin().key(), "backend");
  std::vector<std::string> groups;
  for (const auto& [k, v] : doc["backend"].items()) groups.push_back(k);
  EXPECT_EQ(groups, (std::vector<std::string>{"raw", "otherGame", "error", "status", "sync"}));
  // 66 keys, and five more for the refusals of the self-update (https only, a file that is not
  // an executable, a refused file name, one update at a time, restart first).
  EXPECT_EQ(doc["backend"]["error"].size(), 71u);
  EXPECT_EQ(doc["backend"]["status"].size(), 49u);
  EXPECT_EQ(doc["backend"]["sync"].size(), 63u);
  // The sixteen characters cover the opening brace, the line feed, an indent of two spaces and the
  // first key, which pins the layout of the file as well as its content.
  EXPECT_EQ(text.substr(0, 16), "{\n  \"backend\": {");
  // Plural entries hold "one" then "other".
  for (const auto& [key, value] : catalogue()) {
    if (!value.is_object()) continue;
    ASSERT_TRUE(value.contains("one")) << key;
    ASSERT_TRUE(value["other"].is_string()) << key;
  }
}

// Every entry renders fully when the placeholders it names are given.
TEST(Catalogue, EveryEntryFillsItsPlaceholders) {
  // Names consist of letters only. A placeholder with a digit or an underscore would not be
  // collected, would stay unfilled, and would fail the check for a leftover brace.
  const std::regex placeholder(R"(\{([A-Za-z]+)\})");
  for (const auto& [key, value] : catalogue()) {
    std::vector<std::string> forms;
    if (value.is_string()) forms.push_back(value.get<std::string>());
    if (value.is_object()) {
      forms.push_back(value["one"].get<std::string>());
      forms.push_back(value["other"].get<std::string>());
    }
    ASSERT_FALSE(forms.empty()) << key;
    Message m(key);
    // Names are gathered from both plural forms, as one form may use a placeholder that the other
    // lacks.
    for (const auto& form : forms) {
      for (std::sregex_iterator it(form.begin(), form.end(), placeholder), end; it != end; ++it) {
        std::string name = (*it)[1];
        // The count has to be a number to act as a count, and 2 selects the plural form, so that
        // is the form rendered for plural entries.
        if (name == "count")
          m = std::move(m).number("count", 2);
        else
          m = std::move(m).text(name, "<" + name + ">");
      }
    }
    std::string text = translate(m);
    EXPECT_EQ(text.find('{'), std::string::npos) << key << ": " << text;
    // An unknown key without parameters translates to itself, so text equal to the key would mean
    // that the lookup had failed.
    EXPECT_NE(text, key) << key;
  }
}

TEST(Catalogue, FlattenTakesObjectsWithATextOtherAsEntries) {
  auto doc = nlohmann::ordered_json::parse(R"({
    "a": {"b": "x", "p": {"one": "1", "other": "n"}, "q": {"other": 5, "z": "deep"},
          "n": 3}
  })");
  // An object whose "other" is a string is one plural entry and stays whole, as a.p does. In a.q
  // that member is the number 5, so the object counts as a group and is taken apart into a.q.other
  // and a.q.z.
  std::map<std::string, nlohmann::json> map;
  flatten_catalogue("", doc, map);
  EXPECT_EQ(map.at("a.b"), "x");
  EXPECT_TRUE(map.at("a.p").is_object());
  EXPECT_EQ(map.at("a.q.other"), 5);
  EXPECT_EQ(map.at("a.q.z"), "deep");
  EXPECT_EQ(map.at("a.n"), 3);
}

}  // namespace
}  // namespace vk
