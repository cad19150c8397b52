// The sync state as the page asks for it: a SyncState filled with many
// realistic liveries (several files and DDS targets each, names with non-ASCII
// letters, status messages, collections) and a full sync log; get_sync_state
// through the real dispatcher, the reply text as the page gets it. Python's
// json (load and dump of the same text with its defaults, timed inside Python)
// is the peer; Python's compact dump of what it read must equal our text.
// Also times the "sync:item" and "sync:process" events through the page
// channel, per event (store, write, hand over), and their payloads alone.
//
//   bench_sync_state [liveries=5000] [runs=5] [keep the reply in this file]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/page_channel.h"
#include "app/task_pool.h"
#include "bench_support.h"
#include "sync/state.h"

namespace fs = std::filesystem;
using vk::bench::Clock;
using vk::bench::median;
using vk::bench::seconds_since;

namespace {

// Hands every event to a real page channel, drained now and then as the main loop would.
class ChannelApp : public vk::AppHandle {
 public:
  // Every 1024th event empties the channel inside this call, so a timed loop pays for its share of
  // draining as well as for the pushes. The bytes drained here go into bytes_.
  void emit(std::string_view event, vk::JsonText payload) override {
    channel_.push_event(std::string(event), std::move(payload));
    if (++pushed_ % 1024 == 0) bytes_ += drain();
  }
  vk::Status open_path(const fs::path&) override { return vk::ok_status(); }
  vk::Status open_url(const std::string&) override { return vk::ok_status(); }
  void restart() override {}
  void exit(int) override {}
  std::optional<fs::path> log_dir() const override { return std::nullopt; }

  // Returns the JSON bytes of the events it took out and leaves bytes_ alone. A caller that wants
  // them counted must add the result itself, as emit does; the calls in main that ignore it just
  // throw the events away.
  std::size_t drain() {
    std::size_t n = 0;
    for (const auto& item : channel_.drain()) n += item.json.size();
    return n;
  }
  // Holds only what emit drained by itself. A full total also needs the result of a last drain()
  // for the events still queued.
  std::size_t bytes_ = 0;

