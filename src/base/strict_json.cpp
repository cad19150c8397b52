/*
 * Parses JSON by recursive descent into an ordered tree and enforces the rules set in
 * StrictJsonOptions. parse_strict_json deals with a byte-order mark and runs a Parser, where value
 * reads one value through any_value and then calls the option hooks on it. The reading methods
 * share pos_, which only moves forward and is left just past what was read. A fault is thrown as a
 * Failure with a byte offset, which parse_strict_json turns into a Json error naming line and
 * column.
 */
#include "base/strict_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "base/text.h"

namespace vk {

namespace {

using ojson = nlohmann::ordered_json;

// Objects with fewer members look for a repeated name among them directly.
constexpr std::size_t kNamesSearchedInPlace = 16;

// Thrown to leave any depth of nesting at once, and caught in parse_strict_json. The offset counts
// from after a byte-order mark.
struct Failure {
  std::size_t at;
  std::string what;
};

class Parser {
 public:
  // Keeps a view and a reference, so the text and the options must outlive the parser.
  Parser(std::string_view text, const StrictJsonOptions& options) : s_(text), o_(options) {}

  ojson run() {
    // The root has depth 0 and an empty parent name. Only whitespace may follow it, so "1 2" fails
    // at the 2.
    ojson root = value(0, "");
    skip_ws();
    if (pos_ < s_.size()) fail("trailing characters");
    return root;
  }

 private:
  std::string_view s_;
  const StrictJsonOptions& o_;
  std::size_t pos_ = 0;
  // The place of the value being read (kept only for the rules that ask for it).
  std::vector<StrictJsonOptions::Step> place_;
  // Reads o_, so it must stay declared after it: members are initialised in declaration order.
  const bool track_place_ = o_.refuse_repeat_at || o_.check_value_at;

  [[noreturn]] void fail_at(std::size_t at, std::string what) {
    throw Failure{at, std::move(what)};
  }
  [[noreturn]] void fail(std::string what) { fail_at(pos_, std::move(what)); }
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n'))
      ++pos_;
  }

  // A wrong letter is reported at the start of the word, but a word cut short is reported at the
  // end of the text: "trux" fails at offset 0, "tru" at offset 3.
  void literal(std::string_view word) {
    const std::size_t start = pos_;
    for (char c : word) {
      if (at_end()) fail("unexpected end of input while parsing a value");
      if (peek() != c) fail_at(start, "expected a value");
      ++pos_;
    }
  }

  // The hooks run once the value is complete, so inner values are checked before the containers
  // that hold them. begin and pos_ bound the value's own text, without the whitespace before it.
  ojson value(int depth, const std::string& parent) {
    skip_ws();
    const std::size_t begin = pos_;
    ojson v = any_value(depth, parent);
    if (o_.check_value) {
      if (auto fault = o_.check_value(depth, parent, v, begin, pos_))
        fail_at(fault->at, std::move(fault->what));
    }
    if (o_.check_value_at) {
      if (auto fault = o_.check_value_at(place_, v, begin, pos_))
        fail_at(fault->at, std::move(fault->what));
    }
    // A record is handed over after its checks and then replaced by null, so a long list of
    // records is not held in memory. With record_depth 1, [{"a":1},{"b":2}] makes two calls and
    // returns [null,null]. At depth 0 the value is kept, since it is the result itself.
    if (depth == o_.record_depth && o_.on_record) {
      Status st = o_.on_record(v);
      if (!st) fail(st.error().detail);
      if (depth > 0) v = nullptr;
    }
    return v;
  }

  ojson any_value(int depth, const std::string& parent) {
    skip_ws();
    if (at_end()) fail("unexpected end of input while parsing a value");
    switch (peek()) {
      case '{':
        return object(depth, parent);
      case '[':
        return array(depth, parent);
      case '"':
        return string();
      case 't':
        literal("true");
        return true;
      case 'f':
        literal("false");
        return false;
      case 'n':
        literal("null");
        return nullptr;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        fail("expected a value");
    }
  }

  // Depth counts the containers around this one. With max_depth 2, [[1]] passes with arrays at
  // depths 0 and 1, while [[[1]]] fails at the third bracket. The limit also bounds this parser's
  // own recursion.
  void enter(int depth) {
    if (depth >= o_.max_depth) fail("recursion limit exceeded");
  }

