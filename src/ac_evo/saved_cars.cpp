/*
 * Turns one saved-car file and the data around it into a SavedCar record. read_saved_car takes the
 * GUID and car id from the file name, uses them to choose a livery folder, livery and car from the
 * caller's sources, then reads the file for its stored ids and paint. The file is walked one
 * nested message at a time, and a part that cannot be read leaves its members empty. Paint can
 * also come from the livery folder's external_livery.json, which then takes precedence; there a
 * wrong type throws Fail, caught before it leaves the public function. Views into a buffer are
 * turned into owned strings before the buffer goes.
 */
#include "ac_evo/saved_cars.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <system_error>

#include "ac_evo/guid_map.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "i18n/message.h"
#include "platform/fs.h"
#include "platform/read_file.h"

namespace vk {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// The parts of a path without empty ones and ".", so "a/./b/" and "a/b" both give a, b. The disk
// is not consulted: ".." stays as it is and links are not resolved.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const fs::path& c : p)
    if (!c.empty() && c != ".") out.push_back(c);
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
}

// status follows links, so a link to a regular file counts. On an error it reports a type that is
// not regular, which makes the answer false.
bool is_regular_followed(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

// NaN has to go first: it would pass through clamp, and casting it to an integer is undefined.
// Halves round away from zero (127.5 gives 128), and -3 and 300 become 0 and 255.
std::uint8_t round_channel(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
}

// Linear light to an 8-bit sRGB value.
std::uint8_t srgb_channel(float linear) {
  double v = linear;
  if (std::isnan(v)) return 0;
  v = std::clamp(v, 0.0, 1.0);
  // The sRGB curve: a straight line near black, a power above it. Linear 0.5 becomes about 0.735,
  // which times 255 is 187.5 and rounds to 188.
  v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
  return round_channel(v * 255.0);
}

// Reinterprets the 32 bits as a float; memcpy does this without breaking the aliasing rules.
float as_float(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Saved cars are a few hundred kilobytes; the game's link file a few.
constexpr std::size_t kMaxSavedCarBytes = 64u << 20;
constexpr std::size_t kMaxExternalLiveryBytes = 16u << 20;

// A text field decoded with replacement; nothing when absent, of another kind
// or empty.
std::optional<std::string> text_field(const std::optional<proto::ProtoField>& field) {
  auto f = proto::lookup<proto::Bytes>(field);
  if (!f.found() || f.kind.value.empty()) return std::nullopt;
  return sanitize_utf8(f.kind.value);
}

// The first field `number` of a parsed message, as first_fields keeps it.
std::optional<proto::ProtoField> first_of(const proto::ProtoMessage& m, std::uint32_t number) {
  // A Bytes value in the copy still points into the parsed buffer, which must outlive it.
  for (const proto::ProtoField& f : m)
    if (f.number == number) return f;
  return std::nullopt;
}

// Whether a material name that is not exactly "EXT SKIN" may stand in for it. "EXT SKIN" with odd
// spacing and "EXT SKIN RED" qualify, as does "EXT SKIN 2B"; "EXT SKIN 01" does not, because its
// third word is all digits, nor does a name with the word INHERIT. Words after the third matter
// only for INHERIT.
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
  // One pointer per name, in the order of `names`, null for a missing member. The pointers lead
  // into `value`, so the document must outlive them. An array may be shorter than `names` but not
  // longer.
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

// A missing member counts as 0, but a member present as JSON null is a wrong type and throws.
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
// colours, each by name or, in the array form, by where it stands); repeats
// anywhere else are the game's business. `depth` is 1 for the top level; in the
// array form an object's parent is the nearest member name above it.
bool paint_member_read(int depth, std::string_view parent, std::string_view name) {
  auto any = [](std::string_view v, std::initializer_list<std::string_view> set) {
    for (auto s : set)
      if (v == s) return true;
    return false;
  };
  // Arrays count as levels too: the top object is 1, the materials array 2, a material 3, its
  // layer 4 and the layer's colour 5. Level 2 has no members of its own to check. A material
  // written as an array gives its layers the parent "materials", and a top level written as an
  // array gives "", hence those two in the sets.
  switch (depth) {
    case 1:
      return name == "materials";
    case 3:
      return any(parent, {"materials", ""}) && any(name, {"batch_name", "red", "green", "blue"});
    case 4:
      return any(parent, {"red", "green", "blue", "materials", ""}) &&
             any(name, {"base_color", "metalness", "roughness"});
    case 5:
      return any(parent, {"base_color", "red", "green", "blue", "materials", ""}) &&
             any(name, {"x", "y", "z"});
    default:
      return false;
  }
}

// Yields a paint even for a missing layer: black, with metalness and roughness 0. The colour
// numbers are already on the 0 to 255 scale, so they are only rounded and clamped, not put through
// the sRGB curve as the saved car's own floats are.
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
    // A failure part way through keeps the names gathered so far.
    if (ec) break;
    const platform::EntryKind kind = platform::entry_kind_or_none(it->path(), false);
    if (kind == platform::EntryKind::None || kind == platform::EntryKind::Folder ||
        kind == platform::EntryKind::Link)
      continue;
    std::string name = it->path().filename().string();
    if (!vk::is_valid_utf8(name)) continue;
    if (text::ends_with_ascii_icase(name, proto::kSavedCarSuffix)) names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::string> read_external_livery_guid(const fs::path& livery_folder) {
  auto bytes =
      platform::read_regular_file(livery_folder / "external_livery.json", kMaxExternalLiveryBytes);
  if (!bytes) return std::nullopt;
  return external_livery_guid_of(*bytes);
}

std::optional<std::string> external_livery_guid_of(std::string_view bytes) {
  StrictJsonOptions options;
  options.bom = StrictJsonOptions::Bom::Skip;
  // Only a second top-level car_guid is refused, since it would leave the binding ambiguous;
  // repeats of other members do not matter here.
  options.refuse_repeat = [](int depth, std::string_view, std::string_view name) {
    return depth == 1 && name == "car_guid";
  };
  auto doc = parse_strict_json(bytes, options);
  if (!doc) return std::nullopt;
  std::string guid;
  try {
    // Through record, an array holding just the GUID text is accepted as well as an object.
    guid = text_member(record(*doc, {"car_guid"})[0]);
  } catch (const Fail&) {
    return std::nullopt;
  }
  // Lower case makes the result match the keys that read_saved_car looks up. A missing, empty or
  // blank car_guid ends as nothing.
  guid = text::unicode_lower(text::trim_unicode_space(guid));
  if (guid.empty()) return std::nullopt;
  return guid;
}

// The index moves on before the entry is judged, so each call resumes after the last field seen,
// and calls after the end keep returning nothing. The message is held by reference and must
// outlive the iterator.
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

namespace {

// One paint layer from its field in the layers message.
std::optional<Paint> paint_layer(const std::optional<proto::ProtoField>& field) {
  auto bytes = proto::lookup<proto::Bytes>(field);
  if (!bytes.found()) return std::nullopt;
  auto layer = proto::first_fields<3>(bytes.kind.value, {1, 10, 31});
  if (!layer) return std::nullopt;
  const auto& [colour_field, path_field, finish_field] = *layer;
  Paint paint;
  // A channel that is absent or not a Fixed32 stays 0, without spoiling the other two.
  float raw[3] = {0.0f, 0.0f, 0.0f};
  if (auto colour_bytes = proto::lookup<proto::Bytes>(colour_field); colour_bytes.found()) {
    if (auto colour = proto::first_fields<3>(colour_bytes.kind.value, {1, 2, 3})) {
      for (std::size_t c = 0; c < 3; ++c) {
        auto f = proto::lookup<proto::Fixed32>((*colour)[c]);
        raw[c] = f.found() ? as_float(f.kind.value) : 0.0f;
      }
    }
  }
  // A colour counts only when some channel is above zero, so 0, 0, 0 means no colour rather than
  // black. Linear 0, 0.5, 0 gives 0, 188, 0.
  if (raw[0] > 0 || raw[1] > 0 || raw[2] > 0)
    paint.color = std::array<std::uint8_t, 3>{srgb_channel(raw[0]), srgb_channel(raw[1]),
                                              srgb_channel(raw[2])};
  if (auto path = text_field(path_field)) {
    // Keeps the file name after the last slash of either kind and drops the extension if it
    // matches exactly: "x\y/red.oemmultilayercolor" gives "red".
    const size_t cut = path->find_last_of("\\/");
    std::string id = cut == std::string::npos ? *path : path->substr(cut + 1);
    static constexpr std::string_view kExt = ".oemmultilayercolor";
    if (id.size() >= kExt.size() && std::string_view(id).substr(id.size() - kExt.size()) == kExt)
      id.resize(id.size() - kExt.size());
    paint.paint = std::move(id);
  }
  paint.finish = text_field(finish_field);
  // A finish alone does not make a layer.
  if (!paint.color && !paint.paint) return std::nullopt;
  return paint;
}

bool is_hex_or_dash(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// What a saved car's bytes tell, read in one walk per message level: no field
// is stored, so memory does not grow with the number of fields.
struct SavedCarContent {
  std::optional<std::string> visual_id;
  std::optional<std::string> linker;
  std::vector<Paint> paint;
};

// Descends from top-level field 2 to the linker (field 52) and the visual message (field 10). Each
// level must be well-formed to be used; a failure returns what was filled in before it.
SavedCarContent read_content(std::string_view bytes) {
  SavedCarContent out;
  auto top = proto::first_fields<1>(bytes, {2});
  if (!top) return out;
  auto car_bytes = proto::lookup<proto::Bytes>((*top)[0]);
  if (!car_bytes.found()) return out;
  auto car = proto::first_fields<2>(car_bytes.kind.value, {10, 52});
  if (!car) return out;
  const auto& [visual_field, linker_field] = *car;

  if (auto linker_bytes = proto::lookup<proto::Bytes>(linker_field); linker_bytes.found()) {
    if (auto linker = proto::first_fields<2>(linker_bytes.kind.value, {1, 2})) {
      auto high = proto::lookup<proto::Varint>((*linker)[0]);
      auto low = proto::lookup<proto::Varint>((*linker)[1]);
      // An absent half counts as 0, so high absent and low 1 gives a GUID ending in 1. Both halves
      // 0 means no linker, and a half of the wrong kind drops it.
      if (high.state != proto::Lookup::WrongKind && low.state != proto::Lookup::WrongKind &&
          (high.kind.value || low.kind.value))
        out.linker = proto::format_guid(high.kind.value, low.kind.value);
    }
  }

  auto visual_bytes = proto::lookup<proto::Bytes>(visual_field);
  if (!visual_bytes.found()) return out;
  // The visual message in one walk: its first field 100 and the material
  // entries (field 3) in wire order, keeping only the first exact "EXT SKIN"
  // entry and the first one chosen by its words. Nothing counts unless the
  // whole message is well-formed.
  std::optional<proto::ProtoField> visual_id;
  // The outer optional says that an entry was chosen, the inner one holds its field 2, which may
  // be absent. A chosen entry without layers therefore still wins and yields no paint.
  std::optional<std::optional<proto::ProtoField>> exact, by_words;
  proto::FieldReader visual(visual_bytes.kind.value);
  while (auto field = visual.next()) {
    if (field->number == 100) {
      if (!visual_id) visual_id = *field;
      continue;
    }
    // Once the exact entry is found, later ones are passed over, but the loop runs on: field 100
    // may still follow, and failed() is only meaningful at the end. An exact name wins even after
    // one chosen by its words.
    if (field->number != 3 || exact) continue;
    const auto* entry_bytes = std::get_if<proto::Bytes>(&field->value);
    if (!entry_bytes) continue;
    auto entry = proto::first_fields<2>(entry_bytes->value, {1, 2});
    if (!entry) continue;
    auto name = proto::lookup<proto::Bytes>((*entry)[0]);
    if (!name.found()) continue;
    if (name.kind.value == "EXT SKIN")
      exact = (*entry)[1];
    else if (!by_words && chosen_by_words(sanitize_utf8(name.kind.value)))
      by_words = (*entry)[1];
  }
  // The linker was read from a separate message, so it survives a malformed visual one.
  if (visual.failed()) return out;

  if (auto id = proto::lookup<proto::Bytes>(visual_id); id.found()) {
    const std::string_view text = id.kind.value;
    // Checks length and characters only, not where the dashes stand.
    if (text.size() == 36 && std::all_of(text.begin(), text.end(), is_hex_or_dash))
      out.visual_id = text::ascii_lower(text);
  }

  const std::optional<proto::ProtoField>* layers_field = exact      ? &*exact
                                                         : by_words ? &*by_words
                                                                    : nullptr;
  if (!layers_field) return out;
  auto layers_bytes = proto::lookup<proto::Bytes>(*layers_field);
  if (!layers_bytes.found()) return out;
  auto layers = proto::first_fields<3>(layers_bytes.kind.value, {2, 3, 4});
  if (!layers) return out;
  // Layers come out in field order 2, 3, 4, but unusable ones are skipped, so an index in the
  // result does not tell which layer it was.
  for (const auto& layer : *layers)
    if (auto p = paint_layer(layer)) out.paint.push_back(std::move(*p));
  return out;
}

}  // namespace

std::optional<Paint> read_paint_layer(const proto::ProtoMessage& layers, std::uint32_t number) {
  return paint_layer(first_of(layers, number));
}

std::vector<Paint> read_file_paint(std::string_view bytes) {
  return read_content(bytes).paint;
}

std::optional<std::vector<Paint>> read_livery_paint(const fs::path& livery_folder) {
  auto bytes =
      platform::read_regular_file(livery_folder / "external_livery.json", kMaxExternalLiveryBytes);
  if (!bytes) return std::nullopt;
  return livery_paint_of(*bytes);
}

std::optional<std::vector<Paint>> livery_paint_of(std::string_view bytes) {
  StrictJsonOptions options;
  options.bom = StrictJsonOptions::Bom::Skip;
  // A repeated member is refused only where it could change the paint that is read.
  options.refuse_repeat = paint_member_read;
  auto doc = parse_strict_json(bytes, options);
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
    // Still nothing when no material matched, which lets read_saved_car fall back to the paint in
    // the saved car. A match gives exactly three paints, for red, green and blue.
    return result;
  } catch (const Fail&) {
    return std::nullopt;
  }
}

std::optional<fs::path> saved_car_preview_path(const AcEvoFolders& folders,
                                               const fs::path& saved_car) {
  const std::string name = saved_car.filename().string();
  if (!vk::is_valid_utf8(name)) return std::nullopt;
  // The game id is found through folders.guid_map, not the entries already held in
  // SavedCarSources, so this works without building the sources.
  auto id = saved_car_game_id(folders.guid_map, name);
  if (!id) return std::nullopt;
  fs::path candidate = folders.thumbnails / (*id + ".texture");
  if (!is_regular_followed(candidate)) return std::nullopt;
  return candidate;
}

// The steps depend on each other: the GUID gives the livery folders, the chosen folder helps find
// the livery and supplies paint and thumbnail, and the ids must be set before shared_game_id is
// worked out.
SavedCar read_saved_car(const SavedCarSources& src, std::string_view file_name) {
  SavedCar car;
  car.name = std::string(file_name);
  const fs::path path = src.folders.saved_cars_folder.value_or(fs::path()) / car.name;

  if (auto guid = saved_car_guid(file_name)) {
    car.guid = text::ascii_lower(*guid);
    // Cuts off the extension, the GUID and the "_" before it. For "abc_" with a 36-character GUID
    // and the 28-character extension, 68 - 28 - 36 - 1 leaves 3: "abc". The subtraction relies on
    // the name really ending that way, which is why it stands inside the check for a GUID.
    const std::string_view id =
        file_name.substr(0, file_name.size() - proto::kSavedCarSuffix.size() - guid->size() - 1);
    if (!id.empty()) car.car_id = std::string(id);
    if (auto it = src.livery_folders.find(*car.guid); it != src.livery_folders.end())
      car.livery_folders = it->second;
  }
  // Several folders may name the same GUID. The first that belongs to a sync item is preferred,
  // otherwise the first in the list: with a and b, an item for b selects b, no item selects a.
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

  // An item that lists this very file decides the livery; only without one does the chosen folder
  // decide. In both searches the first item in the caller's order wins.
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

  // The file is read once and walked once; its parts that cannot be read stay
  // empty.
  const auto bytes = platform::read_regular_file(path, kMaxSavedCarBytes);
  const SavedCarContent content = bytes ? read_content(*bytes) : SavedCarContent{};
  car.ids.visual_id = content.visual_id;
  car.ids.game_id = game_id_for_hash(src.guid_map, proto::saved_car_hash(car.name));
  // The flag stays false for a file we did not install. For an installed one it is true when the
  // game id equals the GUID in the name or the visual id in the file; an unset id equals neither.
  for (const fs::path& installed : src.installed_saved_cars) {
    if (!same_path(installed, path)) continue;
    car.ids.shared_game_id =
        car.ids.game_id && (*car.ids.game_id == car.guid || *car.ids.game_id == car.ids.visual_id);
    break;
  }
  car.ids.linker = content.linker;

  if (car.car_id) {
    // The first car whose text game id matches exactly, letter case included.
    for (const Car& c : src.cars) {
      if (c.game_id.is_text() && c.game_id.text() == *car.car_id) {
        car.car = c;
        break;
      }
    }
  }

  // `modified` is unsigned, so a time before 1970 is left unset instead of wrapping to a huge
  // value.
  if (auto info = platform::entry_info(path, true);
      info && info->kind != platform::EntryKind::None && info->modified_sec >= 0)
    car.modified = static_cast<std::uint64_t>(info->modified_sec);

  std::optional<std::vector<Paint>> paint;
  if (car.livery_folder) paint = read_livery_paint(src.folders.livery_folder / *car.livery_folder);
  // The livery folder's paint replaces the file's as a whole; the two are not merged layer by
  // layer.
  car.paint = paint ? std::move(*paint) : content.paint;

  if (car.livery_folder)
    car.thumbnail = is_regular_followed(src.folders.livery_folder / *car.livery_folder /
                                        "livery_thumbnail.png");
  car.preview = saved_car_preview_path(src.folders, path).has_value();
  return car;
}

}  // namespace vk
