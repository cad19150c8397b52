/*
 * Builds messages from a key and typed parameters, converts them to and from JSON, and renders
 * them in English from the embedded catalogue. Text that enters through of_text or path_text is
 * first made valid UTF-8, with decode_utf8 as the one decoder behind validation, repair and
 * trimming. To render, translate looks the key up in the flattened catalogue, picks a plural form
 * if there are several, and hands the template to fill_template; a nested message leads back into
 * translate through render_param. The catalogue map is the only shared state: it is built on first
 * use and only read afterwards.
 */
#include "i18n/message.h"

#include <mutex>

#include "platform/embedded.h"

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

MessageParam MessageParam::of_message(Message m) {
  MessageParam p;
  p.kind = Kind::Message;
  p.message = std::make_shared<const Message>(std::move(m));
  return p;
}

// Compares only the field that `kind` selects, and nested messages by content rather than by
// pointer. A parameter of kind Message must therefore have its pointer set, as of_message does.
bool MessageParam::operator==(const MessageParam& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::Number:
      return number == other.number;
    case Kind::Text:
      return text == other.text;
    case Kind::Message:
      return *message == *other.message;
  }
  return false;
}

// The result refers to this same object, not to a new one. A chain that starts from a temporary
// has to end up in a Message by value within the same expression, or the reference dangles. A
// parameter already set under that name is replaced.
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

// Takes the message by value, so it also works on a named variable, where the && builders need a
// std::move.
Message with_text(Message m, const std::string& name, std::string value) {
  return std::move(m).text(name, std::move(value));
}

Message with_param(Message m, const std::string& name, const std::filesystem::path& value) {
  return std::move(m).path(name, value);
}

Message raw_message(std::string text) {
  return Message("backend.raw").text("text", std::move(text));
}

