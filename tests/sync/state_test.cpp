// The sync state's records, their JSON forms, the log cap and the item map.
#include <gtest/gtest.h>

#include <limits>

#include "sync/harness.h"
#include "sync/state.h"

namespace vk {
namespace {

using nlohmann::json;
using test::RecordingApp;

// Collects the keys in the order the JSON value iterates them. With ordered_json that is the order
// in the parsed text, with plain json it is sorted order, so a test about member order has to pass
// the former. The value must be an object, because an array iterator has no key and key() throws.
template <class J>
std::vector<std::string> keys_of(const J& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// The tree the records were written through before they were written straight to text; the
// text must read as exactly this tree, member order included.
using Tree = nlohmann::ordered_json;

// Goes through message_to_json instead of building the object by hand, so the tree comparisons do
// not pin the layout of a message on their own. The literal texts in AFewTextsAsThePageReadsThem
// do that, with a null for an empty message.
Tree old_message(const Message& m) {
  return message_to_json(m);
}

// LockSource::None leaves the switch and ends as JSON null, not as a string. Without a default
// label, a compiler that warns about unhandled enumerators can point here when a new source is
// added.
Tree old_lock_source(LockSource source) {
  switch (source) {
    case LockSource::LockFile:
      return "lock_file";
    case LockSource::Settings:
      return "settings";
    case LockSource::Foreign:
      return "foreign";
    case LockSource::None:
      break;
  }
  return nullptr;
}

// ordered_json keeps insertion order, so the order of these assignments is the member order the
// written text must have. Moving a line here changes what the tests demand.
Tree old_process(const SyncProcess& p) {
  Tree j = Tree::object();
  j["name"] = p.name;
  j["message"] = old_message(p.message);
  j["running"] = p.running;
  j["current"] = p.current;
  j["total"] = p.total;
  j["succeeded"] = p.succeeded;
  j["canceled"] = p.canceled;
  // Both branches of the conditional need one common type, hence the explicit Tree(nullptr). A
  // missing error is still written as a member, with the value null.
  j["error"] = p.error ? old_message(*p.error) : Tree(nullptr);
  j["download"] = p.download;
  j["finished_at"] = p.finished_at ? Tree(*p.finished_at) : Tree(nullptr);
  return j;
}

Tree old_log_entry(const LogEntry& e) {
  Tree j = Tree::object();
  j["time"] = e.time;
  j["level"] = log_level_name(e.level);
  j["message"] = old_message(e.message);
  return j;
}

// Shared by livery_files and car_files, which therefore have the same shape. The path goes in as
// raw bytes; any that are not UTF-8 are dealt with only when old_text dumps the tree.
Tree old_file_state(const FileState& f) {
  Tree j = Tree::object();
  j["name"] = f.name;
  j["file"] = file_to_json(f.file);
  j["status"] = file_status_name(f.status);
  j["status_message"] = old_message(f.status_message);
  j["local_path"] = f.local_path.string();
  j["update_available"] = f.update_available;
  return j;
}

Tree old_dds_file(const DdsFile& d) {
  Tree j = Tree::object();
  j["name"] = d.name;
  j["source"] = d.source;
  j["variant"] = d.variant;
  j["status"] = dds_status_name(d.status);
  j["status_message"] = old_message(d.status_message);
  j["local_path"] = d.local_path.string();
  return j;
}

// There are two levels of absence. No link at all gives null in place of the object, while a link
// whose linker_matches is unset still gives an object with a null in that member and its copies as
// an array.
Tree old_link(const std::optional<AcEvoLink>& link) {
  if (!link) return nullptr;
  Tree j = Tree::object();
  j["car_guid"] = link->car_guid;
  j["linker_matches"] = link->linker_matches ? Tree(*link->linker_matches) : Tree(nullptr);
  Tree copies = Tree::array();
  for (const auto& c : link->copies) {
    Tree o = Tree::object();
    o["folder"] = c.folder;
    o["exists"] = c.exists;
    o["car_guid"] = c.car_guid;
    o["shared_textures"] = c.shared_textures;
    copies.push_back(std::move(o));
  }
  j["copies"] = std::move(copies);
  return j;
}

// Builds the expected tree for one item, in the member order that sync_item_text must follow.
Tree old_item(const LiveryState& s) {
  Tree j = Tree::object();
  j["id"] = s.id;
  j["livery"] = livery_to_json(s.livery);
  j["status"] = livery_status_name(s.status);
  j["status_message"] = old_message(s.status_message);
  // Starts as an explicit array because a default Tree is null: with no files the loop adds
  // nothing, and the member would read null instead of []. The same holds for the other lists
  // below.
  Tree files = Tree::array();
  for (const auto& f : s.livery_files) files.push_back(old_file_state(f));
  j["livery_files"] = std::move(files);
  Tree cars = Tree::array();
  for (const auto& f : s.car_files) cars.push_back(old_file_state(f));
  j["car_files"] = std::move(cars);
  Tree dds = Tree::array();
  for (const auto& d : s.dds_files) dds.push_back(old_dds_file(d));
  j["dds_files"] = std::move(dds);
  Tree collections = Tree::array();
  for (auto c : s.collections) collections.push_back(c);
  j["collections"] = std::move(collections);
  j["folder"] = s.folder.string();
  j["locked"] = s.locked;
  j["lock_source"] = old_lock_source(s.lock_source);
  j["foreign"] = s.foreign;
  j["ac_evo_link"] = old_link(s.ac_evo_link);
  return j;
}

std::string old_text(const Tree& j) {
  return j.dump(-1, ' ', false, Tree::error_handler_t::replace);
}

// Texts that have broken many a writer.
const std::string kHostile =
    std::string("q\"b\\s/ c\x01\x1f\n\t\x7f \xE2\x80\xA8 \xF0\x9F\x8F\x81 ") +
    "caf\xE9 \xFF\xC0\xAF \xED\xA0\x80 \xF0\x9F\x8F";

// Puts the same text into each string set here, so a member written without escaping shows up
// whichever one it is.
File hostile_file(const std::string& text) {
  File f;
  f.id = text;
  f.name = text;
  f.checksums.md5 = text;
  f.url = text;
  f.filename = text;
  f.last_change = text;
  f.role = text;
  f.path = text;
  return f;
}

// Fills an item so that no optional part is left out, with the given text in its strings and the
// limits of the 64-bit types in several numbers. A number that passed through a double or a
// narrower type would lose digits and fail the comparison.
LiveryState full_item(const std::string& text) {
  LiveryState s;
  s.id = std::numeric_limits<std::int64_t>::min();
  Livery& l = s.livery;
  l.id = std::numeric_limits<std::int64_t>::max();
  l.uuid = l.folder_name = l.readme = l.description = l.title = l.url = l.car = text;
  l.created = std::numeric_limits<std::int64_t>::min();
  l.changed = -1;
  l.author = {text, text, text};
  l.artist = {text, text, text};
  l.preview = {text, text, text};
  // A filled entry followed by a default one exercises the separator between elements and the
  // empty values in the same array.
  l.files = {hostile_file(text), File{}};
  l.car_files = {hostile_file(text)};
  l.game = Game::AcEvo;
  s.status = LiveryStatus::UpdatePending;
  // Covers the kinds of parameter used in this file: text, a negative number, a nested message
  // with its own parameter, and a nested message that is empty.
  s.status_message = Message("backend.sync.tagged")
                         .text("livery", text)
                         .number("min", std::numeric_limits<std::int64_t>::min())
                         .nested("message", Message("inner").text("t", text))
                         .nested("empty", Message());
  s.livery_files = {FileState{text, hostile_file(text), FileStatus::Modified, raw_message(text),
                              std::filesystem::path(text), true},
                    FileState{}};
  s.car_files = {FileState{text, File{}, FileStatus::Removing, Message(), {}, false}};
  s.dds_files = {DdsFile{text, text, 2, DdsStatus::Failed, raw_message(text), text}, DdsFile{}};
  s.collections = {0, 1, std::numeric_limits<std::uint64_t>::max()};
  s.folder = text;
  s.locked = true;
  s.lock_source = LockSource::LockFile;
  s.foreign = true;
  s.ac_evo_link = AcEvoLink{text, true, {AcEvoCopy{text, true, text, true}, AcEvoCopy{}}};
  return s;
}

// Compares each written text byte for byte with the dump of the tree built from the same record,
// so escaping, number format, spacing and member order must all agree.
TEST(SyncRecords, TextsReadAsTheTreesOfTheRecords) {
  struct Case {
    const char* what;
    LiveryState item;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", LiveryState{}});
  cases.push_back({"every member, plain texts", full_item("plain text")});
  cases.push_back({"every member, hostile texts", full_item(kHostile)});
  // The invalid and escaped bytes come after 70,000 plain ones, so they are handled late in a very
  // long string. The text also goes into path members, which are only converted to strings here
  // and never opened.
  cases.push_back({"every member, long texts", full_item(std::string(70000, 'x') + kHostile)});
  // full_item already uses LockFile, so these three complete the lock sources. The same cases
  // cover a link with null linker_matches and empty copies, and an item with an empty status
  // message.
  for (LockSource source : {LockSource::Settings, LockSource::Foreign, LockSource::None}) {
    LiveryState s = full_item("a");
    s.lock_source = source;
    s.ac_evo_link = AcEvoLink{"", std::nullopt, {}};
    s.status_message = Message();
    cases.push_back({"lock source, link without linker", s});
  }
  for (const auto& c : cases) {
    const std::string text = sync_item_text(c.item).str();
    EXPECT_EQ(text, old_text(old_item(c.item))) << c.what;
    EXPECT_TRUE(is_valid_utf8(text)) << c.what;
  }

  SyncProcess process;
  EXPECT_EQ(json_text(process).str(), old_text(old_process(process)));
  // The values are matched to the members by position, so adding or moving a member of SyncProcess
  // means revisiting this list. It fills error and finished_at, which were null in the comparison
  // just above.
  process = {"sync",
             raw_message(kHostile),
             true,
             3,
             std::numeric_limits<std::uint64_t>::max(),
             true,
             true,
             Message("e").text("x", kHostile),
             true,
             std::uint64_t{1765000000}};
  EXPECT_EQ(json_text(process).str(), old_text(old_process(process)));
  const LogEntry entry{std::numeric_limits<std::uint64_t>::max(), LogLevel::Error,
                       raw_message(kHostile)};
  EXPECT_EQ(json_text(entry).str(), old_text(old_log_entry(entry)));
}

// These expected texts are spelled out and use none of the old_ helpers. A change in
// message_to_json or livery_to_json that altered tree and text alike would still fail here.
TEST(SyncRecords, AFewTextsAsThePageReadsThem) {
  EXPECT_EQ(json_text(SyncProcess{}).str(),
            R"({"name":"","message":null,"running":false,"current":0,"total":0,)"
            R"("succeeded":false,"canceled":false,"error":null,"download":false,)"
            R"("finished_at":null})");
  LiveryState item;
  item.id = 7;
  item.livery.id = 7;
  item.livery.title = "Équipe \"7\"";
  item.status = LiveryStatus::New;
  item.status_message = Message("k").number("n", -1).text("t", "a\nb");
  item.dds_files.push_back(DdsFile{"decals_1.dds", "decals.png", 1, DdsStatus::Pending, {}, {}});
  item.collections = {3};
  // The single byte \xff must come out as the three bytes EF BF BD. In the expected text they
  // stand in an ordinary literal between two raw ones, because raw literals do not process
  // escapes.
  item.folder = "/x/\xff";
  EXPECT_EQ(sync_item_text(item).str(),
            R"({"id":7,"livery":{"id":7,"uuid":"","folder_name":"","files":[],"readme":"",)"
            R"("description":"","title":"Équipe \"7\"","url":"","created":0,"changed":0,)"
            R"("author":{"name":"","url":"","avatar":""},"artist":{"uri":"","title":"","type":""},)"
            R"("car":"","preview":{"medium":"","large":"","wide":""},"car_files":[],"game":"acc"},)"
            R"("status":"New","status_message":{"key":"k","params":{"n":-1,"t":"a\nb"}},)"
            R"("livery_files":[],"car_files":[],"dds_files":[{"name":"decals_1.dds",)"
            R"("source":"decals.png","variant":1,"status":"pending","status_message":null,)"
            R"("local_path":""}],"collections":[3],"folder":"/x/)"
            "\xEF\xBF\xBD"
            R"(","locked":false,"lock_source":null,"foreign":false,"ac_evo_link":null})");
}

// Each call below emits one event, and the recorder returns them in the order of the calls, which
// the indexes rely on: two items, a log entry, the process, the collections and the removed ids.
TEST(SyncState, EventsCarryTheWrittenTextsUnchanged) {
  SyncState state;
  RecordingApp app;
  const LiveryState item = full_item(kHostile);
  upsert_sync_item(state, app, item);
  upsert_sync_item(state, app, full_item("moved in"));
  append_sync_log(state, app, LogLevel::Warn, raw_message(kHostile));
  const SyncProcess process{"check", raw_message(kHostile)};
  emit_sync_process(app, process);
  const std::vector<Collection> collections = {Collection{5, kHostile}};
  emit_sync_collections(app, collections);
  emit_items_removed(app, {std::numeric_limits<std::int64_t>::min(), 4});

  const auto events = app.events();
  // An ASSERT, not an EXPECT, so that a missing event ends the test before the indexing below runs
  // past the end.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].text, old_text(old_item(item)));
  EXPECT_EQ(events[1].payload["folder"], "moved in");
  // The expected entry is read back from the state because append_sync_log sets the time itself,
  // so the test cannot know it beforehand.
  EXPECT_EQ(events[2].text, old_text(old_log_entry(state.log.back())));
  EXPECT_EQ(events[3].text, old_text(old_process(process)));
  EXPECT_EQ(events[4].text, old_text(write_collections(collections)));
  EXPECT_EQ(events[5].text, "[-9223372036854775808,4]");
}

TEST(SyncState, TheWholeStateReadsAsTheTreeOfItsParts) {
  SyncState state;
  RecordingApp app;
  EXPECT_EQ(sync_state_text(state).str(), R"({"process":)" + old_text(old_process(SyncProcess{})) +
                                              R"(,"log":[],"items":[],"collections":[]})");
  // Inserted as 3, -9, 12 but expected below as 12, 3, -9, so the text must order items by id and
  // not by insertion.
  for (std::int64_t id : {3, -9, 12}) {
    LiveryState s = full_item(kHostile);
    s.id = id;
    upsert_sync_item(state, app, s);
  }
  append_sync_log(state, app, LogLevel::Info, raw_message("one"));
  append_sync_log(state, app, LogLevel::Error, raw_message(kHostile));
  set_sync_message(state, app, Message("m").text("x", kHostile));
  state.collections = {Collection{1, kHostile}, Collection{}};

  Tree expected = Tree::object();
  // Process and log are taken from the state after all the calls, so the tree holds whatever
  // set_sync_message and the appends left there.
  expected["process"] = old_process(state.process);
  expected["log"] = Tree::array();
  for (const auto& e : state.log) expected["log"].push_back(old_log_entry(e));
  expected["items"] = Tree::array();
  for (std::int64_t id : {12, 3, -9})
    expected["items"].push_back(old_item(*get_sync_item(state, id)));
  expected["collections"] = write_collections(state.collections);
  EXPECT_EQ(sync_state_text(state).str(), old_text(expected));
}

TEST(SyncRecords, MembersInOrderAndAbsentValuesAreNull) {
  LiveryState item;
  item.id = 9;
  item.livery.id = 9;
  item.livery_files.push_back(FileState{});
  item.dds_files.push_back(DdsFile{});
  // Used only to look up values by name, where the sorted keys do not matter.
  const json j = json::parse(sync_item_text(item).str());
  // nlohmann::json sorts keys, so read the order from the ordered form.
  const auto ordered = nlohmann::ordered_json::parse(sync_item_text(item).str());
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
  const auto with_link = nlohmann::ordered_json::parse(sync_item_text(item).str());
  EXPECT_EQ(keys_of(with_link["ac_evo_link"]),
            (std::vector<std::string>{"car_guid", "linker_matches", "copies"}));
  EXPECT_TRUE(with_link["ac_evo_link"]["linker_matches"].is_null());
  EXPECT_EQ(keys_of(with_link["ac_evo_link"]["copies"][0]),
            (std::vector<std::string>{"folder", "exists", "car_guid", "shared_textures"}));
  EXPECT_EQ(with_link["lock_source"], "foreign");

  const auto process = nlohmann::ordered_json::parse(json_text(SyncProcess{}).str());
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
  // Two invalid bytes in a row give two replacement characters, one for each, as the check on the
  // folder below shows.
  item.folder = std::filesystem::path("/tmp/\xff\xfe");
  item.status_message = raw_message("caf\xe9");
  EXPECT_TRUE(is_valid_utf8(sync_item_text(item).str()));
  upsert_sync_item(state, app, item);  // stored, and the event carries it
  EXPECT_TRUE(get_sync_item(state, 1).has_value());
  auto events = app.events("sync:item");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["folder"], "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(events[0].payload["status_message"]["params"]["text"], "caf\xEF\xBF\xBD");
}

// The loop appends n = 0 to 5000, which is 5001 entries. The one with n = 0 is dropped, leaving 1
// at the front and 5000 at the back. Each append still emits its event, so the events number 5001.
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
  // Id 7 is already stored, so this replaces the item: four items remain, while the events rise to
  // five because a replacement is announced too.
  upsert_sync_item(state, app, again);
  EXPECT_EQ(list_sync_items(state).size(), 4u);
  EXPECT_EQ(app.events("sync:item").size(), 5u);
  EXPECT_EQ(get_sync_item(state, 7)->status, LiveryStatus::New);
  EXPECT_FALSE(get_sync_item(state, 99).has_value());

