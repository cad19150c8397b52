#include "ac_evo/garage_preview.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ac_evo/saved_cars.h"
#include "ac_evo/texture_pair.h"
#include "i18n/message.h"
#include "platform/read_file.h"
#include "settings/folders.h"
#include "texture/pixel_image.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kReadBufferBytes = 1u << 20;

// The pair as an image; the errors here are the ones the reply wraps.
Result<Image> read_pair(const fs::path& header_path) {
  const std::string header_bytes =
      VK_TRY(platform::read_regular_file(header_path, kMaxTextureHeaderBytes));
  fs::path data_path = header_path;
  data_path.replace_extension("texturemips");
  platform::ReadFile data = VK_TRY(platform::ReadFile::open(data_path, platform::Links::Follow));
  const TextureHeader header = VK_TRY(parse_texture_header(header_bytes));
  if (data.size() < texture_image_bytes(header))
    return AppError::of_key("backend.error.textureIncomplete");
  // Tiles may be as small as one pixel: they are taken from a buffer filled
  // by large reads, never by one read call each.
  std::vector<char> buffer(std::size_t(std::min<std::uint64_t>(data.size(), kReadBufferBytes)) + 1);
  std::size_t begin = 0, end = 0;
  return decode_texture(header, [&](char* out, std::size_t n) -> Status {
    for (std::size_t have = 0; have < n;) {
      if (begin == end) {
        begin = 0;
        end = VK_TRY(data.read_some(buffer.data(), buffer.size()));
        // The file shrank after it was measured.
        if (end == 0) return AppError::of_key("backend.error.textureIncomplete");
      }
      const std::size_t take = std::min(n - have, end - begin);
      std::memcpy(out + have, buffer.data() + begin, take);
      begin += take;
      have += take;
    }
    return ok_status();
  });
}

}  // namespace

Result<std::string> read_texture_preview(const AcEvoFolders& folders, std::string_view name) {
  if (!folders.saved_cars_folder) return AppError::of_key("backend.error.noProfile");
  if (!is_plain_name(name)) return AppError::of_key("backend.error.invalidSavedCar");
  auto header_path =
      saved_car_preview_path(folders, *folders.saved_cars_folder / std::string(name));
  if (!header_path) return AppError::of_key("backend.error.noPreview");
  auto image = read_pair(*header_path);
  if (!image)
    return AppError::of(
        Message("backend.error.preview").nested("error", to_message(image.error())));
  return thumbnail_data_url(pixel_image_from_rgba8(std::move(*image)));
}

}  // namespace vk
