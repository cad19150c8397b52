/*
 * Changes the shared sync state and tells the page about each change. The helpers for items, log
 * and process follow one path: prepare the data, change the record under its own mutex, and emit
 * the event after unlocking, so that no event is sent from here with a lock held. set_sync_phase
 * starts a new count and advance_sync_progress moves it on. sync_state_text and
 * snapshot_sync_state read the whole state part by part, so items and collections may be slightly
 * newer than the process and log.
 */
#include "sync/state.h"

#include <algorithm>

#include "logging/log.h"
#include "platform/fs.h"

namespace vk {

// The run uses the members of this object, so its thread has to end before they are destroyed.
SyncState::~SyncState() {
  wait_for_sync_run(*this);
}

void wait_for_sync_run(SyncState& state) {
  std::thread t;
  {
    // Moving the thread out under the lock leaves an empty one behind. A second caller finds
    // nothing to join and returns at once, and the join itself runs without the lock.
    std::lock_guard lock(state.run_thread_mu);
    t = std::move(state.run_thread);
  }
  // A thread cannot join itself. The run holds its own reference to the state, so the destructor
  // could run on that very thread.
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  if (t.joinable()) t.detach();  // only when the run itself asks; never in practice
}

// --- items ---

std::optional<LiveryState> get_sync_item(SyncState& state, std::int64_t id) {
  std::lock_guard lock(state.items_mu);
  auto it = state.items.find(id);
  if (it == state.items.end()) return std::nullopt;
  // Returns a copy, which does not follow later changes to the stored item.
  return it->second;
}

void upsert_sync_item(SyncState& state, AppHandle& app, const LiveryState& item) {
  JsonText text = sync_item_text(item);
  {
    std::lock_guard lock(state.items_mu);
    state.items.insert_or_assign(item.id, item);
  }
  app.emit("sync:item", std::move(text));
}

void upsert_sync_item(SyncState& state, AppHandle& app, LiveryState&& item) {
  // Must come before the move below, which leaves `item` without its contents.
  JsonText text = sync_item_text(item);
  // A separate copy, so that the key does not refer into the item being moved.
  const std::int64_t id = item.id;
  {
    std::lock_guard lock(state.items_mu);
    state.items.insert_or_assign(id, std::move(item));
  }
  app.emit("sync:item", std::move(text));
}

std::vector<LiveryState> list_sync_items(SyncState& state) {
  std::lock_guard lock(state.items_mu);
  std::vector<LiveryState> out;
  out.reserve(state.items.size());
  for (const auto& [id, item] : state.items) out.push_back(item);
  return out;
}

JsonText sync_item_text(const LiveryState& item) {
  JsonWriter w(4096);
  write_json(w, item);
  return std::move(w).finish();
}

void sort_items_by_id(std::vector<LiveryState>& items) {
  // Ids 3, 9 and 5 come out as 9, 5, 3.
  std::stable_sort(items.begin(), items.end(),
                   [](const LiveryState& a, const LiveryState& b) { return a.id > b.id; });
}

bool is_sync_running(SyncState& state) {
  std::lock_guard lock(state.process_mu);
  return state.process.running;
}

// --- log and process ---

namespace {

log::Level app_log_level(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return log::Level::Info;
    case LogLevel::Warn:
      return log::Level::Warn;
    case LogLevel::Error:
      return log::Level::Error;
  }
  // Reached only by a value outside the enum.
  return log::Level::Info;
}

}  // namespace

void append_sync_log(SyncState& state, AppHandle& app, LogLevel level, const Message& message) {
  const log::Level app_level = app_log_level(level);
  // The level is tested first, so a message nobody logs is not translated.
  if (log::enabled(app_level, kSyncTarget)) log::write(app_level, kSyncTarget, translate(message));

  const std::int64_t ms = platform::unix_now_ms();
  LogEntry entry;
  entry.time = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  entry.level = level;
  entry.message = message;
  // Written while `entry` is still whole; it is moved into the log below.
  JsonText text = json_text(entry);
  {
    std::lock_guard lock(state.log_mu);
    // Makes room before adding: at 5000 entries the oldest one goes and the size stays 5000.
    if (state.log.size() >= kSyncLogLimit) state.log.pop_front();
    state.log.push_back(std::move(entry));
  }
  app.emit("sync:log", std::move(text));
}