  const auto snap = snapshot_sync_state(state);
  std::vector<std::int64_t> ids;
  for (auto& i : snap.items) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{42, 7, 3, -3}));

  const auto j = nlohmann::ordered_json::parse(sync_state_text(state).str());
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"process", "log", "items", "collections"}));
  EXPECT_EQ(j["items"][0]["id"], 42);
}

// The ids 5, 12, 5, -3 must become 12, 5, 5, -3. The folder tells the two fives apart: the one
// with the empty folder came first and has to stay ahead of "second".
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
  // Sets the total to 1 and adds the only log entry of this test. Each advance then raises current
  // by one and replaces the message, without logging and without stopping at the total.
  set_sync_phase(state, app, Message("backend.sync.checking"), 1);
  advance_sync_progress(state, app, Message("a"));
  advance_sync_progress(state, app, Message("b"));
  EXPECT_EQ(state.process.current, 2u);  // may pass the total
  EXPECT_EQ(state.process.total, 1u);
  EXPECT_EQ(state.process.message.key, "b");
  ASSERT_EQ(state.log.size(), 1u);  // only the phase is logged
  // The count given as an argument overwrites a "count" the message already has, here 1 by 3.
  EXPECT_EQ(count_message(Message("x").number("count", 1), 3).params.at("count").number, 3);
  const Message tagged = tagged_message("liv", Message("m"));
  EXPECT_EQ(tagged.key, "backend.sync.tagged");
  EXPECT_EQ(tagged.params.at("livery").text, "liv");
}

}  // namespace
}  // namespace vk
