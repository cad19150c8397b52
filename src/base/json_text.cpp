/*
 * Writes JSON directly into a string, with a stack of open containers and three flags deciding
 * which token may come next. Each value is written between before_value, which checks that a value
 * may stand here, and after_value, which records that one does. Keys and string values share
 * append_json_string. Misuse throws before the offending token is appended, and finish gives up
 * the text only when the top-level value is closed.
 */
#include "base/json_text.h"

#include <array>
#include <charconv>
#include <stdexcept>

#include "base/text.h"

namespace vk {

namespace {

[[noreturn]] void misuse(const char* what) {
  throw std::logic_error(std::string("JSON writer: ") + what);
}

// What a byte needs inside a string: 0 nothing, 1 an escape, 2 a UTF-8 check.
constexpr auto kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

}  // namespace

JsonText JsonText::of(const nlohmann::json& value) {
  // The replace handler matters: with the default one, dump throws on a string that is not valid
  // UTF-8.
  return JsonText(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

JsonText JsonText::of(const nlohmann::ordered_json& value) {
  return JsonText(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Plain bytes are copied in runs, not one by one. For a"b the quote at offset 1 flushes the a, its
// escape is written and run becomes 2; the append after the loop then copies the b.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    const unsigned char kind = kByteClass[p[i]];
    if (kind == 0) {
      ++i;
      continue;
    }
    if (kind == 2) {
      std::size_t bad = 0;
      // A valid sequence stays in the run and is copied unchanged. Otherwise bad gives the length
      // of the ill-formed part, which must be at least 1 or the loop would not advance.
      if (const std::size_t len = utf8_sequence_length(text, i, bad)) {
        i += len;
        continue;
      }
      out.append(text.data() + run, i - run);
      out.append("\xEF\xBF\xBD");
      i += bad;
      run = i;
      continue;
    }
    out.append(text.data() + run, i - run);
    const unsigned char c = p[i];
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
    ++i;
    run = i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
}

void JsonWriter::before_value() {
  if (stack_.empty()) {
    if (done_) misuse("a second top-level value");
    return;
  }
  // In an object, key has already written the comma, so a value only uses up the pending key. In
  // an array the value writes its own.
  if (stack_.back() == 'o') {
    if (!after_key_) misuse("an object member without a key");
    after_key_ = false;
    return;
  }
  if (need_comma_) out_.push_back(',');
}

// The closing methods pop the stack before calling this, so the flag set here belongs to the
// parent container.
void JsonWriter::after_value() {
  if (stack_.empty())
    done_ = true;
  else
    need_comma_ = true;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back('o');
  // The parent's flag needs no saving: it holds a value once this container closes, and
  // after_value then sets the flag to true.
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  // A pending key is refused too, since closing here would write {"a":}.
  if (stack_.empty() || stack_.back() != 'o' || after_key_) misuse("no object to close");
  stack_.pop_back();
  out_.push_back('}');
  after_value();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back('a');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  if (stack_.empty() || stack_.back() != 'a') misuse("no array to close");
  stack_.pop_back();
  out_.push_back(']');
  after_value();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  if (stack_.empty() || stack_.back() != 'o' || after_key_) misuse("a key outside an object");
  if (need_comma_) out_.push_back(',');
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  after_value();
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
  after_value();
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_.append("null");
  after_value();
  return *this;
}

template <class Int>
JsonWriter& JsonWriter::integer(Int value) {
  before_value();
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars has room for
  // any of them.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  after_value();
  return *this;
}

JsonWriter& JsonWriter::signed_number(std::int64_t value) {
  return integer(value);
}

JsonWriter& JsonWriter::unsigned_number(std::uint64_t value) {
  return integer(value);
}

JsonWriter& JsonWriter::value(const JsonText& text) {
  before_value();
  out_.append(text.str());
  after_value();
  return *this;
}

JsonText JsonWriter::finish() && {
  // An empty stack is not enough, because a writer that has written nothing has one too.
  if (!stack_.empty() || !done_) misuse("the value is not complete");
  return JsonText(std::move(out_));
}

}  // namespace vk
