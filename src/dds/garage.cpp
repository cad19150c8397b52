/*
 * Turns a folder of JSON car files into a sorted list of entries and writes those entries back out
 * as JSON. Each file is read under a size limit, decoded and parsed by a strict record reader; the
 * result is then matched against the garage items for its livery and against the known cars for
 * its model. A file that cannot be read or parsed still gives an entry, with an error in place of
 * the content, so one bad file does not hide the others. No state is kept between calls.
 */
#include "dds/garage.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>

#include "base/text.h"
#include "dds/menu_settings.h"
#include "platform/read_file.h"

namespace vk {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// The text game id as an i64: trimmed of Unicode white space, an optional sign,
// then ASCII digits only.
std::optional<std::int64_t> game_id_number(std::string_view text) {
  text = text::trim_unicode_space(text);
  std::string number;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    // std::from_chars accepts a minus but no plus, so only the minus is carried over: "+7" is
    // parsed as "7", "-7" as "-7".
    if (text.front() == '-') number = "-";
    text.remove_prefix(1);
  }
  // Checked after one sign is taken off, so a lone "-" and a doubled sign such as "+-5" both give
  // no number.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  number += text;
  std::int64_t value = 0;
  // The sign is parsed together with the digits, so the lowest i64 still fits; a value out of
  // range, such as 9223372036854775808, gives no number.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// Last write time (links followed) in whole Unix seconds; none before 1970.
std::optional<std::uint64_t> modified_seconds(const fs::path& path) {
  std::error_code ec;
  const auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::file_clock::to_sys(time).time_since_epoch())
                      .count();
  // Tested before the division, which truncates towards zero: half a second before 1970 would
  // otherwise come out as 0.
  if (ns < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ns / 1000000000);
}

// "json" in any letter case after the last dot; a name whose only dot is its
// first character has no extension.
bool has_json_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  return text::ascii_iequals(name.substr(dot + 1), "json");
}

// An absent value is written as null, so its key stays in the object.
ojson optional_json(const std::optional<std::int64_t>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

}  // namespace

Result<CarFileContent> parse_car_file_content(std::string_view text) {
  CarFileContent c;
  // One list of rules in the declared order serves the object and the array form.
  const StrictMember members[] = {
      {"carModelType", &c.car_model_type},
      {"raceNumber", &c.race_number},
      {"teamName", &c.team_name},
      {"displayName", &c.display_name},
      {"competitorName", &c.competitor_name},
      {"customSkinName", &c.custom_skin_name},
      {"cupCategory", &c.cup_category},
      {"nationality", &c.nationality},
      {"skinTemplateKey", &c.skin_template_key},
      {"skinColor1Id", &c.skin_color1_id},
      {"skinColor2Id", &c.skin_color2_id},
      {"skinColor3Id", &c.skin_color3_id},
      {"skinMaterialType1", &c.skin_material_type1},
      {"skinMaterialType2", &c.skin_material_type2},
      {"skinMaterialType3", &c.skin_material_type3},
      {"rimColor1Id", &c.rim_color1_id},
      {"rimColor2Id", &c.rim_color2_id},
  };
  // The rules point into `c`, which is filled in place; on failure the error is returned and the
  // partly filled record is dropped.
  VK_CHECK(read_strict_record(drop_leading_feff(text), members, "CarFileContent"));
  return c;
}

// ordered_json keeps the order of insertion, so the order of these assignments is the order of the
// keys in the output.
ojson car_file_content_to_json(const CarFileContent& c) {
  ojson o = ojson::object();
  o["carModelType"] = c.car_model_type;
  o["raceNumber"] = c.race_number;
  o["teamName"] = c.team_name;
  o["displayName"] = c.display_name;
  o["competitorName"] = c.competitor_name;
  o["customSkinName"] = c.custom_skin_name;
  o["cupCategory"] = c.cup_category;
  o["nationality"] = c.nationality;
  o["skinTemplateKey"] = optional_json(c.skin_template_key);
  o["skinColor1Id"] = optional_json(c.skin_color1_id);
  o["skinColor2Id"] = optional_json(c.skin_color2_id);
  o["skinColor3Id"] = optional_json(c.skin_color3_id);
  o["skinMaterialType1"] = optional_json(c.skin_material_type1);
  o["skinMaterialType2"] = optional_json(c.skin_material_type2);
  o["skinMaterialType3"] = optional_json(c.skin_material_type3);
  o["rimColor1Id"] = optional_json(c.rim_color1_id);
  o["rimColor2Id"] = optional_json(c.rim_color2_id);
  return o;
}

