// JSON text that is known to be well-formed, and the writer that makes it.
//
// A JsonText is made only by a JsonWriter that finished a complete value, or
// by dumping a tree (JsonText::of). Whoever receives one (the page channel, a
// command reply) can pass it on without checking it again. Texts are compact;
// bytes that are not UTF-8 are written as U+FFFD, one for each maximal
// ill-formed part, exactly as a tree dump with `error_handler_t::replace`
// writes them; control characters and the two JSON specials are escaped the
// same way ("\n", "\u001f", ...), everything else goes out as it is.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vk {

class JsonText {
 public:
  JsonText() : text_("null") {}
  JsonText(const JsonText&) = default;
  JsonText& operator=(const JsonText&) = default;
  // A moved-from text reads as null, so it is never empty.
  JsonText(JsonText&& other) noexcept : text_(std::move(other.text_)) { other.text_ = "null"; }
  JsonText& operator=(JsonText&& other) noexcept {
    if (this != &other) {
      text_ = std::move(other.text_);
      other.text_ = "null";
    }
    return *this;
  }

  // The compact dump of a tree.
  static JsonText of(const nlohmann::json& value);
  static JsonText of(const nlohmann::ordered_json& value);

  const std::string& str() const noexcept { return text_; }
  // Hands the text over; this one reads as null afterwards.
  std::string take() && {
    std::string out = std::move(text_);
    text_ = "null";
    return out;
  }

  bool operator==(const JsonText&) const = default;

 private:
  friend class JsonWriter;
  explicit JsonText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Writes one JSON value straight to text. Misuse (a member without a key, a
// key in an array, closing what is not open, finishing an unfinished value)
// throws std::logic_error, so a broken text can never leave it.
class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(std::size_t reserve) { out_.reserve(reserve); }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The name of the next member of the open object.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonWriter& number(T value) {
    if constexpr (std::is_signed_v<T>)
      return signed_number(static_cast<std::int64_t>(value));
    else
      return unsigned_number(static_cast<std::uint64_t>(value));
  }
  // A finished value, written as it is.
  JsonWriter& value(const JsonText& text);

  // The written value; throws when it is not complete.
  JsonText finish() &&;
  // Bytes written so far (tests, sizing).
  std::size_t size() const noexcept { return out_.size(); }

 private:
  JsonWriter& signed_number(std::int64_t value);
  JsonWriter& unsigned_number(std::uint64_t value);
  template <class Int>
  JsonWriter& integer(Int value);
  void before_value();
  void after_value();
  void write_string(std::string_view text);

  std::string out_;
  // One byte per open container: 'o' object, 'a' array (15 levels fit without an allocation).
  std::string stack_;
  bool need_comma_ = false;  // the open container already holds a value
  bool after_key_ = false;   // a key was written, its value is due
  bool done_ = false;        // the top-level value is complete
};

// `text` as a JSON string literal, written as JsonWriter writes strings.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vk