// The caller must make sure that i < s.size(). On failure `cp` may already hold a partial value
// and must not be used. Example: E2 82 AC starts with 0x02, becomes 0x82 after the second byte and
// 0x20AC after the third, and the result is 3.
size_t decode_utf8(std::string_view s, size_t i, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Has to come before the loop, which reads up to s[i + len - 1] without a check of its own.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Smallest code point that needs each length, indexed by that length. C0 80 decodes to 0 with
  // length 2, which is below 0x80, so it is refused as overlong.
  static const std::uint32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_valid_utf8(std::string_view s) {
  std::uint32_t cp = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = decode_utf8(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::uint32_t cp = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = decode_utf8(s, i, cp);
    if (len > 0) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    // One U+FFFD for the broken sequence: its lead byte and the continuation
    // bytes that lead byte announced.
    const auto lead = static_cast<unsigned char>(s[i]);
    size_t announced = (lead & 0xE0) == 0xC0   ? 2
                       : (lead & 0xF0) == 0xE0 ? 3
                       : (lead & 0xF8) == 0xF0 ? 4
                                               : 1;
    out.append("\xEF\xBF\xBD");
    ++i;
    // The decrement comes first because the lead byte is already consumed. For E2 82 41, three
    // bytes are announced: 82 is skipped, 41 is no continuation byte and ends the loop, so the
    // output is one U+FFFD followed by "A". A stray continuation byte announces 1 and is replaced
    // alone.
    while (--announced > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
      ++i;
  }
  return out;
}

namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

// Scans forward once and remembers where the first and the last other character lie; `first` equal
// to s.size() means none was found. For " a b " that gives first 1 and end 4, hence "a b". The
// result points into `s` and lives no longer than its data.
std::string_view trim_white_space(std::string_view s) {
  size_t first = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    size_t len = decode_utf8(s, i, cp);
    // A failed decode can leave a misleading value in `cp`: a lone C9 leaves 0x09, which would
    // pass for a tab. Hence the value outside Unicode.
    if (len == 0) {
      len = 1;  // an invalid byte is no white space
      cp = 0xFFFFFFFF;
    }
    if (!is_white_space(cp)) {
      if (first == s.size()) first = i;
      end = i + len;
    }
    i += len;
  }
  return first == s.size() ? std::string_view() : s.substr(first, end - first);
}

std::string path_text(const std::filesystem::path& p) {
  return sanitize_utf8(p.native());
}

// Recurses into nested messages, and an empty nested one becomes null, which message_from_json
// reads back as an empty message. The ordered JSON type keeps "key" ahead of "params".
nlohmann::ordered_json message_to_json(const Message& m) {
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

// With the replace handler, invalid UTF-8 in a key or a parameter name, which no builder repairs,
// becomes U+FFFD instead of making dump throw.
std::string write_message_json(const Message& m) {
  return message_to_json(m).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Lenient by design of its checks: a wrong shape or a missing key gives the empty message, and
// parameters of other types (booleans, fractions, arrays) are dropped.
Message message_from_json(const nlohmann::json& j) {
  Message m;
  if (!j.is_object() || !j.contains("key") || !j["key"].is_string()) return m;
  m.key = j["key"].get<std::string>();
  if (j.contains("params") && j["params"].is_object()) {
    for (const auto& [name, value] : j["params"].items()) {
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

// Turns {"a":{"b":"x"}} into "a.b" -> "x". An object with a text member "other" is taken as a
// plural entry and kept whole, so a group of messages must not have a text named "other", or its
// members lose their own keys.
void flatten_catalogue(const std::string& prefix, const nlohmann::ordered_json& value,
                       std::map<std::string, nlohmann::json>& out) {
  bool plural = value.is_object() && value.contains("other") && value["other"].is_string();
  if (value.is_object() && !plural) {
    for (const auto& [name, member] : value.items()) {
      flatten_catalogue(prefix.empty() ? name : prefix + "." + name, member, out);
    }
    return;
  }
  out[prefix] = nlohmann::json(value);
}

// Initialisation of the static is thread-safe and runs once. If parsing throws, the exception
// reaches the caller and the next call tries again.
const std::map<std::string, nlohmann::json>& catalogue() {
  static const std::map<std::string, nlohmann::json> map = [] {
    std::map<std::string, nlohmann::json> m;
    for (const auto& f : embedded::catalogue_files()) {
      if (f.name != "en.json") continue;
      flatten_catalogue("", nlohmann::ordered_json::parse(f.data), m);
    }
    return m;
  }();
  return map;
}

namespace {

std::string render_param(const MessageParam& p) {
  switch (p.kind) {
    case MessageParam::Kind::Number:
      return std::to_string(p.number);
    case MessageParam::Kind::Text:
      return p.text;
    case MessageParam::Kind::Message:
      return translate(*p.message);
  }
  return {};
}

}  // namespace

std::string translate(const Message& m) {
  if (m.key.empty()) return {};
  const auto& cat = catalogue();
  auto it = cat.find(m.key);
  std::string tmpl;
  bool found = false;
  if (it != cat.end()) {
    const auto& entry = it->second;
    if (entry.is_string()) {
      tmpl = entry.get<std::string>();
      found = true;
    } else if (entry.is_object()) {
      // "one" is chosen only for a numeric `count` of exactly 1; 0, a negative number, a text "1"
      // or no count at all takes "other", as does an entry that lacks "one".
      auto count = m.params.find("count");
      bool one = count != m.params.end() && count->second.kind == MessageParam::Kind::Number &&
                 count->second.number == 1;
      const char* form = one ? "one" : "other";
      if (!entry.contains(form)) form = "other";
      if (entry.contains(form) && entry[form].is_string()) tmpl = entry[form].get<std::string>();
      found = true;
    }
  }
  // An unknown key still gives a usable log line: key "x.y" with n = 3 becomes "x.y (n=3)".
  if (!found) {
    if (m.params.empty()) return m.key;
    std::string out = m.key + " (";
    bool first = true;
    for (const auto& [name, value] : m.params) {
      if (!first) out += ", ";
      first = false;
      out += name + "=" + render_param(value);
    }
    return out + ")";
  }
  return fill_template(tmpl, m);
}

// Goes through the template once and never rescans inserted values, so a parameter whose text
// contains "{b}" shows up literally. A name is whatever stands between "{" and the next "}".
std::string fill_template(std::string_view tmpl, const Message& m) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t open = tmpl.find('{', i);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, open - i));
    size_t close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos) {
      out.append(tmpl.substr(open));
      break;
    }
    std::string name(tmpl.substr(open + 1, close - open - 1));
    auto p = m.params.find(name);
    if (p != m.params.end())
      out += render_param(p->second);
    else
      out.append(tmpl.substr(open, close - open + 1));
    i = close + 1;
  }
  return out;
}

}  // namespace vk
