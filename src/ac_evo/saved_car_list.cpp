/*
 * Builds the garage's list of saved cars and its JSON form. A scan gathers once what the cars
 * share (livery folders grouped by GUID, the GUID map, the caller's items, cars and paths), hands
 * these sources to read_saved_car for each file name, then sorts the records. Nothing is kept
 * between scans, so a change on disk shows up in the next one. The JSON writers turn a finished
 * record into an ordered object, whose keys come out in the order they are set here.
 */
#include "ac_evo/saved_car_list.h"

#include <algorithm>
#include <system_error>

#include "ac_evo/guid_map.h"
#include "i18n/message.h"

namespace vk {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

template <typename T>
ojson or_null(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

}  // namespace

std::map<std::string, std::vector<std::string>> livery_folders_by_guid(
    const fs::path& livery_folder) {
  std::map<std::string, std::vector<std::string>> map;
  std::error_code ec;
  fs::directory_iterator it(livery_folder, ec);
  if (ec) return map;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while stepping ends the walk; the folders found so far are still returned.
    if (ec) break;
    std::error_code sec;
    const fs::file_status st = it->symlink_status(sec);
    // symlink_status looks at the entry itself, so a link to a folder does not pass as a folder.
    if (sec || fs::is_symlink(st) || !fs::is_directory(st)) continue;
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    if (auto guid = read_external_livery_guid(it->path())) map[*guid].push_back(std::move(name));
  }
  // Directory order is unspecified, and read_saved_car falls back to the first name, so sorting
  // keeps that choice stable between runs.
  for (auto& [guid, names] : map) std::sort(names.begin(), names.end());
  return map;
}

std::vector<SavedCar> scan_saved_cars(const AcEvoFolders& folders,
                                      const std::vector<AcEvoItemRef>& items,
                                      const std::vector<Car>& cars,
                                      const std::vector<fs::path>& installed_saved_cars) {
  if (!folders.saved_cars_folder) return {};
  SavedCarSources sources;
  sources.livery_folders = livery_folders_by_guid(folders.livery_folder);
  sources.items = items;
  sources.guid_map = read_guid_map(folders.guid_map);
  sources.installed_saved_cars = installed_saved_cars;
  sources.cars = cars;
  sources.folders = folders;
  std::vector<SavedCar> out;
  for (const std::string& name : list_saved_car_files(*folders.saved_cars_folder))
    out.push_back(read_saved_car(sources, name));
  sort_saved_cars(out);
  return out;
}

void sort_saved_cars(std::vector<SavedCar>& cars) {
  std::stable_sort(cars.begin(), cars.end(), [](const SavedCar& a, const SavedCar& b) {
    // Times 100, none, 200 come out as 200, 100, none; equal or missing times are settled by name.
    if (a.modified.has_value() != b.modified.has_value()) return a.modified.has_value();
    if (a.modified && *a.modified != *b.modified) return *a.modified > *b.modified;
    return a.name < b.name;
  });
}

ojson paint_to_json(const Paint& p) {
  ojson o = ojson::object();
  o["color"] =
      p.color ? ojson::array({(*p.color)[0], (*p.color)[1], (*p.color)[2]}) : ojson(nullptr);
  // Unset members are left out, whereas "color" is written even when unset, as null.
  if (p.metalness) o["metalness"] = *p.metalness;
  if (p.roughness) o["roughness"] = *p.roughness;
  if (p.paint) o["paint"] = *p.paint;
  if (p.finish) o["finish"] = *p.finish;
  return o;
}

ojson saved_car_ids_to_json(const SavedCarIds& ids) {
  ojson o = ojson::object();
  o["visual_id"] = or_null(ids.visual_id);
  o["linker"] = or_null(ids.linker);
  o["game_id"] = or_null(ids.game_id);
  o["shared_game_id"] = ids.shared_game_id;
  return o;
}

ojson saved_car_to_json(const SavedCar& car) {
  ojson o = ojson::object();
  o["name"] = car.name;
  o["car_id"] = or_null(car.car_id);
  o["guid"] = or_null(car.guid);
  write_car_entry(o, car.car);
  o["livery_folder"] = or_null(car.livery_folder);
  o["livery_folders"] = car.livery_folders;
  o["thumbnail"] = car.thumbnail;
  o["preview"] = car.preview;
  o["livery_id"] = or_null(car.livery_id);
  o["ids"] = saved_car_ids_to_json(car.ids);
  ojson paint = ojson::array();
  for (const Paint& p : car.paint) paint.push_back(paint_to_json(p));
  o["paint"] = std::move(paint);
  o["modified"] = or_null(car.modified);
  return o;
}

}  // namespace vk
