/*
 * Checks the Base64 helpers in both directions with their refusals, and how version strings are
 * parsed and sorted into release, pre-release and dev builds.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/text.h"
#include "base/version.h"

namespace vk {
namespace {

TEST(Base64, RoundTripsAndRefusesWhatIsNotBase64) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The last case yields both '/' and '+', and its explicit length keeps the NUL byte.
  const Case cases[] = {{"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foobar", "Zm9vYmFy"},
                        {std::string("\xFF\x00\xFE", 3), "/wD+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), std::optional<std::string>(c.bytes)) << c.text;
  }
  // An empty text is refused too, not decoded to zero bytes.
  for (const char* bad : {"", "Zg=", "Zg=a", "Z===", "%%%%", "Zm9v\n", "=Zm9"})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

TEST(BuildKind, FollowsTheOneVersionGrammar) {
  EXPECT_EQ(build_kind("1.2.3"), "release");
  EXPECT_EQ(build_kind("v1.2.3-rc.1+b.5"), "pre_release");
  for (const char* dev : {"", "1.2", "01.2.3", "1.2.3-01", "1.2.3+", "dev"})
    EXPECT_EQ(build_kind(dev), "dev") << dev;
  ASSERT_TRUE(parse_semver("1.0.0-alpha.1+001"));
  // Leading zeros are kept in build metadata, although the pre-release "01" above is refused.
  EXPECT_EQ(parse_semver("1.0.0-alpha.1+001")->build, std::vector<std::string>{"001"});
}

}  // namespace
}  // namespace vk
