// The sync engine's part of the application state: what the front end sees of
// runs and liveries, plus the shared run-time pieces other modules keep here
// (the MD5 memo, the car catalogue, the DDS generation lock, the run gate).
//
// Each of collections, log, items and process has its own mutex, held only for
// the change itself, or for writing the JSON text straight from the record.
// Pattern everywhere: write the event's text from the caller's record, lock,
// change, unlock, then emit the text. Lock order where several are held at
// once: process > log (sync_state_text, snapshot_sync_state); items and
// collections are always taken alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/records.h"
#include "i18n/error.h"
#include "i18n/message.h"
#include "livery_store/md5_memo.h"
#include "platform/app_handle.h"
#include "sync/gate.h"
#include "sync/types.h"

namespace vk {

inline constexpr std::size_t kSyncLogLimit = 5000;
inline constexpr const char* kSyncTarget = "velmora_korrivane_lib::sync";

// Seams for tests; the program leaves them at their defaults.
struct SyncHooks {
  // Called on the evaluation worker right before a livery is evaluated.
  std::function<void(const LiveryState&)> before_evaluate;
  // Called right before an AC EVO livery is recorded in the installed state
  // after its file sync (tests stop a sync there).
  std::function<void(const LiveryState&)> before_record;
  // The wait between a successful close-after run and the request to exit.
  std::chrono::milliseconds close_delay{5000};
};

class SyncState {
 public:
  SyncState() = default;
  ~SyncState();  // waits for a run thread still alive
  SyncState(const SyncState&) = delete;
  SyncState& operator=(const SyncState&) = delete;

  // The followed collections of the latest run.
  std::mutex collections_mu;
  std::vector<Collection> collections;

  // The sync log, oldest first, at most kSyncLogLimit entries.
  std::mutex log_mu;
  std::deque<LogEntry> log;

  // One sync item per livery the scans have seen.
  std::mutex items_mu;
  std::unordered_map<std::int64_t, LiveryState> items;

  // The state of the current or last run.
  std::mutex process_mu;
  SyncProcess process;

  // The length of the last get_sync_state reply, reserved for the next one.
  std::atomic<std::size_t> reply_size_hint{0};

  // The car catalogue cache; the lock is held across the cars request.
  std::mutex car_catalogue_mu;
  std::map<Game, std::vector<Car>> car_catalogue;

  // Digests of local files, kept for the life of the process.
  Md5Memo md5_memo;

  // Held by DDS generation for one source at a time, from the command and the sync.
  std::mutex dds_lock;

  // True asks the running run to stop at its next cancel point.
  std::atomic<bool> cancel{false};
  // How long the downloads under way may go on after a cancel before they are
  // cut off, so that a cancel always ends the run (tests shorten it).
  std::chrono::milliseconds cancel_grace{30'000};

  // A run and the guarded commands never overlap (see gate.h).
  SyncGate gate;

  SyncHooks hooks;

  // The thread of the current or last run (joined before the next one starts).
  std::mutex run_thread_mu;
  std::thread run_thread;
};

// Waits until the thread of the last run has ended (tests, shutdown).
void wait_for_sync_run(SyncState& state);

// --- items ---
std::optional<LiveryState> get_sync_item(SyncState& state, std::int64_t id);
// Stores a copy under its id, then emits "sync:item" with the text written once from `item`.
void upsert_sync_item(SyncState& state, AppHandle& app, const LiveryState& item);
void upsert_sync_item(SyncState& state, AppHandle& app, LiveryState&& item);
std::vector<LiveryState> list_sync_items(SyncState& state);
// The item as the page reads it ("sync:item", and the reply of the commands that answer with
// the updated item); bytes that are not UTF-8 are written as U+FFFD.
JsonText sync_item_text(const LiveryState& item);
// By id, greatest first; stable.
void sort_items_by_id(std::vector<LiveryState>& items);

// Whether a run is active: the guard of the commands that change liveries.
bool is_sync_running(SyncState& state);

// --- log and process ---
void append_sync_log(SyncState& state, AppHandle& app, LogLevel level, const Message& message);
// Sends the process to the page; invalid UTF-8 in a text shows as U+FFFD.
void emit_sync_process(AppHandle& app, const SyncProcess& process);
// Logs the message at info, makes it the process message, current 0, total `total`.
void set_sync_phase(SyncState& state, AppHandle& app, const Message& message, std::uint64_t total);
// current + 1 and the message as process message (not logged).
void advance_sync_progress(SyncState& state, AppHandle& app, const Message& message);
// Replaces the process message only (no log line, current unchanged).
void set_sync_message(SyncState& state, AppHandle& app, const Message& message);

Message count_message(Message message, std::int64_t count);
// "backend.sync.tagged" {livery: text, message}: "[{livery}] {message}".
Message tagged_message(const std::string& livery, const Message& message);

// --- other events ---
void emit_sync_collections(AppHandle& app, const std::vector<Collection>& collections);
void emit_items_removed(AppHandle& app, const std::vector<std::int64_t>& ids);

// The reply of get_sync_state, {"process","log","items","collections"} with the
// items greatest id first, written straight from the state under its locks
// (no copies of the records).
JsonText sync_state_text(SyncState& state);

// A copy of the same state (tests).
struct SyncStateSnapshot {
  SyncProcess process;
  std::vector<LogEntry> log;
  std::vector<LiveryState> items;  // greatest id first
  std::vector<Collection> collections;
};
SyncStateSnapshot snapshot_sync_state(SyncState& state);

}  // namespace vk
