/*
 * Reads a livery's thumbnail file, decodes it within the display-picture budget and returns it as
 * a data URL, with read and decode failures wrapped in one message.
 */
#include "ac_evo/thumbnail.h"

#include "i18n/message.h"
#include "platform/read_file.h"
#include "settings/folders.h"
#include "texture/pixel_image.h"

namespace vk {

Result<std::string> read_livery_thumbnail(const AcEvoFolders& folders, std::string_view folder) {
  if (!is_plain_name(folder)) return AppError::of_key("backend.error.invalidLiveryFolder");
  const auto failed = [](const AppError& e) {
    return AppError::of(Message("backend.error.thumbnail").text("error", e.detail));
  };
  const auto path = folders.livery_folder / std::string(folder) / "livery_thumbnail.png";
  auto bytes = platform::read_regular_file(path, kMaxThumbnailFileBytes);
  if (!bytes) return failed(bytes.error());
  auto image = decode_png_keep_layout(*bytes, kDisplayPictureBudget.decoded_bytes);
  if (!image) return failed(image.error());
  // clear alone keeps the capacity; shrink_to_fit asks for the file's memory back before the data
  // URL is built.
  bytes->clear();
  bytes->shrink_to_fit();
  return thumbnail_data_url(*image);
}

}  // namespace vk
