// The body of every run, sync and check alike: active games, account check,
// followed collections, scan, evaluation, AC EVO liveries no longer followed,
// and for a sync the game-id step and the file phase (sync/file_phase.h).
#pragma once

#include "api/records.h"
#include "i18n/error.h"
#include "i18n/message.h"
#include "platform/app_handle.h"
#include "sync/services.h"

namespace vk {

// What a run that did not fail returns.
struct SyncOutcome {
  enum class Kind { Done, Partial, Canceled };
  Kind kind = Kind::Done;
  Message message;  // empty for Canceled

  static SyncOutcome done(Message m) { return {Kind::Done, std::move(m)}; }
  static SyncOutcome partial(Message m) { return {Kind::Partial, std::move(m)}; }
  static SyncOutcome canceled() { return {Kind::Canceled, Message()}; }
};

// Runs on the run's thread; an AppError fails the run. Waits for the guarded
// commands under way before it touches any folder, and returns only after
// every worker it started has ended.
Result<SyncOutcome> run_sync(const SyncServices& services, AppHandle& app, bool download);

// "ACC" or "AC EVO".
std::string game_display_name(Game game);

}  // namespace vk
