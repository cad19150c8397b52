// The picture of a livery folder for the garage: its livery_thumbnail.png,
// fitted into 512 x 512 and sent back as a PNG data URL.
#pragma once

#include <string>
#include <string_view>

#include "ac_evo/folders.h"
#include "i18n/error.h"

namespace vk {

// PNG files larger than this are not read.
inline constexpr std::size_t kMaxThumbnailFileBytes = std::size_t(1) << 30;

// `folder` must be one plain name ("backend.error.invalidLiveryFolder", checked
// before any file is touched). A missing, unreadable or undecodable file gives
// "backend.error.thumbnail" with `error`. Decoding and scaling run on the
// calling thread: callers put this on the CPU pool.
Result<std::string> read_livery_thumbnail(const AcEvoFolders& folders, std::string_view folder);

}  // namespace vk
