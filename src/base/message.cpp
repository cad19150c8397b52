/*
 * Builds messages from a key and named parameters, and converts them to and from JSON. The
 * builders wrap each value in a MessageParam, cleaning text on the way in. JSON is written either
 * through a tree or straight to a JsonWriter, and both ways recurse into nested messages and must
 * keep the same form. message_from_json reads that form back.
 */
#include "base/message.h"

#include "base/text.h"

namespace vk {

MessageParam MessageParam::of_number(std::int64_t n) {
  MessageParam p;
  p.kind = Kind::Number;
  p.number = n;
  return p;
}

MessageParam MessageParam::of_text(std::string t) {
  MessageParam p;
  p.kind = Kind::Text;
  // A text from outside (a reply, a file name, a library's error) may hold any bytes; every
  // writer of a message expects UTF-8.
  p.text = is_valid_utf8(t) ? std::move(t) : sanitize_utf8(t);
  return p;
}

// The nested message lives behind a shared pointer to const, so copying a parameter does not copy
// the whole message. The pointer also lets MessageParam refer to Message, which is still
// incomplete where MessageParam is declared.
MessageParam MessageParam::of_message(Message m) {
  MessageParam p;
  p.kind = Kind::Message;
  p.message = std::make_shared<const Message>(std::move(m));
  return p;
}

bool MessageParam::operator==(const MessageParam& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::Number:
      return number == other.number;
    case Kind::Text:
      return text == other.text;
    case Kind::Message:
      // Compares the messages, not the pointers, so equal messages built separately match. The
      // pointer is not checked, so a parameter of this kind must hold a message.
      return *message == *other.message;
  }
  return false;
}

// The builders work on an rvalue and return a reference to that same object. When a chain starts
// from a temporary, its result must be moved or copied into a Message before the statement ends.
// Setting a name again replaces its parameter.
Message&& Message::text(const std::string& name, std::string value) && {
  params[name] = MessageParam::of_text(std::move(value));
  return std::move(*this);
}

Message&& Message::number(const std::string& name, std::int64_t value) && {
  params[name] = MessageParam::of_number(value);
  return std::move(*this);
}

Message&& Message::nested(const std::string& name, Message value) && {
  params[name] = MessageParam::of_message(std::move(value));
  return std::move(*this);
}

Message&& Message::path(const std::string& name, const std::filesystem::path& value) && {
  params[name] = MessageParam::of_text(path_text(value));
  return std::move(*this);
}

Message with_text(Message m, const std::string& name, std::string value) {
  return std::move(m).text(name, std::move(value));
}

Message with_param(Message m, const std::string& name, const std::filesystem::path& value) {
  return std::move(m).path(name, value);
}

Message raw_message(std::string text) {
  return Message("backend.raw").text("text", std::move(text));
}

nlohmann::ordered_json message_to_json(const Message& m) {
  // Without a key there is no message, so null is returned and any parameters are dropped. A
  // nested empty message becomes null in the same way.
  if (m.key.empty()) return nullptr;
  nlohmann::ordered_json j;
  j["key"] = m.key;
  if (!m.params.empty()) {
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (const auto& [name, value] : m.params) {
      switch (value.kind) {
        case MessageParam::Kind::Number:
          params[name] = value.number;
          break;
        case MessageParam::Kind::Text:
          params[name] = value.text;
          break;
        case MessageParam::Kind::Message:
          params[name] = message_to_json(*value.message);
          break;
      }
    }
    j["params"] = std::move(params);
  }
  return j;
}

std::string write_message_json(const Message& m) {
  // Only text parameters are cleaned when built. The key and the parameter names may still hold
  // invalid UTF-8, which would make a strict dump throw.
  return message_to_json(m).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Must follow message_to_json member for member: key first, then params in the map's name order,
// and no params when there are none.
void write_json(JsonWriter& w, const Message& m) {
  if (m.key.empty()) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("key").string(m.key);
  if (!m.params.empty()) {
    w.key("params").begin_object();
    for (const auto& [name, value] : m.params) {
      w.key(name);
      switch (value.kind) {
        case MessageParam::Kind::Number:
          w.number(value.number);
          break;
        case MessageParam::Kind::Text:
          w.string(value.text);
          break;
        case MessageParam::Kind::Message:
          write_json(w, *value.message);
          break;
      }
    }
    w.end_object();
  }
  w.end_object();
}

// Reading is lenient: without a string key the result is an empty message, and parameters of other
// types, such as true, 1.5 or an array, are left out.
Message message_from_json(const nlohmann::json& j) {
  Message m;
  if (!j.is_object() || !j.contains("key") || !j["key"].is_string()) return m;
  m.key = j["key"].get<std::string>();
  if (j.contains("params") && j["params"].is_object()) {
    for (const auto& [name, value] : j["params"].items()) {
      // An integer, a string and an object map back to the three kinds. A null becomes an empty
      // nested message, since that is how one is written.
      if (value.is_number_integer())
        m.params[name] = MessageParam::of_number(value.get<std::int64_t>());
      else if (value.is_string())
        m.params[name] = MessageParam::of_text(value.get<std::string>());
      else if (value.is_object())
        m.params[name] = MessageParam::of_message(message_from_json(value));
      else if (value.is_null())
        m.params[name] = MessageParam::of_message(Message());
    }
  }
  return m;
}

}  // namespace vk
