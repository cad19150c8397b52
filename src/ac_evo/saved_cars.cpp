#include "ac_evo/saved_cars.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <system_error>

#include "ac_evo/guid_map.h"
#include "ac_evo/json_file.h"
#include "ac_evo/text.h"
#include "i18n/message.h"
#include "platform/fs.h"

namespace vk {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const fs::path& c : p)
    if (!c.empty() && c != ".") out.push_back(c);
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
}

bool is_regular_followed(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

std::uint8_t round_channel(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
}

// Linear light to an 8-bit sRGB value.
std::uint8_t srgb_channel(float linear) {
  double v = linear;
  if (std::isnan(v)) return 0;
  v = std::clamp(v, 0.0, 1.0);
  v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
  return round_channel(v * 255.0);
}

float as_float(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// A text field decoded with replacement; nothing when absent, of another kind
// or empty.
std::optional<std::string> text_field(const proto::ProtoMessage& m, std::uint32_t number) {
  auto f = proto::find_field<proto::Bytes>(m, number);
  if (!f.found() || f.kind.value.empty()) return std::nullopt;
  return sanitize_utf8(f.kind.value);
}

bool chosen_by_words(std::string_view name) {
  const auto words = text::split_unicode_space(name);
  if (words.size() < 2 || words[0] != "EXT" || words[1] != "SKIN") return false;
  for (std::string_view w : words)
    if (w == "INHERIT") return false;
  if (words.size() == 2) return true;
  for (char c : words[2])
    if (c < '0' || c > '9') return true;
  return false;
}

// --- LiveryMaterials, read as the game's record types: members by name from
// an object or by position from an array; unknown members ignored; a wrong
// type makes the whole file unreadable.

struct Fail {};

// The members of a record, or Fail.
std::vector<const ojson*> record(const ojson& value, std::initializer_list<const char*> names) {
  std::vector<const ojson*> out(names.size(), nullptr);
  if (value.is_object()) {
    size_t i = 0;
    for (const char* name : names) {
      auto it = value.find(name);
      if (it != value.end()) out[i] = &*it;
      ++i;
    }
  } else if (value.is_array()) {
    if (value.size() > names.size()) throw Fail{};
    for (size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
  } else {
    throw Fail{};
  }
  return out;
}

double number(const ojson* v) {
  if (!v) return 0.0;
  if (!v->is_number()) throw Fail{};
  return v->get<double>();
}

std::string text_member(const ojson* v) {
  if (!v) return {};
  if (!v->is_string()) throw Fail{};
  return v->get<std::string>();
}

// Whether a member given twice matters to the paint: only the members of the
// records read count (the top level, each material, its three layers and their
// colours, each by name or by position in the array form); repeats anywhere
// else are the game's business.
bool paint_member_read(const std::vector<JsonStep>& path, const std::string& name) {
  enum class At { Top, Materials, Material, Layer, Rgb };
  At at = At::Top;
  auto is = [](const JsonStep& s, const char* key, std::size_t index) {
    return s.is_index ? s.index == index : s.key == key;
  };
  for (const JsonStep& step : path) {
    switch (at) {
      case At::Top:
        if (!is(step, "materials", 0)) return false;
        at = At::Materials;
        break;
      case At::Materials:
        if (!step.is_index) return false;
        at = At::Material;
        break;
      case At::Material:
        if (!(is(step, "red", 1) || is(step, "green", 2) || is(step, "blue", 3))) return false;
        at = At::Layer;
        break;
      case At::Layer:
        if (!is(step, "base_color", 0)) return false;
        at = At::Rgb;
        break;
      case At::Rgb:
        return false;
    }
  }
  switch (at) {
    case At::Top:
      return name == "materials";
    case At::Materials:
      return false;
    case At::Material:
      return name == "batch_name" || name == "red" || name == "green" || name == "blue";
    case At::Layer:
      return name == "base_color" || name == "metalness" || name == "roughness";
    case At::Rgb:
      return name == "x" || name == "y" || name == "z";
  }
  return false;
}

Paint layer_paint(const ojson* v) {
  double x = 0, y = 0, z = 0, metalness = 0, roughness = 0;
  if (v) {
    auto layer = record(*v, {"base_color", "metalness", "roughness"});
    if (layer[0]) {
      auto rgb = record(*layer[0], {"x", "y", "z"});
      x = number(rgb[0]);
      y = number(rgb[1]);
      z = number(rgb[2]);
    }
    metalness = number(layer[1]);
    roughness = number(layer[2]);
  }
  Paint p;
  p.color = std::array<std::uint8_t, 3>{round_channel(x), round_channel(y), round_channel(z)};
  p.metalness = metalness;
  p.roughness = roughness;
  return p;
}

}  // namespace

std::vector<std::string> list_saved_car_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
      continue;
    std::string name = it->path().filename().string();
    if (!vk::is_valid_utf8(name)) continue;
    if (text::ends_with_ascii_icase(name, proto::kSavedCarSuffix)) names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::string> read_external_livery_guid(const fs::path& livery_folder) {
  auto bytes = platform::read_file(livery_folder / "external_livery.json");
  if (!bytes) return std::nullopt;
  return external_livery_guid_of(*bytes);
}

std::optional<std::string> external_livery_guid_of(std::string_view bytes) {
  auto doc = parse_json_text(skip_utf8_bom(bytes),
                             [](const std::vector<JsonStep>& path, const std::string& name) {
                               return path.empty() && name == "car_guid";
                             });
  if (!doc) return std::nullopt;
  std::string guid;
  try {
    guid = text_member(record(*doc, {"car_guid"})[0]);
  } catch (const Fail&) {
    return std::nullopt;
  }
  guid = text::ascii_lower(text::trim_unicode_space(guid));
  if (guid.empty()) return std::nullopt;
  return guid;
}

std::optional<MaterialEntry> MaterialIterator::next() {
  while (index_ < message_.size()) {
    const proto::ProtoField& field = message_[index_++];
    if (field.number != 3) continue;
    const auto* bytes = std::get_if<proto::Bytes>(&field.value);
    if (!bytes) continue;
    auto fields = proto::parse_proto(bytes->value);
    if (!fields) continue;
    auto name = proto::find_field<proto::Bytes>(*fields, 1);
    if (!name.found()) continue;
    return MaterialEntry{sanitize_utf8(name.kind.value), std::move(*fields)};
  }
  return std::nullopt;
}

std::optional<Paint> read_paint_layer(const proto::ProtoMessage& layers, std::uint32_t number) {
  auto layer = proto::find_message(layers, number);
  if (!layer) return std::nullopt;
  Paint paint;
  const proto::ProtoMessage colour = proto::find_message(*layer, 1).value_or(proto::ProtoMessage{});
  float raw[3];
  for (std::uint32_t c = 0; c < 3; ++c) {
    auto f = proto::find_field<proto::Fixed32>(colour, c + 1);
    raw[c] = f.found() ? as_float(f.kind.value) : 0.0f;
  }
  if (raw[0] > 0 || raw[1] > 0 || raw[2] > 0)
    paint.color = std::array<std::uint8_t, 3>{srgb_channel(raw[0]), srgb_channel(raw[1]),
                                              srgb_channel(raw[2])};
  if (auto path = text_field(*layer, 10)) {
    const size_t cut = path->find_last_of("\\/");
    std::string id = cut == std::string::npos ? *path : path->substr(cut + 1);
    static constexpr std::string_view kExt = ".oemmultilayercolor";
    if (id.size() >= kExt.size() && std::string_view(id).substr(id.size() - kExt.size()) == kExt)
      id.resize(id.size() - kExt.size());
    paint.paint = std::move(id);
  }
  paint.finish = text_field(*layer, 31);
  if (!paint.color && !paint.paint) return std::nullopt;
  return paint;
}

std::vector<Paint> read_file_paint(std::string_view bytes) {
  auto top = proto::parse_proto(bytes);
  if (!top) return {};
  auto car = proto::find_message(*top, 2);
  if (!car) return {};
  auto visual = proto::find_message(*car, 10);
  if (!visual) return {};
  std::vector<MaterialEntry> entries;
  MaterialIterator it(*visual);
  while (auto entry = it.next()) entries.push_back(std::move(*entry));
  const MaterialEntry* chosen = nullptr;
  for (const MaterialEntry& e : entries)
    if (!chosen && e.name == "EXT SKIN") chosen = &e;
  for (const MaterialEntry& e : entries)
    if (!chosen && chosen_by_words(e.name)) chosen = &e;
  if (!chosen) return {};
  auto layers = proto::find_message(chosen->fields, 2);
  if (!layers) return {};
  std::vector<Paint> paints;
  for (std::uint32_t n : {2u, 3u, 4u})
    if (auto p = read_paint_layer(*layers, n)) paints.push_back(std::move(*p));
  return paints;
}

std::optional<std::vector<Paint>> read_livery_paint(const fs::path& livery_folder) {
  auto bytes = platform::read_file(livery_folder / "external_livery.json");
  if (!bytes) return std::nullopt;
  return livery_paint_of(*bytes);
}

std::optional<std::vector<Paint>> livery_paint_of(std::string_view bytes) {
  auto doc = parse_json_text(skip_utf8_bom(bytes), paint_member_read);
  if (!doc) return std::nullopt;
  try {
    const ojson* materials = record(*doc, {"materials"})[0];
    if (!materials) return std::nullopt;
    if (!materials->is_array()) throw Fail{};
    // Every material is read (a wrong type anywhere spoils the file), then
    // the first "ext_skin" one is taken.
    std::optional<std::vector<Paint>> result;
    for (const ojson& material : *materials) {
      auto m = record(material, {"batch_name", "red", "green", "blue"});
      const std::string batch = text_member(m[0]);
      std::vector<Paint> paints = {layer_paint(m[1]), layer_paint(m[2]), layer_paint(m[3])};
      if (!result && text::ascii_iequals(batch, "ext_skin")) result = std::move(paints);
    }
    return result;
  } catch (const Fail&) {
    return std::nullopt;
  }
}

std::optional<fs::path> saved_car_preview_path(const AcEvoFolders& folders,
                                               const fs::path& saved_car) {
  const std::string name = saved_car.filename().string();
  if (!vk::is_valid_utf8(name)) return std::nullopt;
  auto id = saved_car_game_id(folders.guid_map, name);
  if (!id) return std::nullopt;
  fs::path candidate = folders.thumbnails / (*id + ".texture");
  if (!is_regular_followed(candidate)) return std::nullopt;
  return candidate;
}

SavedCar read_saved_car(const SavedCarSources& src, std::string_view file_name) {
  SavedCar car;
  car.name = std::string(file_name);
  const fs::path path = src.folders.saved_cars_folder.value_or(fs::path()) / car.name;

  if (auto guid = saved_car_guid(file_name)) {
    car.guid = text::ascii_lower(*guid);
    const std::string_view id =
        file_name.substr(0, file_name.size() - proto::kSavedCarSuffix.size() - guid->size() - 1);
    if (!id.empty()) car.car_id = std::string(id);
    if (auto it = src.livery_folders.find(*car.guid); it != src.livery_folders.end())
      car.livery_folders = it->second;
  }
  for (const std::string& folder : car.livery_folders) {
    const bool followed =
        std::any_of(src.items.begin(), src.items.end(),
                    [&](const AcEvoItemRef& i) { return i.folder_name == folder; });
    if (followed) {
      car.livery_folder = folder;
      break;
    }
  }
  if (!car.livery_folder && !car.livery_folders.empty())
    car.livery_folder = car.livery_folders.front();

  for (const AcEvoItemRef& item : src.items) {
    if (std::find(item.car_files.begin(), item.car_files.end(), car.name) != item.car_files.end()) {
      car.livery_id = item.id;
      break;
    }
  }
  if (!car.livery_id && car.livery_folder) {
    for (const AcEvoItemRef& item : src.items) {
      if (item.folder_name == *car.livery_folder) {
        car.livery_id = item.id;
        break;
      }
    }
  }

  const auto bytes = platform::read_file(path);
  car.ids.visual_id = read_visual_id(path);
  car.ids.game_id = game_id_for_hash(src.guid_map, proto::saved_car_hash(car.name));
  for (const fs::path& installed : src.installed_saved_cars) {
    if (!same_path(installed, path)) continue;
    car.ids.shared_game_id =
        car.ids.game_id && (*car.ids.game_id == car.guid || *car.ids.game_id == car.ids.visual_id);
    break;
  }
  if (bytes) {
    if (auto top = proto::parse_proto(*bytes)) {
      auto state = proto::find_message(*top, 2);
      auto linker = state ? proto::find_message(*state, 52) : std::nullopt;
      if (linker) {
        auto high = proto::find_field<proto::Varint>(*linker, 1);
        auto low = proto::find_field<proto::Varint>(*linker, 2);
        if (high.state != proto::Lookup::WrongKind && low.state != proto::Lookup::WrongKind &&
            (high.kind.value || low.kind.value))
          car.ids.linker = proto::format_guid(high.kind.value, low.kind.value);
      }
    }
  }

  if (car.car_id) {
    for (const Car& c : src.cars) {
      if (c.game_id.is_text() && c.game_id.text() == *car.car_id) {
        car.car = c;
        break;
      }
    }
  }

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0)
    car.modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec);

  std::optional<std::vector<Paint>> paint;
  if (car.livery_folder) paint = read_livery_paint(src.folders.livery_folder / *car.livery_folder);
  if (paint)
    car.paint = std::move(*paint);
  else if (bytes)
    car.paint = read_file_paint(*bytes);

  if (car.livery_folder)
    car.thumbnail = is_regular_followed(src.folders.livery_folder / *car.livery_folder /
                                        "livery_thumbnail.png");
  car.preview = saved_car_preview_path(src.folders, path).has_value();
  return car;
}

}  // namespace vk
