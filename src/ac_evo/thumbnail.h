// The picture of a livery folder for the garage: its livery_thumbnail.png,
// fitted into 512 x 512 and sent back as a PNG data URL.
#pragma once

#include <string>
#include <string_view>

#include "ac_evo/folders.h"
#include "i18n/error.h"
#include "texture/image.h"

namespace vk {

// PNG files larger than this are not read.
inline constexpr std::size_t kMaxThumbnailFileBytes = kDisplayPictureBudget.file_bytes;

// `folder` must be one plain name ("backend.error.invalidLiveryFolder", checked
// before any file is touched). A missing, unreadable or undecodable file, and
// a picture beyond kDisplayPictureBudget, give "backend.error.thumbnail" with
// `error`. Decoding and scaling run on the
// calling thread: callers put this on the CPU pool.
Result<std::string> read_livery_thumbnail(const AcEvoFolders& folders, std::string_view folder);

}  // namespace vk
