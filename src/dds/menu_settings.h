// ACC's menuSettings.json and the decoding of game text files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "i18n/error.h"

namespace vk {

struct MenuSettings {
  std::optional<std::int64_t> tex_cap;  // "texCap"
  std::optional<std::int64_t> tex_dds;  // "texDDS"
  bool operator==(const MenuSettings&) const = default;
};

// Bytes of a game text file to UTF-8 text by its byte-order mark (UTF-8,
// UTF-16 LE/BE, or a guess from a zero byte). Never fails: ill-formed UTF-8
// gives one U+FFFD per maximal ill-formed part (sanitize_utf8).
std::string decode_text_with_bom(std::string_view bytes);
// UTF-16 code units to UTF-8; a trailing odd byte is ignored, unpaired
// surrogates give U+FFFD.
std::string decode_utf16_lossy(std::string_view bytes, bool little_endian);

// One member of a record that read_strict_record fills: its JSON key and where
// its value goes. An i64 member takes a JSON integer without fraction or
// exponent that fits 64 bits; an optional one also takes null; a text member
// takes a string.
struct StrictMember {
  std::string_view name;
  std::variant<std::int64_t*, std::optional<std::int64_t>*, std::string*> target;
};

// The strict reader of the game's flat JSON records (menuSettings.json, ACC
// car files). The whole text is one object or array with only blanks, tabs,
// CR and LF around it. In an object, keys are matched exactly; a member given
// twice fails ("duplicate field"); other keys are skipped with their value,
// which must still be well-formed; missing members keep what the targets held.
// An array fills the members in order and may be shorter, not longer. Any
// member of the wrong type fails the whole text. Errors are Json AppErrors
// whose detail ends in " at line L column C".
Status read_strict_record(std::string_view text, std::span<const StrictMember> members,
                          std::string_view record_name);

// The text without any run of U+FEFF at its start.
std::string_view drop_leading_feff(std::string_view text);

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