  ojson object(int depth, const std::string& parent) {
    enter(depth);
    ++pos_;
    ojson obj = ojson::object();
    std::set<std::string, std::less<>> seen;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return obj;
    }
    for (;;) {
      skip_ws();
      if (at_end()) fail("unexpected end of input while parsing an object");
      if (peek() != '"') fail("expected a member name in quotes");
      std::string key = string_text();
      const std::size_t key_end = pos_;
      // A small object is searched in place; a large one keeps a set of its names.
      auto& members = obj.get_ref<ojson::object_t&>();
      bool repeated = false;
      if (members.size() < kNamesSearchedInPlace) {
        for (const auto& m : members) repeated = repeated || m.first == key;
      } else {
        // The set is filled only when a name arrives with 16 members already present. From then
        // on, insert both looks a name up and records it, so the set stays complete.
        if (seen.empty())
          for (const auto& m : members) seen.insert(m.first);
        repeated = !seen.insert(key).second;
      }
      if (repeated) {
        // The first rule that is set decides: refuse_repeat_at, then refuse_repeat, then the plain
        // repeats setting. place_ does not include the key yet, so it names the object; depth + 1
        // is the depth of the member's value.
        const bool refuse = o_.refuse_repeat_at ? o_.refuse_repeat_at(place_, key)
                            : o_.refuse_repeat  ? o_.refuse_repeat(depth + 1, parent, key)
                                                : o_.repeats == StrictJsonOptions::Repeats::Refuse;
        if (refuse) fail_at(key_end, "duplicate field `" + sanitize_utf8(key) + "`");
      }
      skip_ws();
      if (at_end()) fail("unexpected end of input while parsing an object");
      if (peek() != ':') fail("expected ':'");
      ++pos_;
      if (track_place_) place_.push_back({key, 0, false});
      ojson v = value(depth + 1, key);
      if (track_place_) place_.pop_back();
      // emplace_back does not look for an equal name, so names stay unique only because of the
      // search above. A repeat replaces the value where it stands: {"a":1,"b":2,"a":3} becomes
      // {"a":3,"b":2}.
      if (repeated)
        obj[key] = std::move(v);  // the last one kept, in the first one's place
      else
        members.emplace_back(std::move(key), std::move(v));
      skip_ws();
      if (at_end()) fail("unexpected end of input while parsing an object");
      // After a comma the loop demands another name, so {"a":1,} is refused.
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return obj;
      }
      fail("expected ',' or '}'");
    }
  }

  ojson array(int depth, const std::string& parent) {
    enter(depth);
    ++pos_;
    ojson arr = ojson::array();
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return arr;
    }
    for (std::size_t index = 0;; ++index) {
      if (track_place_) place_.push_back({{}, index, true});
      // Elements are given the array's own parent name: in {"a":[1]} the 1 has depth 2 and parent
      // "a". Only place_ carries the index.
      arr.push_back(value(depth + 1, parent));
      if (track_place_) place_.pop_back();
      skip_ws();
      if (at_end()) fail("unexpected end of input while parsing an array");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return arr;
      }
      fail("expected ',' or ']'");
    }
  }

  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fail("unexpected end of input while parsing a string");
      const char c = peek();
      const int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
      if (d < 0) fail("invalid \\u escape");
      v = v * 16 + unsigned(d);
      ++pos_;
    }
    return v;
  }

  ojson string() { return string_text(); }

  std::string string_text() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      if (at_end()) fail("unexpected end of input while parsing a string");
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("control character in a string");
      if (c >= 0x80) {
        std::uint32_t cp = 0;
        // Decoding serves as the check only; the bytes are copied as they stand.
        const std::size_t len = decode_utf8(s_, pos_, cp);
        if (len == 0) fail("invalid UTF-8 in a string");
        out.append(s_.substr(pos_, len));
        pos_ += len;
        continue;
      }
      if (c != '\\') {
        out.push_back(char(c));
        ++pos_;
        continue;
      }
      const std::size_t escape_at = pos_;
      ++pos_;
      if (at_end()) fail("unexpected end of input while parsing a string");
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // pos_ is at most the size of the text, so near the end substr returns a shorter view
            // and the comparison fails without throwing.
            if (s_.substr(pos_, 2) != "\\u") fail_at(escape_at, "lone surrogate in a \\u escape");
            pos_ += 2;
            const unsigned lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail_at(escape_at, "lone surrogate in a \\u escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail_at(escape_at, "lone surrogate in a \\u escape");
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail_at(escape_at, "invalid escape");
      }
    }
  }

  void digits() {
    if (at_end()) fail("unexpected end of input while parsing a number");
    if (!(peek() >= '0' && peek() <= '9')) fail("invalid number");
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
  }

  ojson number() {
    const std::size_t start = pos_;
    bool integral = true;
    if (peek() == '-') ++pos_;
    if (at_end()) fail("unexpected end of input while parsing a number");
    // A leading 0 stands alone. In 01 the number ends after the 0, and the caller then refuses the
    // 1.
    if (peek() == '0') {
      ++pos_;
    } else {
      digits();
    }
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      digits();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      digits();
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    // The stored type depends on the size: 9223372036854775807 is signed, 9223372036854775808
    // unsigned, and 18446744073709551616 a double. With signed_64 the last two are refused. A
    // number with a fraction or an exponent skips this block, so 1.0 stays a double.
    if (integral) {
      std::int64_t i = 0;
      auto r = std::from_chars(first, last, i);
      if (r.ec == std::errc() && r.ptr == last) return i;
      if (o_.signed_64) fail_at(start, "number out of the signed 64-bit range");
      if (*first != '-') {
        std::uint64_t u = 0;
        auto ru = std::from_chars(first, last, u);
        if (ru.ec == std::errc() && ru.ptr == last) return u;
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // A value that a double cannot hold, such as 1e400, is an error and does not become infinity.
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d))
      fail_at(start, "number out of range");
    return d;
  }
};

}  // namespace

std::string_view skip_utf8_bom(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

std::string text_position(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Result<nlohmann::ordered_json> parse_strict_json(std::string_view text,
                                                 const StrictJsonOptions& options) {
  const std::string_view body = skip_utf8_bom(text);
  // A shorter body means that a mark was removed.
  if (body.size() != text.size()) {
    if (options.bom == StrictJsonOptions::Bom::Refuse)
      return AppError::json("unexpected byte-order mark" + text_position(text, 0));
  }
  try {
    // Only Failure is caught below, so an exception of another type thrown by a hook reaches the
    // caller.
    return Parser(body, options).run();
  } catch (const Failure& f) {
    // Offsets refer to body, so the position is counted there; counting in text would give a wrong
    // place after a skipped mark.
    return AppError::json(f.what + text_position(body, f.at));
  }
}

}  // namespace vk
