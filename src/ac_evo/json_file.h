// Reading the game's JSON files: strict JSON, errors with line and column.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "i18n/error.h"

namespace vk {

// One step from the top-level value down to a nested one: a member key of an
// object, or an element index of an array.
struct JsonStep {
  bool is_index = false;
  std::string key;
  std::size_t index = 0;
};

// Says whether a member name given twice in one object makes the text
// unreadable; `path` leads from the top-level value to that object (empty for
// the members of the top-level object).
using DuplicateRule =
    std::function<bool(const std::vector<JsonStep>& path, const std::string& name)>;

// One JSON value; only white space may follow it. A leading byte-order mark
// is refused here (callers skip one first). A member given twice fails when
// `duplicate_fails` says so (without a rule the last one is kept). The error is
// a Json AppError whose detail is the parser's description followed by
// " at line L column C" when a position is known.
Result<nlohmann::ordered_json> parse_json_text(std::string_view text,
                                               const DuplicateRule& duplicate_fails = {});

// The text without one leading UTF-8 byte-order mark.
std::string_view skip_utf8_bom(std::string_view text);

// Reads a whole file as one JSON value (any value, not only objects), skipping a
// leading byte-order mark. A read failure is the file-system error; a parse
// failure is "backend.error.invalidFile" with `path` and `error`.
Result<nlohmann::ordered_json> read_json_file(const std::filesystem::path& path);

}  // namespace vk