void emit_sync_process(AppHandle& app, const SyncProcess& process) {
  app.emit("sync:process", json_text(process));
}

void set_sync_phase(SyncState& state, AppHandle& app, const Message& message, std::uint64_t total) {
  append_sync_log(state, app, LogLevel::Info, message);
  SyncProcess copy;
  {
    std::lock_guard lock(state.process_mu);
    state.process.message = message;
    state.process.current = 0;
    state.process.total = total;
    // The copy lets the event be written and sent without holding process_mu.
    copy = state.process;
  }
  emit_sync_process(app, copy);
}

void advance_sync_progress(SyncState& state, AppHandle& app, const Message& message) {
  SyncProcess copy;
  {
    std::lock_guard lock(state.process_mu);
    state.process.message = message;
    // Counts from the 0 that set_sync_phase stored and is not capped at the total, so callers
    // advance once per finished step.
    state.process.current += 1;
    copy = state.process;
  }
  emit_sync_process(app, copy);
}

void set_sync_message(SyncState& state, AppHandle& app, const Message& message) {
  SyncProcess copy;
  {
    std::lock_guard lock(state.process_mu);
    state.process.message = message;
    copy = state.process;
  }
  emit_sync_process(app, copy);
}

Message count_message(Message message, std::int64_t count) {
  // Replaces a "count" that the message already carries.
  message.params["count"] = MessageParam::of_number(count);
  return message;
}

Message tagged_message(const std::string& livery, const Message& message) {
  return Message("backend.sync.tagged").text("livery", livery).nested("message", message);
}

// --- other events ---

void emit_sync_collections(AppHandle& app, const std::vector<Collection>& collections) {
  app.emit("sync:collections", json_text(collections));
}

void emit_items_removed(AppHandle& app, const std::vector<std::int64_t>& ids) {
  JsonWriter w;
  w.begin_array();
  for (auto id : ids) w.number(id);
  w.end_array();
  app.emit("sync:items-removed", std::move(w).finish());
}

// --- the whole state ---

JsonText sync_state_text(SyncState& state) {
  // The hint is the last length plus an eighth: after a reply of 80,000 bytes the next one
  // reserves 90,000. Before the first reply it is 0.
  JsonWriter w(state.reply_size_hint.load(std::memory_order_relaxed));
  w.begin_object();
  {
    std::lock_guard process_lock(state.process_mu);
    w.key("process");
    write_json(w, state.process);
    // Taken while the process lock is still held, so the process and the log in the reply belong
    // to the same moment.
    std::lock_guard log_lock(state.log_mu);
    w.key("log").begin_array();
    for (const auto& e : state.log) write_json(w, e);
    w.end_array();
  }
  {
    std::lock_guard lock(state.items_mu);
    // Sorting pointers avoids copying the items. They point into the map, so the lock must stay
    // until the last one is written.
    std::vector<const LiveryState*> items;
    items.reserve(state.items.size());
    for (const auto& [id, item] : state.items) items.push_back(&item);
    std::sort(items.begin(), items.end(),
              [](const LiveryState* a, const LiveryState* b) { return a->id > b->id; });
    w.key("items").begin_array();
    for (const LiveryState* item : items) write_json(w, *item);
    w.end_array();
  }
  {
    std::lock_guard lock(state.collections_mu);
    w.key("collections");
    write_json(w, state.collections);
  }
  w.end_object();
  // The next reply is about as long; reserving it spares the copies of a growing buffer.
  state.reply_size_hint.store(w.size() + w.size() / 8, std::memory_order_relaxed);
  return std::move(w).finish();
}

SyncStateSnapshot snapshot_sync_state(SyncState& state) {
  SyncStateSnapshot snap;
  {
    std::lock_guard lock(state.items_mu);
    snap.items.reserve(state.items.size());
    for (const auto& [id, item] : state.items) snap.items.push_back(item);
  }
  // Works on the copies, so items_mu is already free during the sort.
  sort_items_by_id(snap.items);
  {
    std::lock_guard process_lock(state.process_mu);
    snap.process = state.process;
    std::lock_guard log_lock(state.log_mu);
    snap.log.assign(state.log.begin(), state.log.end());
  }
  std::lock_guard collections_lock(state.collections_mu);
  snap.collections = state.collections;
  return snap;
}

}  // namespace vk
