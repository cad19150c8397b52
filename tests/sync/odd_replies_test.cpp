// Service replies holding bytes that are not UTF-8 (one Latin-1 "é"): every reply and event is
// still written, as valid UTF-8, through the real command dispatcher.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "app/dispatcher.h"
#include "app/task_pool.h"
#include "i18n/message.h"
#include "sync/harness.h"
#include "sync/run.h"

namespace vk {
namespace {

using nlohmann::json;
using test::SyncHarness;

// One call through the dispatcher; waits for its reply (task commands reply from a worker).
app::Reply invoke(app::Dispatcher& dispatcher, std::string_view name) {
  // Task commands answer from a worker while this thread waits, so the mutex guards the optional
  // and the condition variable reports that it was filled.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<app::Reply> reply;
  EXPECT_TRUE(dispatcher.invoke(name, json::object(), [&](app::Reply r) {
    std::lock_guard lock(mu);
    reply = std::move(r);
    cv.notify_all();
  }));
  // The predicate also covers a reply that arrived before the wait began, for example from a
  // command that answers inside invoke(); a bare wait would miss that notification.
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return reply.has_value(); }));
  // After a timeout the caller gets a default Reply, so its own checks still run instead of
  // reading an empty optional.
  return reply.value_or(app::Reply{});
}

// The reply is valid UTF-8 and valid JSON.
json parsed(const app::Reply& reply) {
  // The UTF-8 check comes first so that a bad text is printed before json::parse, which throws on
  // input it cannot read.
  EXPECT_TRUE(is_valid_utf8(reply.json)) << reply.json;
  return json::parse(reply.json);
}

// U+FFFD, the Unicode replacement character, as its three UTF-8 bytes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

TEST(OddReplies, Latin1ByteInNewsAndUserIsAResponseError) {
  SyncHarness h;
  app::TaskPool pool;
  app::Dispatcher dispatcher(h.app_state, h.app, pool);
  test::Fault news;
  // In UTF-8 the byte E9 opens a three-byte sequence, and the quote after it cannot continue one,
  // so the whole body is invalid.
  news.body = "[{\"id\":1,\"title\":\"Caf\xE9\"}]";
  h.service.set_fault("/api/v2/news", news);
  test::Fault user;
  user.body = "{\"id\":3,\"name\":\"Jos\xE9\"}";
  h.service.set_fault("/api/v2/userme", user);

  for (std::string_view command : {"get_news", "get_current_user"}) {
    const app::Reply reply = invoke(dispatcher, command);
    EXPECT_EQ(reply.kind, app::Reply::Kind::Err) << command;
    const json j = parsed(reply);
    ASSERT_TRUE(j.is_object()) << command << ": " << reply.json;
    EXPECT_EQ(j["key"], "backend.error.response") << command;
    // The preview quotes the service's body with the bad byte replaced, which is what lets the
    // error itself be written as JSON.
    EXPECT_NE(j["params"]["preview"].get<std::string>().find(kReplacement), std::string::npos);
    EXPECT_TRUE(j["params"]["error"].is_string());
  }
}

TEST(OddReplies, Latin1ByteInTheAccountCheckEndsTheRunWithItsEvent) {
  SyncHarness h;
  app::TaskPool pool;
  app::Dispatcher dispatcher(h.app_state, h.app, pool);
  test::Fault user;
  user.body = "{\"id\":3,\"name\":\"Jos\xE9\"}";
  h.service.set_fault("/api/v2/userme", user);

  // run() is ok even though the account check fails; the failure shows in the last process event
  // and in the log.
  ASSERT_TRUE(h.run().ok());
  const auto processes = h.app.events("sync:process");
  ASSERT_FALSE(processes.empty());
  const json last = processes.back().payload;
  EXPECT_FALSE(last["running"].get<bool>()) << "the page sees the run end";
  EXPECT_EQ(last["error"]["key"], "backend.error.response");
  EXPECT_EQ(h.log_keys().back(), "backend.sync.failed");
  EXPECT_EQ(h.app.events("sync:log").size(), h.log_keys().size()) << "every log line was sent";

  // The error is also kept in the sync state, so a page that asks later gets the same key as the
  // event carried.
  const app::Reply state = invoke(dispatcher, "get_sync_state");
  EXPECT_EQ(state.kind, app::Reply::Kind::Ok) << state.json;
  EXPECT_EQ(parsed(state)["process"]["error"]["key"], "backend.error.response");
}

TEST(OddReplies, Latin1ByteInACollectionListIsLoggedAndTheRunEnds) {
  SyncHarness h;
  app::TaskPool pool;
  app::Dispatcher dispatcher(h.app_state, h.app, pool);
  h.service.add_collection("acc", {{"id", 1}, {"title", "One"}});
  test::Fault list;
  list.body = "[{\"id\":5,\"folder_name\":\"Caf\xE9\"}]";
  // Only the livery list of collection 1 is faulty. The account check and the list of collections
  // succeed, so the run gets as far as scanning and logs a warning there.
  h.service.set_fault("/api/v2/game/acc/livery-collection/1/liveries", list);

  ASSERT_TRUE(h.run().ok());
  bool warned = false;
  for (const auto& e : h.app.events("sync:log")) {
    if (e.payload["message"]["key"] != "backend.sync.collectionFailed") continue;
    warned = true;
    EXPECT_EQ(e.payload["message"]["params"]["error"]["key"], "backend.error.response");
  }
  EXPECT_TRUE(warned) << "the sync log shows the warning";
  EXPECT_EQ(h.app.events("sync:log").size(), h.log_keys().size());
  const auto processes = h.app.events("sync:process");
  ASSERT_FALSE(processes.empty());
  EXPECT_FALSE(processes.back().payload["running"].get<bool>());

  const app::Reply state = invoke(dispatcher, "get_sync_state");
  EXPECT_EQ(state.kind, app::Reply::Kind::Ok) << state.json;
  const json log = parsed(state)["log"];
  ASSERT_TRUE(log.is_array());
  // The state reply must carry the whole log, including the entry built from the faulty body.
  EXPECT_EQ(log.size(), h.log_keys().size());
}

}  // namespace
}  // namespace vk
