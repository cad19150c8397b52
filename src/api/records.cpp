/*
 * Reads the livery service's JSON into records and writes records back as JSON. Each record type
 * has a field table, an ordered list of names paired with setters, which the generic readers walk
 * for objects (by name) and arrays (by position) alike. The document readers run the strict parser
 * over a body and turn each record into its struct from a callback during the parse, so a bad
 * record stops the reading early. Top-level readers return errors, while nested ones fall back to
 * default values. Writing exists in two forms, as an ordered JSON tree and straight to text; both
 * follow the order of the field tables, so a new member has to be added in all three places.
 */
#include "api/records.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <set>

#include "base/strict_json.h"

namespace vk {

namespace {

using json = nlohmann::json;

// Held as unsigned so that the comparison in `is_i64` stays between unsigned values and no large
// number turns negative on the way.
constexpr std::uint64_t kI64Max =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The JSON library stores non-negative integers as unsigned and negative ones as signed, so only
// the unsigned form can exceed the range. 9223372036854775807 passes, 9223372036854775808 does
// not, -5 passes through the last return, and 5.0 fails at once because it is a float.
bool is_i64(const json& v) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= kI64Max;
  return true;
}

// Precondition: `is_i64(v)` is true. Without that check a large unsigned value would wrap to a
// negative one, and a value that is not a number would make `get` throw.
std::int64_t as_i64(const json& v) {
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return v.get<std::int64_t>();
}

// How an error text names a value it did not expect.
std::string describe(const json& v) {
  // Scalars are quoted with their value, while arrays and objects are named by kind alone, which
  // keeps the error text short however large the value is. A text goes through `dump`, so its
  // quotes and escapes appear as in JSON.
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

AppError invalid_type(const json& v, std::string_view expected) {
  return AppError::json("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// The id rule: a JSON integer within the signed 64-bit range.
Result<std::int64_t> read_id(const json& v) {
  // Three outcomes: 42 is returned; 9223372036854775808 is an integer but too large, so it gives
  // "invalid value: integer `9223372036854775808`, expected i64"; "42" as a text has the wrong
  // type and gives "invalid type: string "42"", expected i64.
  if (is_i64(v)) return as_i64(v);
  if (v.is_number_unsigned())
    return AppError::json("invalid value: " + describe(v) + ", expected i64");
  return invalid_type(v, "i64");
}

// ---- top-level records ----

template <class T>
struct TopField {
  // The JSON member name, used for objects and for the set of names that may not repeat. For
  // arrays the entry's position in its table counts instead.
  const char* name;
  // An error status from the setter fails the whole record. In the tables below only the `id`
  // setter can give one.
  std::function<Status(T&, const json&)> read;
};

// Starts from a default-constructed record and overwrites what the value supplies, so anything
// absent keeps its default. `struct_name` serves the error text alone.
template <class T>
Result<T> read_top(const json& v, std::string_view struct_name,
                   const std::vector<TopField<T>>& fields) {
  T record;
  if (v.is_object()) {
    // Walks the table rather than the object, so unknown members are ignored and a missing one is
    // no error: `{}` reads as a record whose id is 0.
    for (const auto& f : fields) {
      auto it = v.find(f.name);
      if (it != v.end()) VK_CHECK(f.read(record, *it));
    }
    return record;
  }
  if (v.is_array()) {
    // Fewer elements than fields are accepted, more are not. For the four fields of `CurrentUser`,
    // `[7,"a"]` gives id 7 and name "a" with the rest at their defaults, while five elements are
    // refused. The check also keeps `fields[i]` within bounds in the loop below.
    if (v.size() > fields.size()) return AppError::json("trailing characters");
    for (std::size_t i = 0; i < v.size(); ++i) VK_CHECK(fields[i].read(record, v[i]));
    return record;
  }
  return invalid_type(v, "struct " + std::string(struct_name));
}

// Takes a pointer to member so that one strict setter serves the `id` of every table; the type of
// the record is deduced from it.
template <class T>
std::function<Status(T&, const json&)> id_field(std::int64_t T::*member) {
  return [member](T& r, const json& v) -> Status {
    r.*member = VK_TRY(read_id(v));
    return ok_status();
  };
}

// Wraps a setter that returns nothing into one that always reports success. The tolerance itself
// lies in the `lenient_*` and `read_*` functions the setters call, which replace a mismatch by a
// default.
template <class T, class F>
std::function<Status(T&, const json&)> lenient(F set) {
  return [set](T& r, const json& v) -> Status {
    set(r, v);
    return ok_status();
  };
}

// Shorthands for the text and integer entries below, undefined again after the last table. The
// lambdas capture nothing, since `m` is pasted in as a member name.
#define VK_TEXT(T, m) lenient<T>([](T& r, const json& v) { r.m = lenient_string(v); })
#define VK_INT(T, m) lenient<T>([](T& r, const json& v) { r.m = lenient_integer(v); })

// The order of the entries is the meaning of an array record's positions, so inserting one in the
// middle shifts every later field for such input. The table is built once, on the first call, and
// shared by reference afterwards.
const std::vector<TopField<Livery>>& livery_fields() {
  static const std::vector<TopField<Livery>> f = {
      {"id", id_field(&Livery::id)},
      {"uuid", VK_TEXT(Livery, uuid)},
      {"folder_name", VK_TEXT(Livery, folder_name)},
      {"files", lenient<Livery>([](Livery& r, const json& v) { r.files = lenient_files(v); })},
      {"readme", VK_TEXT(Livery, readme)},
      {"description", VK_TEXT(Livery, description)},
      {"title", VK_TEXT(Livery, title)},
      {"url", VK_TEXT(Livery, url)},
      {"created", VK_INT(Livery, created)},
      {"changed", VK_INT(Livery, changed)},
      {"author", lenient<Livery>([](Livery& r, const json& v) { r.author = lenient_author(v); })},
      {"artist", lenient<Livery>([](Livery& r, const json& v) { r.artist = lenient_artist(v); })},
      {"car", VK_TEXT(Livery, car)},
      {"preview",
       lenient<Livery>([](Livery& r, const json& v) { r.preview = read_image_variants(v); })},
      {"car_files",
       lenient<Livery>([](Livery& r, const json& v) { r.car_files = lenient_files(v); })},
      {"game", lenient<Livery>([](Livery& r, const json& v) { r.game = read_game(v); })},
  };
  return f;
}

// `community` is set leniently, so a faulty community leaves the collection itself intact, with a
// default community inside.
const std::vector<TopField<Collection>>& collection_fields() {
  static const std::vector<TopField<Collection>> f = {
      {"id", id_field(&Collection::id)},
      {"uuid", VK_TEXT(Collection, uuid)},
      {"title", VK_TEXT(Collection, title)},
      {"url", VK_TEXT(Collection, url)},
      {"created", VK_INT(Collection, created)},
      {"changed", VK_INT(Collection, changed)},
      {"author",
       lenient<Collection>([](Collection& r, const json& v) { r.author = lenient_author(v); })},
      {"preview", lenient<Collection>(
                      [](Collection& r, const json& v) { r.preview = read_image_variants(v); })},
      {"description", VK_TEXT(Collection, description)},
      {"community", lenient<Collection>(
                        [](Collection& r, const json& v) { r.community = lenient_community(v); })},
      {"game", lenient<Collection>([](Collection& r, const json& v) { r.game = read_game(v); })},
  };
  return f;
}

// `game_id` keeps the JSON kind it arrived in, number or text, whereas `game` is reduced to the
// enum.
const std::vector<TopField<Car>>& car_fields() {
  static const std::vector<TopField<Car>> f = {
      {"id", id_field(&Car::id)},
      {"uuid", VK_TEXT(Car, uuid)},
      {"title", VK_TEXT(Car, title)},
      {"preview", lenient<Car>([](Car& r, const json& v) { r.preview = read_image_variants(v); })},
      {"game_id", lenient<Car>([](Car& r, const json& v) { r.game_id = lenient_game_id(v); })},
      {"game", lenient<Car>([](Car& r, const json& v) { r.game = read_game(v); })},
  };
  return f;
}

const std::vector<TopField<NewsPost>>& news_fields() {
  static const std::vector<TopField<NewsPost>> f = {
      {"id", id_field(&NewsPost::id)},
      {"title", VK_TEXT(NewsPost, title)},
      {"teaser", VK_TEXT(NewsPost, teaser)},
      {"url", VK_TEXT(NewsPost, url)},
      {"image",
       lenient<NewsPost>([](NewsPost& r, const json& v) { r.image = read_image_variants(v); })},
      {"published_at", VK_TEXT(NewsPost, published_at)},
  };
  return f;
}

// JSON names and member names differ for the last two entries; the name given here must be the
// JSON one. Both hold texts, so a JSON boolean in `autoFollowCollections` would read as an empty
// text.
const std::vector<TopField<CurrentUser>>& user_fields() {
  static const std::vector<TopField<CurrentUser>> f = {
      {"id", id_field(&CurrentUser::id)},
      {"name", VK_TEXT(CurrentUser, name)},
      {"displayName", VK_TEXT(CurrentUser, display_name)},
      {"autoFollowCollections", VK_TEXT(CurrentUser, auto_follow_collections)},
  };
  return f;
}

#undef VK_TEXT
#undef VK_INT

// ---- nested records ----

// A setter gives false when the value spoils the whole nested record.
template <class T>
struct NestedField {
  // Plays the same double role as in `TopField`: looked up by name in objects, while the table
  // order decides for arrays.
  const char* name;
  std::function<bool(T&, const json&)> read;
};

// The counterpart of `read_top` for values inside a record. It reports failure as an empty
// optional without a reason, because the callers turn it into a default value rather than an
// error.
template <class T>
std::optional<T> read_nested(const json& v, const std::vector<NestedField<T>>& fields) {
  T record;
  if (v.is_object()) {
    for (const auto& f : fields) {
      auto it = v.find(f.name);
      // An absent member is fine and keeps its default; a present one whose setter gives false
      // discards the whole record, including fields already read.
      if (it != v.end() && !f.read(record, *it)) return std::nullopt;
    }
    return record;
  }
  if (v.is_array()) {
    // Same limit as for top-level records, but here too many elements cost only this nested value
    // and not the record around it.
    if (v.size() > fields.size()) return std::nullopt;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!fields[i].read(record, v[i])) return std::nullopt;
    }
    return record;
  }
  return std::nullopt;
}

// Expands to a bare lambda that always gives true: a member of the wrong type becomes an empty
// text and never spoils its record.
#define VK_NTEXT(T, m)       \
  [](T& r, const json& v) {  \
    r.m = lenient_string(v); \
    return true;             \
  }

// No setter here can give false, so image variants are lost as a whole only through their shape:
// neither object nor array, or an array of more than three elements.
const std::vector<NestedField<ImageVariants>>& image_fields() {
  static const std::vector<NestedField<ImageVariants>> f = {
      {"medium", VK_NTEXT(ImageVariants, medium)},
      {"large", VK_NTEXT(ImageVariants, large)},
      {"wide", VK_NTEXT(ImageVariants, wide)},
  };
  return f;
}

const std::vector<NestedField<Checksums>>& checksum_fields() {
  static const std::vector<NestedField<Checksums>> f = {{"md5", VK_NTEXT(Checksums, md5)}};
  return f;
}

const std::vector<NestedField<Author>>& author_fields() {
  static const std::vector<NestedField<Author>> f = {
      {"name", VK_NTEXT(Author, name)},
      {"url", VK_NTEXT(Author, url)},
      {"avatar", VK_NTEXT(Author, avatar)},
  };
  return f;
}

const std::vector<NestedField<Artist>>& artist_fields() {
  static const std::vector<NestedField<Artist>> f = {
      {"uri", VK_NTEXT(Artist, uri)},
      {"title", VK_NTEXT(Artist, title)},
      {"type", VK_NTEXT(Artist, type)},
  };
  return f;
}

// The one nested table with a strict member.
const std::vector<NestedField<Community>>& community_fields() {
  static const std::vector<NestedField<Community>> f = {
      {"id",
       [](Community& r, const json& v) {
         // A present `id` that is not a signed 64-bit integer, such as "12" or 1.5, spoils the
         // whole community, and `lenient_community` then returns the default with its title and
         // other texts empty. A missing `id` just stays 0.
         if (!is_i64(v)) return false;
         r.id = as_i64(v);
         return true;
       }},
      {"uuid", VK_NTEXT(Community, uuid)},
      {"title", VK_NTEXT(Community, title)},
      {"description", VK_NTEXT(Community, description)},
      {"avatar", VK_NTEXT(Community, avatar)},
      {"preview",
       [](Community& r, const json& v) {
         // Falls back on its own: a malformed preview becomes empty variants and the community's
         // other members survive.
         r.preview = read_image_variants(v);
         return true;
       }},
      {"url", VK_NTEXT(Community, url)},
  };
  return f;
}

// No setter gives false, so a file entry is spoiled only by its shape, for example a number in
// place of an object. That matters to `lenient_files`, where one spoiled entry empties the list.
const std::vector<NestedField<File>>& file_fields() {
  static const std::vector<NestedField<File>> f = {
      {"id", VK_NTEXT(File, id)},
      {"name", VK_NTEXT(File, name)},
      {"checksums",
       [](File& r, const json& v) {
         r.checksums = read_checksums(v);
         return true;
       }},
      {"url", VK_NTEXT(File, url)},
      {"filename", VK_NTEXT(File, filename)},
      {"lastChange", VK_NTEXT(File, last_change)},
      {"role", VK_NTEXT(File, role)},
      {"path", VK_NTEXT(File, path)},
  };
  return f;
}

#undef VK_NTEXT

// ---- the document reader ----

// Reads a reply with the strict reader, handing every value at `record_level`
// (0: the root, 1: the root array's elements) to `on_record` as soon as it is
// complete. Inside a record object a known key may not repeat.
Result<json> parse_with_records(std::string_view body, int record_level,
                                const std::set<std::string>* known,
                                std::function<Status(const json&)> on_record) {
  // Checked ahead of the parse because the callback sees only the elements of a root array; a root
  // of another kind has to be refused here, with its own message.
  if (record_level == 1) {
    // A list: the first character that is not a blank must be "[".
    std::size_t i = 0;
    while (i < body.size() &&
           (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) {
      ++i;
    }
    // A body that is empty or all blanks skips this check and goes on to the strict reader.
    if (i < body.size() && body[i] != '[') {
      const char c = body[i];
      // The kind is judged from the first character alone. For a body of two blanks and then `{`,
      // `i` is 2, and the error reads "invalid type: map, expected a sequence" followed by the
      // position of that brace.
      const char* kind = nullptr;
      if (c == '{') kind = "map";
      if (c == '"') kind = "string";
      if (c == 't' || c == 'f') kind = "boolean";
      if (c == 'n') kind = "null";
      if (c == '-' || (c >= '0' && c <= '9')) kind = "number";
      if (kind != nullptr) {
        return AppError::json(std::string("invalid type: ") + kind + ", expected a sequence" +
                              text_position(body, i));
      }
      // Not JSON at all: the reader below names the fault.
    }
  }
  StrictJsonOptions options;
  // Members of a record lie one level below the record itself: depth 1 for a single root record,
  // depth 2 for the elements of a list. Repeats of unknown names, or of names inside nested
  // objects, are not refused by this rule. The lambda refers to locals of this call, so `options`
  // must not outlive it.
  options.refuse_repeat = [&](int depth, std::string_view, std::string_view name) {
    return depth == record_level + 1 && known != nullptr && known->count(std::string(name)) != 0;
  };
  options.record_depth = record_level;
  // The strict reader hands over ordered JSON, but the field readers take the plain type, so each
  // record is converted first. The order of members is lost in that step, which does no harm as
  // they are looked up by name.
  options.on_record = [&](const nlohmann::ordered_json& record) { return on_record(json(record)); };
  auto root = VK_TRY(parse_strict_json(body, options));
  return json(std::move(root));
}

// Derives the set from the field table, so a field added there is covered by the repeat check
// without further work.
template <class T>
std::set<std::string> known_names(const std::vector<TopField<T>>& fields) {
  std::set<std::string> names;
  for (const auto& f : fields) names.insert(f.name);
  return names;
}

template <class T>
Result<T> parse_one(std::string_view body, std::string_view struct_name,
                    const std::vector<TopField<T>>& fields) {
  // One set exists per record type and is filled from the table of the first call. Each type must
  // therefore always be read with the same table.
  static const std::set<std::string> known = known_names(fields);
  // Filled by the callback, since the record is read during the parse; the parsed root itself is
  // used only to tell success from failure.
  std::optional<T> out;
  auto parsed = parse_with_records(body, 0, &known, [&](const json& v) -> Status {
    out = VK_TRY(read_top<T>(v, struct_name, fields));
    return ok_status();
  });
  // Must come before `*out`: after an error the callback may not have run or may have failed, and
  // the optional is then empty.
  if (!parsed) return std::move(parsed).error();
  return std::move(*out);
}

template <class T>
Result<std::vector<T>> parse_list(std::string_view body, std::string_view struct_name,
                                  const std::vector<TopField<T>>& fields) {
  // Separate from the set in `parse_one`, but likewise one per record type.
  static const std::set<std::string> known = known_names(fields);
  std::vector<T> out;
  auto parsed = parse_with_records(body, 1, &known, [&](const json& v) -> Status {
    // Elements are kept in the order of the reply. An error from one of them becomes the
    // callback's status, and the records gathered so far are dropped with `out`.
    out.push_back(VK_TRY(read_top<T>(v, struct_name, fields)));
    return ok_status();
  });
  if (!parsed) return std::move(parsed).error();
  return out;
}

}  // namespace

// ---- Game and GameId ----

std::string_view game_word(Game game) {
  // The switch has no default, so compilers can warn when a new enumerator lacks a word. A word
  // added here needs its match in `parse_game`, or it would read back as `Other`.
  switch (game) {
    case Game::Acc:
      return "acc";
    case Game::AcEvo:
      return "ac_evo";
    case Game::Other:
      return "other";
  }
  return "other";
}

// Case matters: "ACC" gives `Other`. An unknown word is not preserved, so a record read with such
// a game is written back as "other".
Game parse_game(std::string_view word) {
  if (word == "acc") return Game::Acc;
  if (word == "ac_evo") return Game::AcEvo;
  return Game::Other;
}

std::string GameId::text() const {
  if (is_text()) return std::get<1>(value);
  return std::to_string(std::get<0>(value));
}

// ---- field rules ----

std::string lenient_string(const json& value) {
  // Nothing is converted: the number 12 gives an empty text, not "12".
  if (value.is_string()) return value.get<std::string>();
  return {};
}

std::int64_t lenient_integer(const json& value) {
  // Texts, floats and integers beyond the signed range all give 0, so "12" and 12.0 both read as
  // 0.
  if (is_i64(value)) return as_i64(value);
  return 0;
}

// Accepts a text or an object with a single null member, whose key is then the word:
// `{"ac_evo":null}` gives `AcEvo`. An unknown word and a wrong kind of value differ: "xyz" gives
// `Other`, while 5 or null gives `Acc`, the same default the structs use.
Game read_game(const json& value) {
  if (value.is_string()) return parse_game(value.get_ref<const std::string&>());
  // The size test must precede `begin().value()`, because an empty object has no first member to
  // look at.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return parse_game(value.begin().key());
  }
  return Game::Acc;
}

GameId lenient_game_id(const json& value) {
  // Starts as the number 0, which stays when the value is neither a fitting integer nor a text,
  // such as null or 1.5.
  GameId id;
  if (is_i64(value)) {
    id.value = as_i64(value);
  } else if (value.is_string()) {
    id.value = value.get<std::string>();
  }
  return id;
}

// All or nothing: the list is complete or empty.
std::vector<File> lenient_files(const json& value) {
  std::vector<File> files;
  if (!value.is_array()) return files;
  for (const auto& element : value) {
    auto file = read_nested(element, file_fields());
    // Drops the files already read as well. Of `[{"id":"a"}, 5]` nothing remains, because 5 is
    // neither an object nor an array.
    if (!file) return {};
    files.push_back(std::move(*file));
  }
  return files;
}

Author lenient_author(const json& value) {
  // A spoiled author cannot be told from an empty one afterwards; both are a default `Author`.
  return read_nested(value, author_fields()).value_or(Author{});
}

Artist lenient_artist(const json& value) {
  return read_nested(value, artist_fields()).value_or(Artist{});
}

Community lenient_community(const json& value) {
  return read_nested(value, community_fields()).value_or(Community{});
}

ImageVariants read_image_variants(const json& value) {
  return read_nested(value, image_fields()).value_or(ImageVariants{});
}

Checksums read_checksums(const json& value) {
  return read_nested(value, checksum_fields()).value_or(Checksums{});
}

// ---- top-level readers ----

Result<Livery> read_livery(const json& value) {
  // Shares its table with `parse_livery_list`, so a livery inside another document follows the
  // same field rules as one from a list reply.
  return read_top(value, "Livery", livery_fields());
}

// ---- document readers ----

Result<CurrentUser> parse_current_user(std::string_view body) {
  // Level 0 makes the root itself the record. A body of `null` gives "invalid type: null, expected
  // struct CurrentUser", whereas `{}` succeeds with id 0.
  return parse_one(body, "CurrentUser", user_fields());
}
Result<std::vector<NewsPost>> parse_news_list(std::string_view body) {
  return parse_list(body, "NewsPost", news_fields());
}
Result<std::vector<Car>> parse_car_list(std::string_view body) {
  return parse_list(body, "Car", car_fields());
}
Result<std::vector<Collection>> parse_collection_list(std::string_view body) {
  return parse_list(body, "Collection", collection_fields());
}
Result<std::vector<Livery>> parse_livery_list(std::string_view body) {
  return parse_list(body, "Livery", livery_fields());
}

// ---- writers ----

OrderedJson checksums_to_json(const Checksums& c) {
  // `OrderedJson` keeps members in the order they are first assigned, so in these writers the
  // sequence of statements is the sequence of the output. Assigning an existing name again
  // replaces the value in its old place.
  OrderedJson o = OrderedJson::object();
  o["md5"] = c.md5;
  return o;
}

OrderedJson image_variants_to_json(const ImageVariants& v) {
  OrderedJson o = OrderedJson::object();
  o["medium"] = v.medium;
  o["large"] = v.large;
  o["wide"] = v.wide;
  return o;
}

OrderedJson author_to_json(const Author& a) {
  OrderedJson o = OrderedJson::object();
  o["name"] = a.name;
  o["url"] = a.url;
  o["avatar"] = a.avatar;
  return o;
}

OrderedJson artist_to_json(const Artist& a) {
  OrderedJson o = OrderedJson::object();
  o["uri"] = a.uri;
  o["title"] = a.title;
  o["type"] = a.type;
  return o;
}

// Member names follow `file_fields`, including "lastChange", so what is written here reads back
// into the same `File`.
OrderedJson file_to_json(const File& f) {
  OrderedJson o = OrderedJson::object();
  o["id"] = f.id;
  o["name"] = f.name;
  o["checksums"] = checksums_to_json(f.checksums);
  o["url"] = f.url;
  o["filename"] = f.filename;
  o["lastChange"] = f.last_change;
  o["role"] = f.role;
  o["path"] = f.path;
  return o;
}

// An empty vector is written as `[]`, not left out or set to null. The target must be an object or
// null, as `object[name]` throws for other kinds.
void write_files(OrderedJson& object, const std::string& name, const std::vector<File>& files) {
  OrderedJson list = OrderedJson::array();
  for (const auto& f : files) list.push_back(file_to_json(f));
  object[name] = std::move(list);
}

void write_image_variants(OrderedJson& object, const std::string& name, const ImageVariants& v) {
  object[name] = image_variants_to_json(v);
}

void write_game(OrderedJson& object, Game game) {
  object["game"] = std::string(game_word(game));
}

void write_author(OrderedJson& object, const Author& author) {
  object["author"] = author_to_json(author);
}

// Keeps the order of `livery_fields` and of the text form in `write_json`; the helper calls sit
// between the plain assignments because each adds its member at the point where it is called.
OrderedJson livery_to_json(const Livery& l) {
  OrderedJson o = OrderedJson::object();
  o["id"] = l.id;
  o["uuid"] = l.uuid;
  o["folder_name"] = l.folder_name;
  write_files(o, "files", l.files);
  o["readme"] = l.readme;
  o["description"] = l.description;
  o["title"] = l.title;
  o["url"] = l.url;
  o["created"] = l.created;
  o["changed"] = l.changed;
  write_author(o, l.author);
  o["artist"] = artist_to_json(l.artist);
  o["car"] = l.car;
  write_image_variants(o, "preview", l.preview);
  write_files(o, "car_files", l.car_files);
  write_game(o, l.game);
  return o;
}

OrderedJson community_to_json(const Community& c) {
  OrderedJson o = OrderedJson::object();
  o["id"] = c.id;
  o["uuid"] = c.uuid;
  o["title"] = c.title;
  o["description"] = c.description;
  o["avatar"] = c.avatar;
  write_image_variants(o, "preview", c.preview);
  o["url"] = c.url;
  return o;
}

OrderedJson collection_to_json(const Collection& c) {
  OrderedJson o = OrderedJson::object();
  o["id"] = c.id;
  o["uuid"] = c.uuid;
  o["title"] = c.title;
  o["url"] = c.url;
  o["created"] = c.created;
  o["changed"] = c.changed;
  write_author(o, c.author);
  write_image_variants(o, "preview", c.preview);
  o["description"] = c.description;
  o["community"] = community_to_json(c.community);
  write_game(o, c.game);
  return o;
}

OrderedJson write_collections(const std::vector<Collection>& collections) {
  OrderedJson list = OrderedJson::array();
  for (const auto& c : collections) list.push_back(collection_to_json(c));
  return list;
}

// Keeps the kind: the number 7 is written as 7 and the text "7" as "7", so the id goes out in the
// form it came in.
OrderedJson game_id_to_json(const GameId& id) {
  if (id.is_text()) return OrderedJson(std::get<1>(id.value));
  return OrderedJson(std::get<0>(id.value));
}

OrderedJson car_to_json(const Car& c) {
  OrderedJson o = OrderedJson::object();
  o["id"] = c.id;
  o["uuid"] = c.uuid;
  o["title"] = c.title;
  write_image_variants(o, "preview", c.preview);
  o["game_id"] = game_id_to_json(c.game_id);
  write_game(o, c.game);
  return o;
}

// The member is set even without a car, as null, so a consumer can rely on the key being there.
// Both branches have to be `OrderedJson` for the conditional to have one type, hence the explicit
// null value.
void write_car_entry(OrderedJson& object, const std::optional<Car>& car) {
  object["car"] = car ? car_to_json(*car) : OrderedJson(nullptr);
}

OrderedJson news_post_to_json(const NewsPost& n) {
  OrderedJson o = OrderedJson::object();
  o["id"] = n.id;
  o["title"] = n.title;
  o["teaser"] = n.teaser;
  o["url"] = n.url;
  write_image_variants(o, "image", n.image);
  o["published_at"] = n.published_at;
  return o;
}

OrderedJson write_news(const std::vector<NewsPost>& posts) {
  OrderedJson list = OrderedJson::array();
  for (const auto& p : posts) list.push_back(news_post_to_json(p));
  return list;
}

OrderedJson current_user_to_json(const CurrentUser& u) {
  OrderedJson o = OrderedJson::object();
  o["id"] = u.id;
  o["name"] = u.name;
  o["displayName"] = u.display_name;
  o["autoFollowCollections"] = u.auto_follow_collections;
  return o;
}

// ---- text writers ----

namespace {

// These overloads take a `JsonWriter` and write only a value, unlike the tree versions of the same
// name, which also set the member. The caller has to write the key first.
void write_image_variants(JsonWriter& w, const ImageVariants& v) {
  w.begin_object();
  w.key("medium").string(v.medium);
  w.key("large").string(v.large);
  w.key("wide").string(v.wide);
  w.end_object();
}

void write_author(JsonWriter& w, const Author& a) {
  w.begin_object();
  w.key("name").string(a.name);
  w.key("url").string(a.url);
  w.key("avatar").string(a.avatar);
  w.end_object();
}

// Relies on the declaration of `write_json` for `File` in the header, since its definition comes
// further down.
void write_files(JsonWriter& w, const std::vector<File>& files) {
  w.begin_array();
  for (const auto& f : files) write_json(w, f);
  w.end_array();
}

}  // namespace

// Has to match `file_to_json` member for member; a change to one form needs the same change in the
// other.
void write_json(JsonWriter& w, const File& f) {
  w.begin_object();
  w.key("id").string(f.id);
  w.key("name").string(f.name);
  // The nested object is written inline in one chain, so its begin and end must stay paired around
  // the "md5" member.
  w.key("checksums").begin_object().key("md5").string(f.checksums.md5).end_object();
  w.key("url").string(f.url);
  w.key("filename").string(f.filename);
  w.key("lastChange").string(f.last_change);
  w.key("role").string(f.role);
  w.key("path").string(f.path);
  w.end_object();
}

void write_json(JsonWriter& w, const Livery& l) {
  w.begin_object();
  w.key("id").number(l.id);
  w.key("uuid").string(l.uuid);
  w.key("folder_name").string(l.folder_name);
  // A key written alone must be followed at once by exactly one value, here the array from
  // `write_files`. Another key in between would break the JSON.
  w.key("files");
  write_files(w, l.files);
  w.key("readme").string(l.readme);
  w.key("description").string(l.description);
  w.key("title").string(l.title);
  w.key("url").string(l.url);
  w.key("created").number(l.created);
  w.key("changed").number(l.changed);
  w.key("author");
  write_author(w, l.author);
  // The artist is written out in place, as it appears in no other text writer; its three members
  // follow `artist_to_json`.
  w.key("artist").begin_object();
  w.key("uri").string(l.artist.uri);
  w.key("title").string(l.artist.title);
  w.key("type").string(l.artist.type);
  w.end_object();
  w.key("car").string(l.car);
  w.key("preview");
  write_image_variants(w, l.preview);
  w.key("car_files");
  write_files(w, l.car_files);
  w.key("game").string(game_word(l.game));
  w.end_object();
}

// Mirrors `collection_to_json`, with the body of `community_to_json` inlined.
void write_json(JsonWriter& w, const Collection& c) {
  w.begin_object();
  w.key("id").number(c.id);
  w.key("uuid").string(c.uuid);
  w.key("title").string(c.title);
  w.key("url").string(c.url);
  w.key("created").number(c.created);
  w.key("changed").number(c.changed);
  w.key("author");
  write_author(w, c.author);
  w.key("preview");
  write_image_variants(w, c.preview);
  w.key("description").string(c.description);
  // From here to the matching `end_object` the members belong to the community, so "id", "title"
  // and others occur a second time without clashing with those of the collection.
  w.key("community").begin_object();
  w.key("id").number(c.community.id);
  w.key("uuid").string(c.community.uuid);
  w.key("title").string(c.community.title);
  w.key("description").string(c.community.description);
  w.key("avatar").string(c.community.avatar);
  w.key("preview");
  write_image_variants(w, c.community.preview);
  w.key("url").string(c.community.url);
  w.end_object();
  w.key("game").string(game_word(c.game));
  w.end_object();
}

// Text counterpart of `write_collections`; an empty vector gives `[]`. It writes element by
// element, without building a JSON tree first.
void write_json(JsonWriter& w, const std::vector<Collection>& collections) {
  w.begin_array();
  for (const auto& c : collections) write_json(w, c);
  w.end_array();
}

}  // namespace vk