 private:
  vk::app::PageChannel channel_{[] {}};
  // Never reset, so where the next drain falls in a timed loop depends on all events pushed before
  // it.
  std::size_t pushed_ = 0;
};

vk::File make_file(std::int64_t livery, int n, const std::string& name, const std::string& role) {
  vk::File f;
  f.id = "f" + std::to_string(livery) + "-" + std::to_string(n) + "-7c1e0f2a-93b4-4d8e";
  f.name = name;
  f.checksums.md5 = "9e107d9d372bb6826bd81d3542a419d6";
  f.url = "https://cdn.example.test/l/" + std::to_string(livery) + "/" + name;
  f.filename = name;
  // 1 + n % 9 stays within 1 to 9, so with the "0" in front the day always has two digits: n = 0
  // gives 2025-11-01, n = 2 gives 2025-11-03.
  f.last_change = "2025-11-0" + std::to_string(1 + n % 9) + "T12:34:56+00:00";
  f.role = role;
  f.path = name;
  return f;
}

// Everything that varies is derived from id, so the same count of liveries gives the same data in
// each run. id must not be negative, because id % 4 indexes titles.
vk::LiveryState make_item(std::int64_t id) {
  static const char* titles[] = {"Équipe Ñandú – Spa 24h", "Škoda Fabia Rally2 «Ørsted»",
                                 "Porsche 911 GT3 R – 東京 Drift 🏁", "Plain livery"};
  vk::LiveryState s;
  s.id = id;
  vk::Livery& l = s.livery;
  l.id = id;
  // Adding the id to a twelve-digit number keeps the last group of the uuid at twelve digits: id 1
  // gives 100000000001.
  l.uuid = "3f2b9c1e-0d4a-4e8b-9f6a-" + std::to_string(100000000000 + id);
  l.title = std::string(titles[id % 4]) + " #" + std::to_string(id);
  l.folder_name = "velmora_" + std::to_string(id);
  // The line break and the quotes have to be escaped in JSON, so each item exercises that path of
  // the writer too.
  l.readme = "Thanks for using my skin!\nNumber plates by Zoë, sponsors \"as raced\".";
  l.description = "Endurance colours, season 2025 – rétro edition.";
  l.url = "https://velmora.example.test/livery/" + std::to_string(id);
  l.created = 1700000000 + id;
  l.changed = 1730000000 + id;
  l.author = {"Jürgen Kühn", "https://velmora.example.test/user/jk",
              "https://cdn.example.test/avatars/jk.png"};
  l.artist = {"https://velmora.example.test/artist/jk", "Jürgen Kühn", "myself"};
  l.car = "porsche_992_gt3_r";
  l.preview = {"https://cdn.example.test/p/" + std::to_string(id) + "/m.jpg",
               "https://cdn.example.test/p/" + std::to_string(id) + "/l.jpg",
               "https://cdn.example.test/p/" + std::to_string(id) + "/w.jpg"};
  l.game = vk::Game::Acc;
  const char* names[][2] = {
      {"decals.png", "texture"}, {"sponsors.png", "texture"}, {"decals.json", "config"}};
  const fs::path folder = "/home/jürgen/Documents/ACC/Customs/Liveries/" + l.folder_name;
  for (int n = 0; n < 3; ++n) {
    l.files.push_back(make_file(id, n, names[n][0], names[n][1]));
    vk::FileState fs_;
    fs_.name = names[n][0];
    // Taken from the entry just pushed, so the file state and the livery's own list describe the
    // same file.
    fs_.file = l.files.back();
    fs_.status = vk::FileStatus::Unchanged;
    fs_.status_message =
        vk::Message("backend.sync.fileUnchanged").text("file", names[n][0]).number("size", 123456);
    fs_.local_path = folder / names[n][0];
    s.livery_files.push_back(std::move(fs_));
  }
  // Gives two targets per livery, decals_1.dds and sponsors_1.dds, each naming the matching PNG
  // from the files above as its source.
  for (const char* source : {"decals", "sponsors"}) {
    for (int variant : {1}) {
      vk::DdsFile d;
      d.name = std::string(source) + "_" + std::to_string(variant) + ".dds";
      d.source = std::string(source) + ".png";
      d.variant = variant;
      d.status = vk::DdsStatus::UpToDate;
      d.local_path = folder / d.name;
      s.dds_files.push_back(std::move(d));
    }
  }
  s.status = vk::LiveryStatus::Unchanged;
  s.status_message = vk::Message("backend.sync.upToDate");
  // id % 7 + 1 runs from 1 to 7, and fill creates collections 1 to 8 and 42, so both references
  // name a collection that exists. For example, id 13 belongs to 7 and 42.
  s.collections = {static_cast<std::uint64_t>(id % 7 + 1), 42};
  s.folder = folder;
  return s;
}

vk::Collection make_collection(std::int64_t id) {
  vk::Collection c;
  c.id = id;
  c.uuid = "c0ffee00-0000-4000-8000-" + std::to_string(100000000000 + id);
  c.title = "Ligue Élite – Saison " + std::to_string(id);
  c.url = "https://velmora.example.test/collection/" + std::to_string(id);
  c.created = 1690000000;
  c.changed = 1720000000;
  c.author = {"Åsa Lindström", "https://velmora.example.test/user/al", ""};
  c.description = "Official liveries of the league.";
  c.community.id = 3;
  c.community.title = "Rennsport Gemeinschaft";
  return c;
}

// Sets up everything except the liveries, which main adds through upsert_sync_item so that storing
// them can be timed.
void fill(vk::SyncState& state, ChannelApp& app, int liveries) {
  for (int i = 0; i < 8; ++i) state.collections.push_back(make_collection(i + 1));
  state.collections.push_back(make_collection(42));
  for (std::size_t i = 0; i < vk::kSyncLogLimit; ++i) {
    const vk::Message m = vk::tagged_message(
        "Équipe Ñandú #" + std::to_string(i),
        vk::Message("backend.sync.fileUpdated").text("file", "decals.png").number("size", 4096));
    vk::append_sync_log(state, app, i % 50 == 0 ? vk::LogLevel::Warn : vk::LogLevel::Info, m);
  }
  // Taken only after the log is filled, so append_sync_log never runs with process_mu held here.
  std::lock_guard lock(state.process_mu);
  state.process.name = "check";
  state.process.message = vk::Message("backend.sync.done").number("count", liveries);
  state.process.current = static_cast<std::uint64_t>(liveries);
  state.process.total = static_cast<std::uint64_t>(liveries);
  state.process.succeeded = true;
  state.process.finished_at = 1765000000;
}

}  // namespace

