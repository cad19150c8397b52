// The text toolkit: ill-formed UTF-8 becomes U+FFFD as Python's
// bytes.decode("utf-8", "replace") and the browsers make it (one U+FFFD per
// maximal ill-formed part), and full Unicode lower-casing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json_text.h"
#include "base/text.h"
#include "support/replacement_cases.h"

namespace vk {
namespace {

TEST(ReplacementCharacters, OnePerMaximalIllFormedPartAsPythonDecodes) {
  for (const test::ReplacementCase& c : test::replacement_cases()) {
    EXPECT_EQ(sanitize_utf8(c.bytes), c.text) << c.name;
    EXPECT_EQ(path_text(std::filesystem::path(c.bytes)), c.text) << c.name;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << c.name;
    // The JSON writer replaces the same parts (none of these texts needs an escape).
    JsonWriter w;
    w.string(c.bytes);
    EXPECT_EQ(std::move(w).finish().str(), "\"" + c.text + "\"") << c.name;
  }
}

TEST(UnicodeLower, UsesTheFullMappingAndReplacesInvalidBytes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Team A Red", "team a red"},
      {"\xC3\x84RGER", "\xC3\xA4rger"},                            // ÄRGER -> ärger
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                     // İ -> i + combining dot above
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},    // ΣΑΣ -> σας (final sigma)
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                // ẞ -> ß
      {"bad\xFFname", "bad\xEF\xBF\xBDname"},                      // invalid byte -> U+FFFD
      {"\xE0\x80\x80X", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // as sanitize_utf8
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::unicode_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vk
