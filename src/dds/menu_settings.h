// ACC's menuSettings.json and the decoding of game text files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "i18n/error.h"

namespace vk {

struct MenuSettings {
  std::optional<std::int64_t> tex_cap;  // "texCap"
  std::optional<std::int64_t> tex_dds;  // "texDDS"
  bool operator==(const MenuSettings&) const = default;
};

// Bytes of a game text file to UTF-8 text by its byte-order mark (UTF-8,
// UTF-16 LE/BE, or a guess from a zero byte); ill-formed input gives U+FFFD.
std::string decode_text_with_bom(std::string_view bytes);
// UTF-16 code units to UTF-8; a trailing odd byte is ignored, unpaired
// surrogates give U+FFFD.
std::string decode_utf16_lossy(std::string_view bytes, bool little_endian);

// Reads the strict MenuSettings form from JSON text (a leading run of U+FEFF is
// dropped). Errors: the reader's description, then " at line L column C".
Result<MenuSettings> parse_menu_settings(std::string_view text);

// "<documents>/Config/menuSettings.json"
std::filesystem::path menu_settings_path(const std::filesystem::path& acc_documents_folder);
// Reads and parses the file: "backend.error.readFile" or "backend.error.parseJson"
// with `path` and `error`.
Result<MenuSettings> read_menu_settings(const std::filesystem::path& acc_documents_folder);

// Writes the member "menu_settings" (null or {"texCap":…,"texDDS":…}).
void menu_settings_to_json(nlohmann::ordered_json& reply, const std::optional<MenuSettings>& m);

}  // namespace vk