int main(int argc, char** argv) {
  const int liveries = argc > 1 ? std::atoi(argv[1]) : 5000;
  // At least one run, so that the median and the Python script both have a sample to pick.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  vk::AppState state;
  state.sync_state = std::make_shared<vk::SyncState>();
  ChannelApp app;
  fill(*state.sync_state, app, liveries);

  // "sync:item": store the item and send it through the page channel.
  std::vector<vk::LiveryState> items;
  items.reserve(static_cast<std::size_t>(liveries));
  // The items are built before the clock starts, so the loops below time the store and the event,
  // not the making of test data.
  for (int i = 0; i < liveries; ++i) items.push_back(make_item(i + 1));
  app.drain();
  auto start = Clock::now();
  // No livery is stored yet, so this pass measures insertion. The same items are passed again
  // below, where each id is already present.
  for (const auto& item : items) vk::upsert_sync_item(*state.sync_state, app, item);
  const double item_new_us = seconds_since(start) * 1e6 / liveries;
  // Clears both the count and the events left in the queue, so that item_bytes covers the second
  // pass alone.
  app.bytes_ = 0;
  app.drain();
  // Again, replacing the stored items as a re-check does (their memory is in place by now).
  start = Clock::now();
  for (const auto& item : items) vk::upsert_sync_item(*state.sync_state, app, item);
  const double item_us = seconds_since(start) * 1e6 / liveries;
  // drain() does not touch bytes_, so the order in which the two operands are evaluated makes no
  // difference.
  const std::size_t item_bytes = app.bytes_ + app.drain();
  // The payload alone.
  std::size_t written = 0;
  start = Clock::now();
  for (const auto& item : items) written += vk::sync_item_text(item).str().size();
  const double item_write_us = seconds_since(start) * 1e6 / liveries;
  items.clear();

  // "sync:process": the progress event of a run, as advanced once per livery.
  vk::SyncProcess process;
  {
    // The lock covers just the copy. The loops below change and send this copy, so the stored
    // process stays the finished one from fill, and that is what get_sync_state finds.
    std::lock_guard lock(state.sync_state->process_mu);
    process = state.sync_state->process;
  }
  process.running = true;
  start = Clock::now();
  for (int i = 0; i < liveries; ++i) {
    process.current = static_cast<std::uint64_t>(i);
    vk::emit_sync_process(app, process);
  }
  const double process_us = seconds_since(start) * 1e6 / liveries;
  app.drain();
  start = Clock::now();
  for (int i = 0; i < liveries; ++i) {
    process.current = static_cast<std::uint64_t>(i);
    written += vk::json_text(process).str().size();
  }
  const double process_write_us = seconds_since(start) * 1e6 / liveries;

  vk::app::TaskPool pool;
  // Declared after state, app and pool, which it is built from, so it is destroyed before them.
  vk::app::Dispatcher dispatcher(state, app, pool);
  std::vector<double> times;
  std::string reply;
  for (int r = 0; r < runs; ++r) {
    start = Clock::now();
    // Nothing here waits for the reply: the time and the text are right only if the callback has
    // run by the time invoke returns.
    dispatcher.invoke("get_sync_state", nlohmann::json::object(), [&](vk::app::Reply got) {
      if (got.kind != vk::app::Reply::Kind::Ok) {
        std::fprintf(stderr, "get_sync_state failed: %s\n", got.json.c_str());
        std::exit(1);
      }
      // Each run overwrites the text, so the last reply is the one measured and handed to Python.
      reply = std::move(got.json);
    });
    times.push_back(seconds_since(start));
  }
  const double ours = median(times);

  const fs::path dir =
      fs::temp_directory_path() /
      ("vk-bench-sync-state-" + std::to_string(Clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  const fs::path text_file = dir / "reply.json";
  const fs::path result_file = dir / "python.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(text_file, std::ios::binary) << reply;
  // Reads the file outside the timing, then times loads plus dumps per run and takes the middle of
  // the sorted times: index 2 of 5. The compact dump used for the comparison is made after the
  // timing. It writes the median and 1 or 0 for equal text.
  const std::string script =
      "import json,sys,time\n"
      "s=open(sys.argv[1],encoding='utf-8').read()\n"
      "t=[]\n"
      "for _ in range(int(sys.argv[2])):\n"
      "  a=time.perf_counter()\n"
      "  o=json.dumps(json.loads(s))\n"
      "  t.append(time.perf_counter()-a)\n"
      "t.sort()\n"
      "o=json.dumps(json.loads(s),ensure_ascii=False,separators=(',',':'))\n"
      "open(sys.argv[3],'w').write('%r %d' % (t[len(t)//2], o==s))\n";
  // The script is passed inside double quotes, where the shell still interprets the four
  // characters escaped below. The present script contains none of them, and its single quotes need
  // no escape there.
  const std::string cmd = "python3 -c \"" +
                          [&] {
                            std::string quoted;
                            for (char c : script) {
                              if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
                              quoted += c;
                            }
                            return quoted;
                          }() +
                          "\" '" + text_file.string() + "' " + std::to_string(runs) + " '" +
                          result_file.string() + "'";
  const int rc = std::system(cmd.c_str());
  // Stays 0 unless Python succeeded and its result could be read; the check before the last lines
  // relies on that.
  double python = 0;
  int same = 0;
  if (rc == 0) {
    std::ifstream in(result_file);
    in >> python >> same;
  }
  // Has to come before remove_all, which deletes the reply along with the folder.
  if (argc > 3) fs::copy_file(text_file, argv[3], fs::copy_options::overwrite_existing);
  fs::remove_all(dir);

  std::printf("liveries %d, log %zu lines, runs %d (median)\n", liveries, vk::kSyncLogLimit, runs);
  std::printf(
      "sync:item     %.2f us per event (new items %.2f us), payload alone %.2f us, %.0f bytes\n",
      item_us, item_new_us, item_write_us, static_cast<double>(item_bytes) / liveries);
  std::printf("sync:process  %.2f us per event, payload alone %.2f us\n", process_us,
              process_write_us);
  // Reading the sum here gives the results of the payload loops a use, so their work cannot be
  // dropped as dead code.
  if (written == 0) return 1;
  std::printf("get_sync_state  %.1f ms, %.2f MB reply\n", ours * 1e3, reply.size() / 1e6);
  // Without a Python result there is no ratio to print, but our own figures stand, so the exit
  // code is still 0.
  if (rc != 0 || python <= 0) {
    std::printf("python3 json: not run (exit %d)\n", rc);
    return 0;
  }
  std::printf("python3 json.loads+dumps  %.1f ms (its compact text %s ours)\n", python * 1e3,
              same ? "is identical to" : "differs from");
  // 0.50 means half of Python's time, so 20 ms against 50 ms prints 0.40. The goal is only
  // printed: neither a higher ratio nor a differing text changes the exit code.
  std::printf("ratio ours/python  %.2f (goal: 0.50 or less)\n", ours / python);
  return 0;
}
