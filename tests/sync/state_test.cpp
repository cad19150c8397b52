// The sync state's records, their JSON forms, the log cap and the item map.
#include <gtest/gtest.h>

#include "sync/harness.h"
#include "sync/state.h"

namespace vk {
namespace {

using nlohmann::json;
using test::RecordingApp;

template <class J>
std::vector<std::string> keys_of(const J& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(SyncRecords, MembersInOrderAndAbsentValuesAreNull) {
  LiveryState item;
  item.id = 9;
  item.livery.id = 9;
  item.livery_files.push_back(FileState{});
  item.dds_files.push_back(DdsFile{});
  const json j = json::parse(sync_item_to_json(item).value().dump());
  // nlohmann::json sorts keys, so read the order from the ordered form.
  const auto ordered = nlohmann::ordered_json::parse(sync_item_to_json(item).value().dump());
  EXPECT_EQ(keys_of(ordered),
            (std::vector<std::string>{"id", "livery", "status", "status_message", "livery_files",
                                      "car_files", "dds_files", "collections", "folder", "locked",
                                      "lock_source", "foreign", "ac_evo_link"}));
  EXPECT_EQ(keys_of(ordered["livery_files"][0]),
            (std::vector<std::string>{"name", "file", "status", "status_message", "local_path",
                                      "update_available"}));
  EXPECT_EQ(keys_of(ordered["dds_files"][0]),
            (std::vector<std::string>{"name", "source", "variant", "status", "status_message",
                                      "local_path"}));
  EXPECT_TRUE(j["status_message"].is_null());
  EXPECT_TRUE(j["lock_source"].is_null());
  EXPECT_TRUE(j["ac_evo_link"].is_null());
  EXPECT_EQ(j["status"], "Unknown");

  item.ac_evo_link = AcEvoLink{"", std::nullopt, {AcEvoCopy{"copy", true, "g", false}}};
  item.lock_source = LockSource::Foreign;
  const auto with_link = nlohmann::ordered_json::parse(sync_item_to_json(item).value().dump());
  EXPECT_EQ(keys_of(with_link["ac_evo_link"]),
            (std::vector<std::string>{"car_guid", "linker_matches", "copies"}));
  EXPECT_TRUE(with_link["ac_evo_link"]["linker_matches"].is_null());
  EXPECT_EQ(keys_of(with_link["ac_evo_link"]["copies"][0]),
            (std::vector<std::string>{"folder", "exists", "car_guid", "shared_textures"}));
  EXPECT_EQ(with_link["lock_source"], "foreign");

  const auto process = sync_process_json(SyncProcess{});
  EXPECT_EQ(keys_of(process),
            (std::vector<std::string>{"name", "message", "running", "current", "total", "succeeded",
                                      "canceled", "error", "download", "finished_at"}));
  EXPECT_TRUE(process["message"].is_null());
  EXPECT_TRUE(process["error"].is_null());
  EXPECT_TRUE(process["finished_at"].is_null());
}

TEST(SyncRecords, TextsThatAreNotUtf8AreWrittenWithReplacementCharacters) {
  SyncState state;
  RecordingApp app;
  LiveryState item;
  item.id = 1;
  item.folder = std::filesystem::path("/tmp/\xff\xfe");
  item.status_message = raw_message("caf\xe9");
  auto tree = sync_item_to_json(item);
  ASSERT_TRUE(tree.ok());
  auto text = dump_sync_json(*tree);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(is_valid_utf8(*text));
  upsert_sync_item(state, app, item);  // stored, and the event carries it
  EXPECT_TRUE(get_sync_item(state, 1).has_value());
  auto events = app.events("sync:item");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["folder"], "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(events[0].payload["status_message"]["params"]["text"], "caf\xEF\xBF\xBD");
}

TEST(SyncState, LogKeepsTheNewest5000) {
  SyncState state;
  RecordingApp app;
  for (int i = 0; i < 5001; ++i)
    append_sync_log(state, app, LogLevel::Info, Message("k").number("n", i));
  ASSERT_EQ(state.log.size(), 5000u);
  EXPECT_EQ(state.log.front().message.params.at("n").number, 1);
  EXPECT_EQ(state.log.back().message.params.at("n").number, 5000);
  EXPECT_EQ(app.events("sync:log").size(), 5001u);
  EXPECT_GT(state.log.back().time, 0u);
}

TEST(SyncState, UpsertReplacesAndSnapshotSortsGreatestIdFirst) {
  SyncState state;
  RecordingApp app;
  for (std::int64_t id : {7, 42, -3, 3}) {
    LiveryState item;
    item.id = id;
    upsert_sync_item(state, app, item);
  }
  LiveryState again;
  again.id = 7;
  again.status = LiveryStatus::New;
  upsert_sync_item(state, app, again);
  EXPECT_EQ(list_sync_items(state).size(), 4u);
  EXPECT_EQ(app.events("sync:item").size(), 5u);
  EXPECT_EQ(get_sync_item(state, 7)->status, LiveryStatus::New);
  EXPECT_FALSE(get_sync_item(state, 99).has_value());

  const auto snap = snapshot_sync_state(state);
  std::vector<std::int64_t> ids;
  for (auto& i : snap.items) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{42, 7, 3, -3}));

  const auto j = snapshot_to_json(snap).value();
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"process", "log", "items", "collections"}));
  EXPECT_EQ(j["items"][0]["id"], 42);
}

TEST(SyncState, StableSortKeepsEqualIds) {
  std::vector<LiveryState> items(4);
  items[0].id = 5;
  items[1].id = 12;
  items[2].id = 5;
  items[2].folder = "second";
  items[3].id = -3;
  sort_items_by_id(items);
  EXPECT_EQ(items[0].id, 12);
  EXPECT_EQ(items[1].id, 5);
  EXPECT_TRUE(items[1].folder.empty());
  EXPECT_EQ(items[2].folder, "second");
  EXPECT_EQ(items[3].id, -3);
}

TEST(SyncState, PhaseAndProgress) {
  SyncState state;
  RecordingApp app;
  set_sync_phase(state, app, Message("backend.sync.checking"), 1);
  advance_sync_progress(state, app, Message("a"));
  advance_sync_progress(state, app, Message("b"));
  EXPECT_EQ(state.process.current, 2u);  // may pass the total
  EXPECT_EQ(state.process.total, 1u);
  EXPECT_EQ(state.process.message.key, "b");
  ASSERT_EQ(state.log.size(), 1u);  // only the phase is logged
  EXPECT_EQ(count_message(Message("x").number("count", 1), 3).params.at("count").number, 3);
  const Message tagged = tagged_message("liv", Message("m"));
  EXPECT_EQ(tagged.key, "backend.sync.tagged");
  EXPECT_EQ(tagged.params.at("livery").text, "liv");
}

}  // namespace
}  // namespace vk
