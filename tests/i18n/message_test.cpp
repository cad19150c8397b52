/*
 * Checks how messages, made of a key and named parameters, are written as compact JSON, read back
 * and rendered in English, and how application errors become such messages. The last tests cover
 * the passing on of an error through VK_TRY and the repair of invalid UTF-8.
 */
#include <gtest/gtest.h>

#include "i18n/error.h"
#include "i18n/message.h"

namespace vk {
namespace {

TEST(MessageJson, EmptyKeyIsNullAlsoWhenNested) {
  EXPECT_EQ(write_message_json(Message()), "null");
  Message m = Message("backend.x").nested("inner", Message());
  EXPECT_EQ(write_message_json(m), R"({"key":"backend.x","params":{"inner":null}})");
}

TEST(MessageJson, ParamsInByteOrderAndOnlyWhenPresent) {
  EXPECT_EQ(write_message_json(Message("backend.a")), R"({"key":"backend.a"})");
  // Parameters are added out of order on purpose. Capitals sort before small letters by byte
  // value, which gives A, a, b.
  Message m = Message("backend.a").text("b", "x").number("A", 3).text("a", "y");
  EXPECT_EQ(write_message_json(m), R"({"key":"backend.a","params":{"A":3,"a":"y","b":"x"}})");
  EXPECT_EQ(message_from_json(nlohmann::json::parse(write_message_json(m))), m);
}

TEST(Translate, MissingKeyListsParamsInOrder) {
  Message m = Message("backend.nope").text("path", "/x").number("count", 3);
  EXPECT_EQ(translate(m), "backend.nope (count=3, path=/x)");
  EXPECT_EQ(translate(Message("backend.nope")), "backend.nope");
  EXPECT_EQ(translate(Message()), "");
}

TEST(Translate, RawTextPassesThrough) {
  EXPECT_EQ(translate(raw_message("plain {words}")), "plain {words}");
}

TEST(AppErrorTest, StatusBecomesKeyedMessage) {
  Message m = to_message(AppError::of_status(404, "http://x/y"));
  EXPECT_EQ(write_message_json(m),
            R"({"key":"backend.error.status","params":{"status":404,"url":"http://x/y"}})");
}

TEST(AppErrorTest, IoErrnoTextNamesOsError) {
  EXPECT_EQ(AppError::io_errno(2).detail, "No such file or directory (os error 2)");
}

TEST(ResultTest, TryPropagatesError) {
  auto fails = []() -> Result<int> { return AppError::raw("boom"); };
  auto outer = [&]() -> Result<int> {
    // VK_TRY leaves the lambda with the error, so the addition is not reached and outer returns
    // "boom" unchanged.
    int v = VK_TRY(fails());
    return v + 1;
  };
  auto r = outer();
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "boom");
}

TEST(Utf8, InvalidBytesBecomeReplacementChar) {
  // The byte FF cannot occur in UTF-8 and becomes U+FFFD, written EF BF BD; valid sequences stay
  // untouched.
  EXPECT_EQ(sanitize_utf8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(sanitize_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
}

}  // namespace
}  // namespace vk
