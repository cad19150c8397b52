/*
 * Runs the sync engine on a thread of its own and keeps the process record in step with it.
 * start_sync_run claims the run under process_mu, waits for the previous thread, resets the cancel
 * flag and the log, and launches sync_task. That calls run_sync, records and logs the outcome,
 * frees the gate and may ask the program to exit. cancel_sync_run only raises a flag, which the
 * run reads at its cancel points.
 */
#include "sync/run.h"

#include <exception>
#include <thread>

#include "logging/log.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "sync/detail/routine.h"

namespace vk {

namespace {

// Turns exceptions into an error result. One that left the thread's function would end the whole
// program through std::terminate.
Result<SyncOutcome> run_sync_guarded(const SyncServices& services, AppHandle& app, bool download) {
  try {
    return run_sync(services, app, download);
  } catch (const std::exception& e) {
    return AppError::raw(e.what());
  } catch (...) {
    return AppError::raw("unknown failure in the sync run");
  }
}

void sync_task(const SyncServices& services, AppHandle& app, bool download, bool close_after) {
  SyncState& state = *services.sync_state;
  Result<SyncOutcome> result = run_sync_guarded(services, app, download);

  SyncProcess copy;
  {
    // The gate and `running` change under the lock that start_sync_run takes for its test, so a
    // new start never sees one without the other.
    std::lock_guard lock(state.process_mu);
    // Every worker of the run has been joined by now.
    state.gate.end_run();
    state.process.running = false;
    const std::int64_t now = platform::unix_now();
    // A negative clock value would wrap to a huge number in the unsigned field, so it becomes 0.
    state.process.finished_at = now > 0 ? static_cast<std::uint64_t>(now) : 0;
    if (!result) {
      state.process.message = Message("backend.sync.failedShort");
      state.process.error = to_message(result.error());
    } else if (result->kind == SyncOutcome::Kind::Canceled) {
      state.process.canceled = true;
      state.process.message = Message("backend.sync.canceled");
    } else {
      state.process.succeeded = true;
      state.process.message = result->message;
    }
    copy = state.process;
  }
  emit_sync_process(app, copy);

  if (!result) {
    append_sync_log(state, app, LogLevel::Error,
                    Message("backend.sync.failed").nested("error", to_message(result.error())));
  } else if (result->kind == SyncOutcome::Kind::Canceled) {
    append_sync_log(state, app, LogLevel::Warn, Message("backend.sync.canceled"));
  } else {
    append_sync_log(state, app, LogLevel::Info,
                    Message("backend.sync.finished").nested("result", result->message));
  }
  // What the run's records and texts took is free now; the allocator would keep it.
  platform::release_free_memory();

  if (!close_after) return;
  // `result` is tested first because `kind` can be read only when there is an outcome.
  if (!result || result->kind != SyncOutcome::Kind::Done) {
    append_sync_log(state, app, LogLevel::Warn, Message("backend.sync.staysOpen"));
    return;
  }
  append_sync_log(state, app, LogLevel::Info, Message("backend.sync.closingIn").number("count", 5));
  {
    std::lock_guard lock(state.process_mu);
    Message result_message = std::move(state.process.message);
    state.process.message = Message("backend.sync.closing").nested("result", result_message);
    copy = state.process;
  }
  emit_sync_process(app, copy);
  std::this_thread::sleep_for(state.hooks.close_delay);
  app.exit(0);
}

}  // namespace

Status start_sync_run(const SyncServices& services, AppHandle& app, bool download,
                      bool close_after) {
  SyncState& state = *services.sync_state;
  {
    std::lock_guard lock(state.process_mu);
    // Nothing has been changed when this test fails, so the active run's record stays intact.
    if (state.process.running || !state.gate.try_start_run())
      return AppError::of_key("backend.error.syncRunning");
    // Carried over the reset, so the end time of the last run stays known while this one is under
    // way.
    const auto finished_at = state.process.finished_at;
    state.process = SyncProcess{};
    state.process.name = download ? "sync" : "check";
    state.process.message = Message("backend.sync.starting");
    state.process.running = true;
    state.process.download = download;
    state.process.finished_at = finished_at;
  }
  // The previous run's thread may still be writing its last lines; let it end
  // before this run's log starts.
  wait_for_sync_run(state);
  // A cancel left over from the previous run must not stop this one.
  state.cancel.store(false);
  {
    std::lock_guard lock(state.log_mu);
    state.log.clear();
  }
  {
    // The first event of a run goes out under the lock, so no later change of
    // the record can overtake it.
    std::lock_guard lock(state.process_mu);
    emit_sync_process(app, state.process);
  }
  append_sync_log(state, app, LogLevel::Info,
                  Message(download ? "backend.sync.startingSync" : "backend.sync.startingCheck"));

  std::lock_guard lock(state.run_thread_mu);
  // `services` is captured by value, which keeps the shared parts alive for the thread; `app` is a
  // reference and must outlive it. Assigning to a thread object that is still joinable would end
  // the program, hence the wait above.
  state.run_thread = std::thread(
      [services, &app, download, close_after] { sync_task(services, app, download, close_after); });
  return ok_status();
}

void cancel_sync_run(SyncState& state, AppHandle& app) {
  // The run may end right after this test; a flag raised too late is cleared by the next start.
  if (!is_sync_running(state)) return;
  state.cancel.store(true);
  append_sync_log(state, app, LogLevel::Warn, Message("backend.sync.cancelRequested"));
}

}  // namespace vk
