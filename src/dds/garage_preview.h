// The game's own garage preview of a saved car, as the garage shows it: the
// texture pair named after the car's game id, decoded and fitted into
// 512 x 512 as a PNG data URL.
#pragma once

#include <string>
#include <string_view>

#include "ac_evo/folders.h"
#include "i18n/error.h"

namespace vk {

// Headers larger than this are refused (a real one is a dozen bytes).
inline constexpr std::size_t kMaxTextureHeaderBytes = 1u << 20;

// In this order: "backend.error.noProfile" without a saved-cars folder,
// "backend.error.invalidSavedCar" when `name` is not one plain name,
// "backend.error.noPreview" when the GUID map or the ".texture" file is
// missing; failures reading or decoding the pair come wrapped in
// "backend.error.preview" {error}. Sizes are checked against the data file's
// length before anything is allocated, and only the image's bytes are read.
// Runs on the calling thread: callers put this on the CPU pool.
Result<std::string> read_texture_preview(const AcEvoFolders& folders, std::string_view name);

}  // namespace vk
