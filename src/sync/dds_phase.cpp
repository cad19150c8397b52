#include "sync/dds_phase.h"

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "dds/dds_file.h"
#include "dds/variants.h"
#include "settings/folders.h"
#include "settings/store.h"
#include "sync/context.h"
#include "sync/detail/file_state.h"

namespace vk {

namespace fs = std::filesystem;

void generate_livery_dds(SyncState& state, AppHandle& app, LiveryState& item) {
  const std::string& tag = item.livery.folder_name;
  // The sources with pending entries, in order, and the indices of those
  // entries in list order (only this source's entries change while it is made).
  struct Source {
    std::string png;
    std::vector<std::size_t> picked;
  };
  std::vector<Source> sources;
  for (std::string_view name : kDdsSources) {
    Source source{dds_source_file_name(name), {}};
    for (std::size_t i = 0; i < item.dds_files.size(); ++i)
      if (item.dds_files[i].source == source.png && item.dds_files[i].status == DdsStatus::Pending)
        source.picked.push_back(i);
    if (!source.picked.empty()) sources.push_back(std::move(source));
  }

  // The next source is read and decoded while this one is made; at most one
  // is held ahead, and its outcome is taken at its own turn.
  std::unique_ptr<PngSourceAhead> ahead;
  for (std::size_t k = 0; k < sources.size(); ++k) {
    const std::string& png = sources[k].png;
    const std::vector<std::size_t>& picked = sources[k].picked;
    for (std::size_t i : picked) {
      item.dds_files[i].status = DdsStatus::Generating;
      item.dds_files[i].status_message = Message("backend.status.generating");
    }
    upsert_sync_item(state, app, item);

    // One source of the whole process at a time, held until its outcome is published.
    std::lock_guard lock(state.dds_lock);
    std::vector<DdsTarget> targets;
    for (std::size_t i : picked) {
      const DdsFile& d = item.dds_files[i];
      targets.push_back(DdsTarget{Variant{static_cast<std::uint8_t>(d.variant)}, d.local_path});
      append_sync_log(
          state, app, LogLevel::Info,
          tagged_message(
              tag, Message("backend.sync.generatingDds").text("file", d.name).text("source", png)));
    }
    Status made = ok_status();
    try {
      const std::unique_ptr<PngSourceAhead> mine = std::move(ahead);
      if (k + 1 < sources.size()) {
        try {
          ahead = std::make_unique<PngSourceAhead>(item.folder / sources[k + 1].png);
        } catch (const std::exception&) {
          // Read at its own turn instead.
        }
      }
      // A source not read ahead is encoded as it decodes.
      made = mine ? generate_dds_from_image(mine->take(), targets)
                  : generate_dds_from_png(item.folder / png, targets);
    } catch (const std::exception& e) {
      made = AppError::raw(e.what());
    }
    for (std::size_t i : picked) {
      DdsFile& d = item.dds_files[i];
      if (made) {
        d.status = DdsStatus::Generated;
        d.status_message = Message("backend.status.generated");
        continue;
      }
      const Message error = to_message(made.error());
      append_sync_log(
          state, app, LogLevel::Error,
          tagged_message(
              tag, Message("backend.sync.ddsFailed").text("file", d.name).nested("error", error)));
      d.status = DdsStatus::Failed;
      d.status_message = error;
    }
    upsert_sync_item(state, app, item);
  }
}

Result<LiveryState> generate_dds_for_livery(const SyncServices& services, AppHandle& app,
                                            std::int64_t livery_id, bool force) {
  SyncState& state = *services.sync_state;
  // Entering the gate is the running test; a run that starts meanwhile waits
  // for this command before it reads any folder.
  auto guard = VK_TRY(state.gate.enter_guarded());

  auto found = get_sync_item(state, livery_id);
  if (!found) return AppError::of_key("backend.error.unknownLivery");
  LiveryState item = std::move(*found);
  if (item.livery.game != Game::Acc) return AppError::of_key("backend.error.ddsAccOnly");
  std::error_code ec;
  if (item.folder.empty() || !fs::exists(fs::status(item.folder, ec)))
    return AppError::of_key("backend.error.notDownloaded");

  const Settings settings = settings_snapshot(*services.settings);
  const AccFolders acc = acc_folders(settings);
  const std::vector<Variant> levels = resolve_dds_variants(settings.dds_variants, acc.documents);
  item.dds_files = dds_file_state(item, levels);
  if (item.dds_files.empty()) return AppError::of_key("backend.error.nothingToGenerate");
  if (force)
    for (DdsFile& d : item.dds_files) d.status = DdsStatus::Pending;

  generate_livery_dds(state, app, item);
  const std::vector<DdsFile> outcome = item.dds_files;

  LiveryState refreshed;
  try {
    const SyncContext ctx = load_sync_context(services);
    const AccCarFiles none;
    refreshed =
        evaluate_dds_files(item, settings.dds_only, settings.generate_dds, acc, state.md5_memo,
                           levels, ctx.acc_car_files ? *ctx.acc_car_files : none);
  } catch (const std::exception& e) {
    return AppError::raw(e.what());
  }
  for (DdsFile& d : refreshed.dds_files)
    for (const DdsFile& made : outcome)
      if (made.name == d.name && made.status != DdsStatus::UpToDate) {
        d.status = made.status;
        d.status_message = made.status_message;
        break;
      }
  upsert_sync_item(state, app, refreshed);
  return refreshed;
}

}  // namespace vk
