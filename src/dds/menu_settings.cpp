#include "dds/menu_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <variant>
#include <vector>

#include "i18n/message.h"

namespace vk {

namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

constexpr char32_t kReplacement = 0xFFFD;
// The file is a few hundred bytes; anything far larger is not ACC's.
constexpr std::size_t kMaxMenuSettingsBytes = 16u << 20;
// Nesting deeper than this in members we skip is refused rather than recursed into.
constexpr int kMaxDepth = 256;

// The strict record reader behind read_strict_record. Positions are counted
// as lines from 1 and columns in characters from 1.
class Reader {
 public:
  Reader(std::string_view text, std::span<const StrictMember> members, std::string_view record)
      : s_(text), members_(members), record_(record) {}

  Status read() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    bool ok = false;
    if (peek() == '{') {
      ok = read_object();
    } else if (peek() == '[') {
      ok = read_array();
    } else {
      Found kind;
      if (!skip_value(0, &kind)) return fail_stored();
      return fail_at(value_start_,
                     "invalid type: " + kind.desc + ", expected struct " + std::string(record_));
    }
    if (!ok) return fail_stored();
    skip_ws();
    if (!at_end()) return fail("trailing characters");
    return {};
  }

 private:
  struct Found {
    std::string desc;
  };

  std::string_view s_;
  std::span<const StrictMember> members_;
  std::string_view record_;
  std::size_t pos_ = 0;
  std::size_t value_start_ = 0;
  std::string error_;
  std::size_t error_pos_ = 0;

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n'))
      ++pos_;
  }

  bool set_error(std::size_t at, std::string msg) {
    if (error_.empty()) {
      error_ = std::move(msg);
      error_pos_ = at;
    }
    return false;
  }
  bool error(std::string msg) { return set_error(pos_, std::move(msg)); }

  std::pair<std::size_t, std::size_t> line_col(std::size_t at) const {
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s_[i]);
      if (c == '\n') {
        ++line;
        col = 0;
      } else if ((c & 0xC0) != 0x80) {
        ++col;
      }
    }
    // The column of the character at `at` (or just past the end).
    return {line, col + 1};
  }

  AppError fail_at(std::size_t at, const std::string& msg) const {
    auto [line, col] = line_col(at);
    return AppError::json(msg + " at line " + std::to_string(line) + " column " +
                          std::to_string(col));
  }
  AppError fail(const std::string& msg) const { return fail_at(pos_, msg); }
  AppError fail_stored() const { return fail_at(error_pos_, error_); }

  bool expect_literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) {
      const std::string_view rest = s_.substr(pos_);
      if (rest.size() < lit.size() && lit.substr(0, rest.size()) == rest)
        return set_error(s_.size(), "EOF while parsing a value");
      return error("expected value");
    }
    pos_ += lit.size();
    return true;
  }

  bool read_hex4(unsigned& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return error("EOF while parsing a string");
      char c = peek();
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return error("invalid escape");
      v = v * 16 + unsigned(d);
      ++pos_;
    }
    return true;
  }

  // A string at pos_ (the opening quote); its decoded text into out.
  bool read_string(std::string& out) {
    ++pos_;
    while (true) {
      if (at_end()) return error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20)
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out.push_back(char(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) return error("EOF while parsing a string");
      char e = peek();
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
          unsigned u = 0;
          if (!read_hex4(u)) return false;
          char32_t cp = u;
          if (u >= 0xD800 && u <= 0xDBFF) {
            if (s_.substr(pos_, 2) == "\\u") {
              std::size_t save = pos_;
              pos_ += 2;
              unsigned lo = 0;
              if (!read_hex4(lo)) return false;
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                pos_ = save;
                cp = kReplacement;
              }
            } else {
              cp = kReplacement;
            }
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            cp = kReplacement;
          }
          append_utf8(out, cp);
          break;
        }
        default:
          --pos_;
          return error("invalid escape");
      }
    }
  }

  // A number at pos_; `integral` tells whether it had neither fraction nor
  // exponent; `text` is its source text.
  bool read_number(std::string_view& text, bool& integral) {
    std::size_t start = pos_;
    integral = true;
    if (!at_end() && peek() == '-') ++pos_;
    if (at_end()) return error("EOF while parsing a value");
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      return error("invalid number");
    }
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (at_end()) return error("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return error("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return error("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return error("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    text = s_.substr(start, pos_ - start);
    return true;
  }

  // Any well-formed value; `kind` (when given) receives its description.
  bool skip_value(int depth, Found* kind) {
    skip_ws();
    value_start_ = pos_;
    if (at_end()) return error("EOF while parsing a value");
    char c = peek();
    if (c == '"') {
      std::string text;
      if (!read_string(text)) return false;
      if (kind) kind->desc = "string \"" + text + "\"";
      return true;
    }
    if (c == 't' || c == 'f') {
      bool v = c == 't';
      if (!expect_literal(v ? "true" : "false")) return false;
      if (kind) kind->desc = v ? "boolean `true`" : "boolean `false`";
      return true;
    }
    if (c == 'n') {
      if (!expect_literal("null")) return false;
      if (kind) kind->desc = "null";
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::string_view text;
      bool integral = false;
      if (!read_number(text, integral)) return false;
      if (kind)
        kind->desc = (integral ? "integer `" : "floating point `") + std::string(text) + "`";
      return true;
    }
    if (depth >= kMaxDepth) return error("recursion limit exceeded");
    if (c == '[') {
      ++pos_;
      skip_ws();
      if (!at_end() && peek() == ']') {
        ++pos_;
      } else {
        while (true) {
          if (!skip_value(depth + 1, nullptr)) return false;
          skip_ws();
          if (at_end()) return error("EOF while parsing a list");
          if (peek() == ',') {
            ++pos_;
            continue;
          }
          if (peek() == ']') {
            ++pos_;
            break;
          }
          return error("expected `,` or `]`");
        }
      }
      if (kind) kind->desc = "sequence";
      return true;
    }
    if (c == '{') {
      ++pos_;
      skip_ws();
      if (!at_end() && peek() == '}') {
        ++pos_;
      } else {
        while (true) {
          skip_ws();
          if (at_end()) return error("EOF while parsing an object");
          if (peek() != '"') return error("key must be a string");
          std::string key;
          if (!read_string(key)) return false;
          skip_ws();
          if (at_end()) return error("EOF while parsing an object");
          if (peek() != ':') return error("expected `:`");
          ++pos_;
          if (!skip_value(depth + 1, nullptr)) return false;
          skip_ws();
          if (at_end()) return error("EOF while parsing an object");
          if (peek() == ',') {
            ++pos_;
            continue;
          }
          if (peek() == '}') {
            ++pos_;
            break;
          }
          return error("expected `,` or `}`");
        }
      }
      if (kind) kind->desc = "map";
      return true;
    }
    return error("expected value");
  }

  // An integer that fits i64 at pos_ (already known to start a number).
  bool read_i64(std::int64_t& out) {
    std::string_view text;
    bool integral = false;
    if (!read_number(text, integral)) return false;
    if (!integral)
      return set_error(pos_,
                       "invalid type: floating point `" + std::string(text) + "`, expected i64");
    bool neg = text[0] == '-';
    std::uint64_t mag = 0;
    const std::uint64_t limit = neg ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                    : std::uint64_t(std::numeric_limits<std::int64_t>::max());
    for (char ch : text.substr(neg ? 1 : 0)) {
      std::uint64_t d = std::uint64_t(ch - '0');
      if (mag > (limit - d) / 10) return set_error(pos_, "number out of range for i64");
      mag = mag * 10 + d;
    }
    out = neg ? std::int64_t(0 - mag) : std::int64_t(mag);
    return true;
  }

  bool starts_number() const {
    return !at_end() && (peek() == '-' || (peek() >= '0' && peek() <= '9'));
  }

  // The value of one member by its rule.
  bool read_member(const StrictMember& member) {
    skip_ws();
    if (auto* integer = std::get_if<std::int64_t*>(&member.target)) {
      if (starts_number()) return read_i64(**integer);
      Found kind;
      if (!skip_value(0, &kind)) return false;
      return set_error(pos_, "invalid type: " + kind.desc + ", expected i64");
    }
    if (auto* optional = std::get_if<std::optional<std::int64_t>*>(&member.target)) {
      if (starts_number()) {
        std::int64_t v = 0;
        if (!read_i64(v)) return false;
        **optional = v;
        return true;
      }
      Found kind;
      if (!skip_value(0, &kind)) return false;
      if (kind.desc == "null") {
        (*optional)->reset();
        return true;
      }
      return set_error(pos_, "invalid type: " + kind.desc + ", expected i64");
    }
    std::string* text = std::get<std::string*>(member.target);
    if (!at_end() && peek() == '"') {
      text->clear();
      return read_string(*text);
    }
    Found kind;
    if (!skip_value(0, &kind)) return false;
    return set_error(pos_, "invalid type: " + kind.desc + ", expected a string");
  }

  bool read_object() {
    ++pos_;
    std::vector<bool> seen(members_.size(), false);
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() != '"') return error("key must be a string");
      std::string key;
      if (!read_string(key)) return false;
      std::size_t key_end = pos_;
      skip_ws();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() != ':') return error("expected `:`");
      ++pos_;
      std::size_t index = 0;
      while (index < members_.size() && members_[index].name != key) ++index;
      if (index < members_.size()) {
        if (seen[index]) return set_error(key_end, "duplicate field `" + key + "`");
        seen[index] = true;
        if (!read_member(members_[index])) return false;
      } else if (!skip_value(1, nullptr)) {
        return false;
      }
      skip_ws();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return error("expected `,` or `}`");
    }
  }

  bool read_array() {
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    std::size_t count = 0;
    while (true) {
      if (count == members_.size())
        return error("invalid length " + std::to_string(count + 1) + ", expected struct " +
                     std::string(record_) + " with " + std::to_string(members_.size()) +
                     " elements");
      if (!read_member(members_[count])) return false;
      ++count;
      skip_ws();
      if (at_end()) return error("EOF while parsing a list");
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return error("expected `,` or `]`");
    }
  }
};

}  // namespace

