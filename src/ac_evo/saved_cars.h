// The user's saved cars: one file per car set-up in the saved-cars folder of
// the profile, named "<car id>_<GUID>.carfinalstatewithconsumable", holding the
// car's final state as one protocol-buffer message. A livery folder is bound
// to a saved car by the `car_guid` of its external_livery.json.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ac_evo/folders.h"
#include "ac_evo/guid_map.h"
#include "ac_evo/proto.h"
#include "api/records.h"

namespace vk {

// One paint layer of a saved car.
struct Paint {
  std::optional<std::array<std::uint8_t, 3>> color;  // sRGB red, green, blue
  std::optional<double> metalness;
  std::optional<double> roughness;
  std::optional<std::string> paint;   // the paint file's name
  std::optional<std::string> finish;  // the layer's finish
  bool operator==(const Paint&) const = default;
};

struct SavedCarIds {
  std::optional<std::string> visual_id;  // stored in the file, lower case
  std::optional<std::string> linker;     // the livery linker stored in the file, as a GUID
  std::optional<std::string> game_id;    // the car's GUID map entry
  bool shared_game_id = false;           // we installed this file and its game id is everybody's
  bool operator==(const SavedCarIds&) const = default;
};

struct SavedCar {
  std::string name;
  std::optional<std::string> car_id;
  std::optional<std::string> guid;  // lower case
  std::optional<Car> car;
  std::optional<std::string> livery_folder;
  std::vector<std::string> livery_folders;
  bool thumbnail = false;
  bool preview = false;
  std::optional<std::int64_t> livery_id;
  SavedCarIds ids;
  std::vector<Paint> paint;
  std::optional<std::uint64_t> modified;  // Unix seconds
};

// The saved-car file names in the folder, in listing order: plain files (no
// folders, no links) whose lower-case name ends with the extension; names
// that are not valid UTF-8 are left out. Empty when the folder cannot be listed.
std::vector<std::string> list_saved_car_files(const std::filesystem::path& folder);

// The `car_guid` of the folder's external_livery.json, trimmed and lower case;
// nothing when the file cannot be read or parsed, or names no GUID.
std::optional<std::string> read_external_livery_guid(const std::filesystem::path& livery_folder);
// The same from the file's bytes.
std::optional<std::string> external_livery_guid_of(std::string_view bytes);

// What one AC EVO sync item tells about saved cars.
struct AcEvoItemRef {
  std::int64_t id = 0;
  std::string folder_name;             // the livery's folder_name
  std::vector<std::string> car_files;  // the names of its car files
};

// Everything read_saved_car looks at besides the file; the caller builds it
// once per listing.
struct SavedCarSources {
  // GUID (lower case) -> names of the livery folders bound to it.
  std::map<std::string, std::vector<std::string>> livery_folders;
  std::vector<AcEvoItemRef> items;  // AC EVO sync items, in the caller's order
  std::vector<GuidMapEntry> guid_map;
  // The `saved_car` paths of the AC EVO installed states, ascending livery id.
  std::vector<std::filesystem::path> installed_saved_cars;
  std::vector<Car> cars;  // the service's AC EVO cars
  AcEvoFolders folders;   // its saved_cars_folder holds the files
};

// One saved car; what cannot be read is left empty. Never fails.
SavedCar read_saved_car(const SavedCarSources& sources, std::string_view file_name);

// One material entry of a saved car: its name (invalid UTF-8 replaced) and
// its parsed fields, which point into the file's bytes.
struct MaterialEntry {
  std::string name;
  proto::ProtoMessage fields;
};

// Walks the field-3 entries of a message in wire order, passing over those
// that are not a message with a text field 1.
class MaterialIterator {
 public:
  explicit MaterialIterator(const proto::ProtoMessage& message) : message_(message) {}
  std::optional<MaterialEntry> next();

 private:
  const proto::ProtoMessage& message_;
  size_t index_ = 0;
};

// The paint of layer field `number` (2, 3 or 4) of a material's layers
// message; nothing when the layer has neither a colour nor a paint id.
std::optional<Paint> read_paint_layer(const proto::ProtoMessage& layers, std::uint32_t number);

// The paint stored in a saved-car file (its "EXT SKIN" material); empty when
// there is none.
std::vector<Paint> read_file_paint(std::string_view file_bytes);

// The three paints of the first "ext_skin" material of a livery folder's
// external_livery.json; nothing when the file cannot be read or has none.
std::optional<std::vector<Paint>> read_livery_paint(const std::filesystem::path& livery_folder);
// The same from the file's bytes.
std::optional<std::vector<Paint>> livery_paint_of(std::string_view bytes);

// <thumbnails>/<game id>.texture of the saved car, when it is a regular file.
std::optional<std::filesystem::path> saved_car_preview_path(const AcEvoFolders& folders,
                                                            const std::filesystem::path& saved_car);

}  // namespace vk
