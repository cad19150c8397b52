// The sort key of the DDS clean-up: the full Unicode lower case of a folder
// name, whatever bytes the name holds.
#include <gtest/gtest.h>

#include <string>

#include "sync/dds_cleanup.h"

namespace vk {
namespace {

TEST(UnicodeLower, UsesTheFullMappingAndReplacesInvalidBytes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Team A Red", "team a red"},
      {"\xC3\x84RGER", "\xC3\xA4rger"},                          // ÄRGER -> ärger
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                   // İ -> i + combining dot above
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ -> σας (final sigma)
      {"\xE1\xBA\x9E", "\xC3\x9F"},                              // ẞ -> ß
      {"bad\xFFname", "bad\xEF\xBF\xBDname"},                    // invalid byte -> U+FFFD
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vk