std::string decode_utf16_lossy(std::string_view bytes, bool little_endian, bool* ill_formed) {
  bool bad = bytes.size() % 2 != 0;
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> unsigned {
    unsigned a = static_cast<unsigned char>(bytes[2 * i]);
    unsigned b = static_cast<unsigned char>(bytes[2 * i + 1]);
    return little_endian ? (a | (b << 8)) : ((a << 8) | b);
  };
  for (std::size_t i = 0; i < units; ++i) {
    unsigned u = unit(i);
    if (u < 0xD800 || u > 0xDFFF) {
      append_utf8(out, u);
    } else if (u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else {
      append_utf8(out, kReplacement);
      bad = true;
    }
  }
  if (ill_formed) *ill_formed = bad;
  return out;
}

std::string decode_text_with_bom(std::string_view b, bool* ill_formed) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  auto utf8 = [&](std::string_view text) {
    if (ill_formed) *ill_formed = !is_valid_utf8(text);
    return sanitize_utf8(text);
  };
  if (b.size() < 2) return utf8(b);
  if (b.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF)
    return utf8(b.substr(3));
  if (byte(0) == 0xFE && byte(1) == 0xFF) return decode_utf16_lossy(b.substr(2), false, ill_formed);
  if (byte(0) == 0xFF && byte(1) == 0xFE) return decode_utf16_lossy(b.substr(2), true, ill_formed);
  if (byte(1) == 0) return decode_utf16_lossy(b, true, ill_formed);
  if (byte(0) == 0) return decode_utf16_lossy(b, false, ill_formed);
  return utf8(b);
}