// The first car that matches wins. A text id that is not a number gives an empty optional, which
// equals no model, so such a car is passed over.
std::optional<Car> car_for_model(const std::vector<Car>& cars, std::int64_t model) {
  for (const Car& car : cars) {
    const bool match = car.game_id.is_text() ? game_id_number(car.game_id.text()) == model
                                             : car.game_id.number() == model;
    if (match) return car;
  }
  return std::nullopt;
}

GarageCar read_car_file(const fs::path& path, const std::vector<GarageItemRef>& items,
                        const std::vector<Car>& cars) {
  GarageCar entry;
  entry.name = sanitize_utf8(path.filename().string());
  // At most one branch below reports a failure, and only the parsed case sets the content, so an
  // entry has either content or an error.
  auto failure = [&](const char* key, const std::string& error) {
    entry.error = Message(key).path("path", path).text("error", error);
  };

  // Taken before the file is opened, so an entry that fails to read can still be sorted by its
  // time.
  entry.modified = modified_seconds(path);
  auto file = platform::ReadFile::open(path, platform::Links::Follow);
  if (!file) {
    failure("backend.error.readFile", file.error().detail);
  } else if (file->size() > kMaxCarFileBytes) {
    // The size is tested before the read, so an oversized file is refused without loading it.
    failure("backend.error.readFile", AppError::io_errno(EFBIG).detail);
  } else if (auto bytes = file->read_up_to(std::size_t(file->size()) + 1); !bytes) {
    failure("backend.error.readFile", bytes.error().detail);
  } else if (bytes->size() > kMaxCarFileBytes) {
    // Reached when a file exactly at the limit has grown since its size was taken: the read asks
    // for one byte more than that size.
    failure("backend.error.readFile", AppError::io_errno(EFBIG).detail);
  } else {
    // Ill-formed text never fails the file: what cannot be decoded reads as U+FFFD.
    if (auto content = parse_car_file_content(decode_text_with_bom(*bytes)); content) {
      entry.content = std::move(*content);
    } else {
      failure("backend.error.parseJson", content.error().detail);
    }
  }

  // An item that lists this file name takes precedence over a matching skin name; among several
  // such items the first wins.
  for (const GarageItemRef& item : items) {
    if (std::find(item.car_files.begin(), item.car_files.end(), entry.name) !=
        item.car_files.end()) {
      entry.livery_id = item.id;
      break;
    }
  }
  // The fallback needs parsed content, and an empty skin name is left out so that it cannot match
  // an item with an empty folder name.
  if (!entry.livery_id && entry.content && !entry.content->custom_skin_name.empty()) {
    for (const GarageItemRef& item : items) {
      if (item.folder_name == entry.content->custom_skin_name) {
        entry.livery_id = item.id;
        break;
      }
    }
  }
  if (entry.content) entry.car = car_for_model(cars, entry.content->car_model_type);
  return entry;
}

std::vector<GarageCar> list_garage_cars(const fs::path& cars_folder,
                                        const std::vector<GarageItemRef>& items,
                                        const std::vector<Car>& cars) {
  std::vector<GarageCar> out;
  std::error_code ec;
  fs::directory_iterator it(cars_folder, ec);
  // A folder that cannot be opened gives an empty list, not an error.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while walking ends the listing but keeps the entries read so far.
    if (ec) break;
    const fs::path path = it->path();
    std::error_code sec;
    const fs::file_status st = fs::status(path, sec);  // follows links
    // A dangling link is dropped here and gets no entry, unlike a file that exists but cannot be
    // read.
    if (sec || !fs::exists(st) || fs::is_directory(st)) continue;
    if (!has_json_extension(path.filename().string())) continue;
    out.push_back(read_car_file(path, items, cars));
  }
  // The directory iterator promises no order, so the list gets its order only here.
  sort_garage_cars(out);
  return out;
}

void sort_garage_cars(std::vector<GarageCar>& cars) {
  std::stable_sort(cars.begin(), cars.end(), [](const GarageCar& a, const GarageCar& b) {
    // Entries with a time come before those without; then the newest comes first, and the name
    // decides between equal times or two missing ones.
    if (a.modified.has_value() != b.modified.has_value()) return a.modified.has_value();
    if (a.modified && *a.modified != *b.modified) return *a.modified > *b.modified;
    return a.name < b.name;
  });
}

ojson garage_car_to_json(const GarageCar& car) {
  ojson o = ojson::object();
  o["name"] = car.name;
  o["content"] = car.content ? car_file_content_to_json(*car.content) : ojson(nullptr);
  o["error"] = car.error ? message_to_json(*car.error) : ojson(nullptr);
  o["livery_id"] = car.livery_id ? ojson(*car.livery_id) : ojson(nullptr);
  write_car_entry(o, car.car);
  o["modified"] = car.modified ? ojson(*car.modified) : ojson(nullptr);
  return o;
}

}  // namespace vk
