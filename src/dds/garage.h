// ACC's garage: the user's car files, one JSON file per car in the ACC cars
// folder, each with what we understand of it, the followed livery it belongs
// to, the service's record of its car model and its modification time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/records.h"
#include "i18n/error.h"
#include "i18n/message.h"

namespace vk {

// The members of an ACC car file that we read, in their declared order.
struct CarFileContent {
  std::int64_t car_model_type = 0;                  // "carModelType"
  std::int64_t race_number = 0;                     // "raceNumber"
  std::string team_name;                            // "teamName"
  std::string display_name;                         // "displayName"
  std::string competitor_name;                      // "competitorName"
  std::string custom_skin_name;                     // "customSkinName"
  std::int64_t cup_category = 0;                    // "cupCategory"
  std::int64_t nationality = 0;                     // "nationality"
  std::optional<std::int64_t> skin_template_key;    // "skinTemplateKey"
  std::optional<std::int64_t> skin_color1_id;       // "skinColor1Id"
  std::optional<std::int64_t> skin_color2_id;       // "skinColor2Id"
  std::optional<std::int64_t> skin_color3_id;       // "skinColor3Id"
  std::optional<std::int64_t> skin_material_type1;  // "skinMaterialType1"
  std::optional<std::int64_t> skin_material_type2;  // "skinMaterialType2"
  std::optional<std::int64_t> skin_material_type3;  // "skinMaterialType3"
  std::optional<std::int64_t> rim_color1_id;        // "rimColor1Id"
  std::optional<std::int64_t> rim_color2_id;        // "rimColor2Id"
  bool operator==(const CarFileContent&) const = default;
};

// Reads decoded car-file text strictly (object or array form; a leading run of
// U+FEFF is dropped). Errors are Json AppErrors ending in " at line L column C".
Result<CarFileContent> parse_car_file_content(std::string_view text);
nlohmann::ordered_json car_file_content_to_json(const CarFileContent& c);

// Car files larger than this are not read.
inline constexpr std::size_t kMaxCarFileBytes = 1u << 20;

// What the garage needs of one sync item.
struct GarageItemRef {
  std::int64_t id = 0;
  std::string folder_name;             // the service record's folder_name
  std::vector<std::string> car_files;  // names of its car files
};

// One entry of the garage: exactly one of `content` and `error` is set.
struct GarageCar {
  std::string name;
  std::optional<CarFileContent> content;
  std::optional<Message> error;
  std::optional<std::int64_t> livery_id;
  std::optional<Car> car;
  std::optional<std::uint64_t> modified;  // Unix seconds
};

// The car's record: the first car whose game id equals the model number (a
// text game id counts when, trimmed of Unicode white space, it is a decimal
// i64 with an optional sign).
std::optional<Car> car_for_model(const std::vector<Car>& cars, std::int64_t model);

// Reads one car file. Never fails: a file that cannot be read or parsed gives
// an entry with its error.
GarageCar read_car_file(const std::filesystem::path& path, const std::vector<GarageItemRef>& items,
                        const std::vector<Car>& cars);

// The files of the cars folder whose extension is "json" in any letter case
// (links to files count, folders and broken links do not), read and sorted in
// garage order. Empty when the folder cannot be listed.
std::vector<GarageCar> list_garage_cars(const std::filesystem::path& cars_folder,
                                        const std::vector<GarageItemRef>& items,
                                        const std::vector<Car>& cars);

// Garage order, stable: entries with a time first, newer first; equal times
// (or none) by the bytes of the name.
void sort_garage_cars(std::vector<GarageCar>& cars);

// The JSON object of one entry; a Json error when a text is not valid UTF-8.
nlohmann::ordered_json garage_car_to_json(const GarageCar& car);

}  // namespace vk
