// Garage previews: the game shows for each saved car the texture pair named
// after its game id in <game folder>/SavedCars/Thumbnails. We draw it from the
// livery's livery_thumbnail.png when we install a saved car with a livery, and
// make sure the GUID map has an entry for the car.
#pragma once

#include <filesystem>

#include "ac_evo/folders.h"
#include "i18n/error.h"

namespace vk {

enum class PreviewUpdate {
  Written,    // the pair was written
  Deleted,    // no thumbnail, and at least one file of the pair was deleted
  Untouched,  // nothing written or deleted
};

// The 12-byte texture header of a preview: 1024 x 1024, 8-bit RGBA.
inline constexpr unsigned char kPreviewHeader[12] = {0x08, 0x80, 0x08, 0x10, 0x80, 0x08,
                                                     0x18, 0x01, 0x20, 0x03, 0x30, 0x01};
inline constexpr std::uint32_t kPreviewSide = 1024;

// For one saved car (its file already in place) and the livery folder it came
// with: finds or appends the car's GUID map entry (under the map lock; a
// missing map gives Untouched and creates nothing), then writes the preview
// pair from the thumbnail, or deletes a former pair when the livery has no
// thumbnail. A thumbnail that cannot be decoded gives "backend.error.thumbnail".
Result<PreviewUpdate> update_saved_car_preview(const AcEvoFolders& folders,
                                               const std::filesystem::path& saved_car,
                                               const std::filesystem::path& livery_folder);

}  // namespace vk
