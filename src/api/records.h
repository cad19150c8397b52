// The livery service's records, read leniently from its JSON replies and
// written to the front end as compact JSON with every member in declared order.
//
// Reading: only a top-level record (the account, or one element of a list) can
// fail: when it is neither an object nor an array, repeats a known member, has
// more array elements than fields, or carries an `id` that is not a signed
// 64-bit integer. Every other mismatch gives the field's default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "i18n/error.h"

namespace vk {

using OrderedJson = nlohmann::ordered_json;

// The game of a record. JSON words "acc", "ac_evo", "other".
enum class Game { Acc, AcEvo, Other };

// "acc", "ac_evo" or "other".
std::string_view game_word(Game game);
// Exact match of "acc" and "ac_evo"; every other text is Other.
Game parse_game(std::string_view word);

// A car's game id as the service sent it: a number or a text, written back in
// the same form. Default: the number 0.
struct GameId {
  std::variant<std::int64_t, std::string> value = std::int64_t{0};

  bool is_text() const { return value.index() == 1; }
  std::int64_t number() const { return is_text() ? 0 : std::get<0>(value); }
  // The text form, or the number in decimal.
  std::string text() const;
  bool operator==(const GameId&) const = default;
};

struct Checksums {
  std::string md5;
  bool operator==(const Checksums&) const = default;
};

struct ImageVariants {
  std::string medium;
  std::string large;
  std::string wide;
  bool operator==(const ImageVariants&) const = default;
};

struct Author {
  std::string name;
  std::string url;
  std::string avatar;
  bool operator==(const Author&) const = default;
};

// type "myself": the author painted the livery.
struct Artist {
  std::string uri;
  std::string title;
  std::string type;
  bool operator==(const Artist&) const = default;
};

struct File {
  std::string id;
  std::string name;
  Checksums checksums;
  std::string url;
  std::string filename;
  std::string last_change;  // JSON "lastChange"
  std::string role;         // "texture", "thumbnail", "saved_car", "external_livery_json", ...
  std::string path;
  bool operator==(const File&) const = default;
};

struct Livery {
  std::int64_t id = 0;
  std::string uuid;
  std::string folder_name;
  std::vector<File> files;
  std::string readme;
  std::string description;
  std::string title;
  std::string url;
  std::int64_t created = 0;
  std::int64_t changed = 0;
  Author author;
  Artist artist;
  std::string car;
  ImageVariants preview;
  std::vector<File> car_files;
  Game game = Game::Acc;
  bool operator==(const Livery&) const = default;
};

struct Community {
  std::int64_t id = 0;
  std::string uuid;
  std::string title;
  std::string description;
  std::string avatar;
  ImageVariants preview;
  std::string url;
  bool operator==(const Community&) const = default;
};

struct Collection {
  std::int64_t id = 0;
  std::string uuid;
  std::string title;
  std::string url;
  std::int64_t created = 0;
  std::int64_t changed = 0;
  Author author;
  ImageVariants preview;
  std::string description;
  Community community;
  Game game = Game::Acc;
  bool operator==(const Collection&) const = default;
};

struct Car {
  std::int64_t id = 0;
  std::string uuid;
  std::string title;
  ImageVariants preview;
  GameId game_id;
  Game game = Game::Acc;
  bool operator==(const Car&) const = default;
};

struct NewsPost {
  std::int64_t id = 0;
  std::string title;
  std::string teaser;
  std::string url;
  ImageVariants image;
  std::string published_at;
  bool operator==(const NewsPost&) const = default;
};

// An id below 1 means the key is not valid.
struct CurrentUser {
  std::int64_t id = 0;
  std::string name;
  std::string display_name;             // JSON "displayName"
  std::string auto_follow_collections;  // JSON "autoFollowCollections"
  bool operator==(const CurrentUser&) const = default;
};

// ---- Reading -------------------------------------------------------------
//
// Top-level readers: the value must be an object (members by name, any order)
// or an array (fields in declared order). Errors are of kind Json with the
// reader's text ("invalid type: null, expected struct Livery", ...). A repeated
// member cannot be seen in a parsed value; the document readers below catch it.
Result<Livery> read_livery(const nlohmann::json& value);

// Field rules; they never fail on a parsed value.
std::string lenient_string(const nlohmann::json& value);
std::int64_t lenient_integer(const nlohmann::json& value);
Game read_game(const nlohmann::json& value);
GameId lenient_game_id(const nlohmann::json& value);
std::vector<File> lenient_files(const nlohmann::json& value);
Author lenient_author(const nlohmann::json& value);
Artist lenient_artist(const nlohmann::json& value);
Community lenient_community(const nlohmann::json& value);
ImageVariants read_image_variants(const nlohmann::json& value);
Checksums read_checksums(const nlohmann::json& value);

// Document readers for whole reply bodies. A list must begin, after blanks,
// with "["; each element is read by the record's reader and one bad element
// fails the whole list. After the value only blanks may follow. An error is of
// kind Json and its text ends with " at line L column C".
Result<CurrentUser> parse_current_user(std::string_view body);
Result<std::vector<NewsPost>> parse_news_list(std::string_view body);
Result<std::vector<Car>> parse_car_list(std::string_view body);
Result<std::vector<Collection>> parse_collection_list(std::string_view body);
Result<std::vector<Livery>> parse_livery_list(std::string_view body);

// ---- Writing -------------------------------------------------------------
//
// Members in declared order, every member always written. Dump with
// `dump()` for the compact form.
OrderedJson checksums_to_json(const Checksums& c);
OrderedJson image_variants_to_json(const ImageVariants& v);
OrderedJson author_to_json(const Author& a);
OrderedJson artist_to_json(const Artist& a);
OrderedJson file_to_json(const File& f);
OrderedJson livery_to_json(const Livery& l);
OrderedJson community_to_json(const Community& c);
OrderedJson collection_to_json(const Collection& c);
OrderedJson car_to_json(const Car& c);
OrderedJson game_id_to_json(const GameId& id);
OrderedJson news_post_to_json(const NewsPost& n);
OrderedJson current_user_to_json(const CurrentUser& u);

// Member writers: each sets one member of `object` (appended in call order).
void write_car_entry(OrderedJson& object, const std::optional<Car>& car);  // "car": object or null
void write_image_variants(OrderedJson& object, const std::string& name, const ImageVariants& v);
void write_game(OrderedJson& object, Game game);               // "game"
void write_author(OrderedJson& object, const Author& author);  // "author"
void write_files(OrderedJson& object, const std::string& name, const std::vector<File>& files);
// Whole values.
OrderedJson write_collections(const std::vector<Collection>& collections);
OrderedJson write_news(const std::vector<NewsPost>& posts);

// The same forms written straight to text, member for member.
void write_json(JsonWriter& w, const File& f);
void write_json(JsonWriter& w, const Livery& l);
void write_json(JsonWriter& w, const Collection& c);
void write_json(JsonWriter& w, const std::vector<Collection>& collections);

}  // namespace vk
