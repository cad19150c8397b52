/*
 * Keeps the garage preview of one saved car in step with its livery. update_saved_car_preview
 * first gets the car's game id through ensure_map_entry, since the two preview files are named
 * after that id. It then either deletes the pair, when the livery has no thumbnail, or decodes the
 * thumbnail, has compose_preview flatten it to opaque pixels and writes the pair.
 */
#include "ac_evo/preview.h"

#include <cerrno>
#include <mutex>
#include <system_error>

#include "ac_evo/guid_map.h"
#include "base/text.h"
#include "i18n/message.h"
#include "platform/fs.h"
#include "texture/image.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

// The car's game id from the map, appending a fresh entry when it has none.
// Nothing when the map does not exist.
Result<std::optional<std::string>> ensure_map_entry(const fs::path& map_path,
                                                    std::string_view name) {
  // Both locks stay held until return, so the lookup, the choice of an unused id and the write
  // work on the same map.
  std::lock_guard lock(guid_map_mutex());
  platform::FileLock shared = VK_TRY(lock_guid_map(map_path));
  auto bytes = read_guid_map_bytes(map_path);
  if (!bytes) {
    std::error_code ec;
    if (fs::symlink_status(map_path, ec).type() == fs::file_type::not_found)
      return std::optional<std::string>();
    return std::move(bytes).error();
  }
  auto entries = proto::parse_guid_map(*bytes);
  if (!entries) return unknown_guid_map_format();
  const std::uint64_t hash = proto::saved_car_hash(name);
  // An existing entry is returned as it is and the map is not written.
  if (auto id = game_id_for_hash(*entries, hash)) return std::optional<std::string>(*id);
  std::string id = new_game_id(*entries);
  auto body = proto::encode_guid_map_entry(hash, id);
  if (!body) return unknown_guid_map_format();
  std::string updated = std::move(*bytes);
  // The entries are a repeated top-level field, so adding one at the end leaves the existing bytes
  // as they are.
  proto::append_proto_field(updated, 1, *body);
  VK_CHECK(write_guid_map(map_path, updated));
  return std::optional<std::string>(std::move(id));
}

// The thumbnail stretched to 1024 x 1024 and laid over the opaque background
// 2e2e2b, as R G B A bytes.
std::vector<std::uint8_t> compose_preview(const Image& thumbnail) {
  const Image scaled = (thumbnail.width == kPreviewSide && thumbnail.height == kPreviewSide)
                           ? thumbnail
                           : resize(thumbnail, kPreviewSide, kPreviewSide, ResizeFilter::Triangle);
  static constexpr std::uint8_t kBackground[3] = {46, 46, 43};
  std::vector<std::uint8_t> out(scaled.pixels.size());
  for (size_t i = 0; i < out.size(); i += 4) {
    const std::uint8_t* s = &scaled.pixels[i];
    const std::uint8_t alpha = s[3];
    for (int c = 0; c < 3; ++c) {
      // Fully clear and fully opaque pixels are set without float arithmetic, so they come out
      // exact.
      if (alpha == 0) {
        out[i + c] = kBackground[c];
      } else if (alpha == 255) {
        out[i + c] = s[c];
      } else {
        // Alpha 128 with channel 200 over background 46 gives about 100.4 + 22.9 = 123.3, stored
        // as 123 because the cast drops the fraction.
        const float a = alpha / 255.0f;
        const float v = (s[c] / 255.0f) * a + (kBackground[c] / 255.0f) * (1.0f - a);
        out[i + c] = static_cast<std::uint8_t>(v * 255.0f);
      }
    }
    out[i + 3] = 255;
  }
  return out;
}

}  // namespace

Result<PreviewUpdate> update_saved_car_preview(const AcEvoFolders& folders,
                                               const fs::path& saved_car,
                                               const fs::path& livery_folder) {
  if (!saved_car.has_filename()) return PreviewUpdate::Untouched;
  const std::string name = saved_car.filename().string();
  if (!vk::is_valid_utf8(name)) return PreviewUpdate::Untouched;

  // This runs before the thumbnail is looked at, so a car whose livery has none still gets a map
  // entry.
  auto game_id = VK_TRY(ensure_map_entry(folders.guid_map, name));
  if (!game_id) return PreviewUpdate::Untouched;

  const fs::path texture = folders.thumbnails / (*game_id + ".texture");
  const fs::path data = folders.thumbnails / (*game_id + ".texturemips");
  const fs::path thumbnail = livery_folder / "livery_thumbnail.png";
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(thumbnail, ec))) {
    const bool removed_texture = VK_TRY(platform::remove_file(texture));
    const bool removed_data = VK_TRY(platform::remove_file(data));
    return (removed_texture || removed_data) ? PreviewUpdate::Deleted : PreviewUpdate::Untouched;
  }
  auto image = read_png_file(thumbnail, kDisplayPictureBudget);
  if (!image) {
    // The general error text fills in when the failure carries no detail.
    const AppError& e = image.error();
    return AppError::of(Message("backend.error.thumbnail")
                            .text("error", e.detail.empty() ? error_text(e) : e.detail));
  }
  fs::create_directories(folders.thumbnails, ec);
  if (ec) return AppError::io_path(ec.value(), folders.thumbnails);
  const std::vector<std::uint8_t> pixels = compose_preview(*image);
  // The pixels go first, so a failure here returns before a header for them is written.
  VK_CHECK(platform::write_file_atomic(
      data, std::string_view(reinterpret_cast<const char*>(pixels.data()), pixels.size())));
  VK_CHECK(platform::write_file_atomic(
      texture,
      std::string_view(reinterpret_cast<const char*>(kPreviewHeader), sizeof kPreviewHeader)));
  return PreviewUpdate::Written;
}

}  // namespace vk