std::string_view drop_leading_feff(std::string_view text) {
  while (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

Status read_strict_record(std::string_view text, std::span<const StrictMember> members,
                          std::string_view record_name) {
  return Reader(text, members, record_name).read();
}

Result<MenuSettings> parse_menu_settings(std::string_view text) {
  MenuSettings m;
  const StrictMember members[] = {{"texCap", &m.tex_cap}, {"texDDS", &m.tex_dds}};
  VK_CHECK(read_strict_record(drop_leading_feff(text), members, "MenuSettings"));
  return m;
}

std::filesystem::path menu_settings_path(const std::filesystem::path& acc_documents_folder) {
  return acc_documents_folder / "Config" / "menuSettings.json";
}

Result<MenuSettings> read_menu_settings(const std::filesystem::path& acc_documents_folder) {
  const std::filesystem::path path = menu_settings_path(acc_documents_folder);
  auto read_error = [&](int err) -> AppError {
    return AppError::of(Message("backend.error.readFile")
                            .path("path", path)
                            .text("error", AppError::io_errno(err).detail));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return read_error(errno);
  std::string bytes;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return read_error(err);
    }
    if (n == 0) break;
    bytes.append(buf, std::size_t(n));
    if (bytes.size() > kMaxMenuSettingsBytes) {
      ::close(fd);
      return read_error(EFBIG);
    }
  }
  ::close(fd);
  auto parsed = parse_menu_settings(decode_text_with_bom(bytes));
  if (!parsed)
    return AppError::of(
        Message("backend.error.parseJson").path("path", path).text("error", parsed.error().detail));
  return parsed;
}

void menu_settings_to_json(nlohmann::ordered_json& reply, const std::optional<MenuSettings>& m) {
  if (!m) {
    reply["menu_settings"] = nullptr;
    return;
  }
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["texCap"] = m->tex_cap ? nlohmann::ordered_json(*m->tex_cap) : nlohmann::ordered_json(nullptr);
  o["texDDS"] = m->tex_dds ? nlohmann::ordered_json(*m->tex_dds) : nlohmann::ordered_json(nullptr);
  reply["menu_settings"] = std::move(o);
}

}  // namespace vk
