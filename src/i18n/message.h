// A user-visible message: a catalogue key and named parameters, never a
// finished sentence. The front end renders it in the user's language; the back
// end renders English only for the log (translate).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vk {

struct Message;

// One parameter value: a number, a text or a nested message.
struct MessageParam {
  enum class Kind { Number, Text, Message };
  Kind kind = Kind::Text;
  std::int64_t number = 0;
  std::string text;
  std::shared_ptr<const Message> message;  // immutable, so sharing is a copy by value

  static MessageParam of_number(std::int64_t n);
  static MessageParam of_text(std::string t);
  static MessageParam of_message(Message m);
  bool operator==(const MessageParam& other) const;
};

struct Message {
  std::string key;                             // empty: no message at all
  std::map<std::string, MessageParam> params;  // byte-wise name order

  Message() = default;
  explicit Message(std::string k) : key(std::move(k)) {}
  bool empty() const { return key.empty(); }
  bool operator==(const Message& other) const = default;

  // Builders that return the message, so calls chain.
  Message&& text(const std::string& name, std::string value) &&;
  Message&& number(const std::string& name, std::int64_t value) &&;
  Message&& nested(const std::string& name, Message value) &&;
  Message&& path(const std::string& name, const std::filesystem::path& value) &&;
};

Message with_text(Message m, const std::string& name, std::string value);
Message with_param(Message m, const std::string& name, const std::filesystem::path& value);

// "backend.raw" with `text`: a plain text that is not a catalogue sentence.
Message raw_message(std::string text);

// The display text of a path, with invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);
// Decodes the UTF-8 sequence at s[i] into `cp`; gives its length, or 0 when the
// bytes there are no valid sequence (truncated, overlong, a surrogate, past U+10FFFF).
size_t decode_utf8(std::string_view s, size_t i, std::uint32_t& cp);
bool is_valid_utf8(std::string_view s);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);
// The text without Unicode white space (the White_Space property: ASCII blanks, no-break
// space, U+2000..U+200A, U+3000, ...) at either end; invalid bytes count as other characters.
std::string_view trim_white_space(std::string_view s);

// JSON forms: null for an empty key, else {"key":…,"params":{…}} (params only when not empty).
nlohmann::ordered_json message_to_json(const Message& m);
std::string write_message_json(const Message& m);
// Reads the JSON form back (used by tests and the front end's round trips).
Message message_from_json(const nlohmann::json& j);

// English text of a message, from the embedded catalogue.
std::string translate(const Message& m);
// Fills the {name} placeholders of a template with the message's parameters; an unknown name
// and a "{" without a later "}" stay as they are.
std::string fill_template(std::string_view tmpl, const Message& m);
inline std::string message_text(const Message& m) {
  return translate(m);
}

// The flattened embedded catalogue: dotted key -> text or plural object.
const std::map<std::string, nlohmann::json>& catalogue();
void flatten_catalogue(const std::string& prefix, const nlohmann::ordered_json& value,
                       std::map<std::string, nlohmann::json>& out);

}  // namespace vk
