// A user-visible message: a catalogue key and named parameters, never a
// finished sentence. The front end renders it in the user's language; the back
// end renders English only for the log (i18n/message.h: translate).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/text.h"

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
  static MessageParam of_text(std::string t);  // invalid UTF-8 becomes U+FFFD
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

// JSON forms: null for an empty key, else {"key":…,"params":{…}} (params only when not empty).
nlohmann::ordered_json message_to_json(const Message& m);
std::string write_message_json(const Message& m);
// The same form, written straight to text.
void write_json(JsonWriter& w, const Message& m);
// Reads the JSON form back (used by tests and the front end's round trips).
Message message_from_json(const nlohmann::json& j);

}  // namespace vk
