// The self-update commands: the version check, the in-place update and the installer.
#include "base/version.h"
#include "commands/commands.h"
#include "i18n/message.h"
#include "logging/log.h"
#include "platform/program.h"
#include "settings/store.h"
#include "update/release.h"
#include "update/self_update.h"
#include "update/version.h"

namespace vk::commands {

namespace {

// Collects what the three update commands need from one settings snapshot, so each command works
// with a single pre_release choice throughout.
update::UpdateEnv update_env(const Ctx& ctx) {
  const Settings settings = settings_snapshot(*ctx.state.settings);
  update::UpdateEnv env;
  env.client = ApiClient{ctx.state.http_client, ctx.state.api_config};
  env.manifest_root = ctx.state.update_root;
  env.pre_release = settings.pre_release;
  env.running_version = std::string(app_version());
  env.running_commit = std::string(app_commit());
  // An executable path that cannot be found becomes an empty path, and an unknown image identity
  // leaves running_image at its default; neither stops the command.
  env.executable = platform::current_executable().value_or({});
  if (auto image = platform::running_executable_identity()) env.running_image = *image;
  return env;
}

}  // namespace

// A failed fetch is not a failed command: the reply then has a null remote and a filled error,
// while the running version is still reported. On success it is the other way round.
Result<Json> check_version(Ctx& ctx) {
  const update::UpdateEnv env = update_env(ctx);
  Result<update::Release> fetched =
      update::fetch_release_manifest(env.client, env.manifest_root, env.pre_release);
  Json error = nullptr;
  Json remote = nullptr;
  if (fetched) {
    remote = update::release_to_json(*fetched);
  } else {
    log::warn(update::kTarget, "Version check failed: {}", error_text(fetched.error()));
    error = message_to_json(to_message(fetched.error()));
  }
  Json reply = Json::object();
  reply["current"] = {{"version", env.running_version}, {"commit", env.running_commit}};
  reply["remote"] = std::move(remote);
  // The whole result is passed, failed or not, so fetched must stay intact until here.
  reply["is_newer"] = update::is_newer_release(env.running_version, env.running_commit, fetched);
  reply["pre_release"] = env.pre_release;
  reply["update_supported"] = true;
  reply["in_program_files"] = update::is_in_program_files(env.executable);
  reply["download_page"] = env.manifest_root;
  reply["error"] = std::move(error);
  return reply;
}

Result<Json> update_app(Ctx& ctx) {
  std::string version = VK_TRY(update::update_app(update_env(ctx)));
  return Json(version);
}

Result<Json> run_installer(Ctx& ctx) {
  (void)VK_TRY(update::run_installer(update_env(ctx)));
  // Reached only when run_installer succeeded; on an error the line above returns and the app
  // keeps running.
  ctx.app.exit(0);
  return Json(nullptr);
}

}  // namespace vk::commands
