#include "dds/menu_settings.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/strict_json.h"
#include "i18n/message.h"
#include "platform/fs.h"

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
// Nesting deeper than this is refused rather than recursed into (the members
// of the top-level value may nest 256 deep).
constexpr int kMaxDepth = 257;

using ojson = nlohmann::ordered_json;
using Fault = StrictJsonOptions::Fault;

// The reader's words for a value that has the wrong type; `source` is its text.
std::string describe(const ojson& v, std::string_view source) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return v.get<bool>() ? "boolean `true`" : "boolean `false`";
  if (v.is_string()) return "string \"" + v.get<std::string>() + "\"";
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  const bool integral = source.find_first_of(".eE") == std::string_view::npos;
  return (integral ? "integer `" : "floating point `") + std::string(source) + "`";
}

// texCap or texDDS: null or an integer that fits i64; a fault names the end of the value.
std::optional<Fault> read_field(const ojson& v, std::string_view source, std::size_t end,
                                std::optional<std::int64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (v.is_number_integer() &&
      (!v.is_number_unsigned() ||
       v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
    out = v.get<std::int64_t>();
    return std::nullopt;
  }
  const bool integral = source.find_first_of(".eE") == std::string_view::npos;
  if (v.is_number() && integral) return Fault{end, "number out of range for i64"};
  return Fault{end, "invalid type: " + describe(v, source) + ", expected i64"};
}

}  // namespace

std::string decode_utf16_lossy(std::string_view bytes, bool little_endian) {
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
    }
  }
  return out;
}

std::string decode_text_with_bom(std::string_view b) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() < 2) return sanitize_utf8(b);
  if (b.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF)
    return sanitize_utf8(b.substr(3));
  if (byte(0) == 0xFE && byte(1) == 0xFF) return decode_utf16_lossy(b.substr(2), false);
  if (byte(0) == 0xFF && byte(1) == 0xFE) return decode_utf16_lossy(b.substr(2), true);
  if (byte(1) == 0) return decode_utf16_lossy(b, true);
  if (byte(0) == 0) return decode_utf16_lossy(b, false);
  return sanitize_utf8(b);
}

Result<MenuSettings> parse_menu_settings(std::string_view text) {
  // Any run of U+FEFF (EF BB BF in UTF-8) at the start is dropped.
  while (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  const bool list_form = first != std::string_view::npos && text[first] == '[';
  MenuSettings m;
  int elements = 0;
  StrictJsonOptions options;
  options.max_depth = kMaxDepth;
  options.refuse_repeat = [](int depth, std::string_view, std::string_view name) {
    return depth == 1 && (name == "texCap" || name == "texDDS");
  };
  options.check_value = [&](int depth, std::string_view parent, const ojson& v, std::size_t begin,
                            std::size_t end) -> std::optional<Fault> {
    const std::string_view source = text.substr(begin, end - begin);
    if (depth == 0) {
      if (v.is_object() || v.is_array()) return std::nullopt;
      return Fault{begin,
                   "invalid type: " + describe(v, source) + ", expected struct MenuSettings"};
    }
    if (depth != 1) return std::nullopt;
    if (list_form) {
      // The list form: texCap, then texDDS.
      if (elements == 2)
        return Fault{begin, "invalid length 3, expected struct MenuSettings with 2 elements"};
      return read_field(v, source, end, elements++ == 0 ? m.tex_cap : m.tex_dds);
    }
    if (parent == "texCap") return read_field(v, source, end, m.tex_cap);
    if (parent == "texDDS") return read_field(v, source, end, m.tex_dds);
    return std::nullopt;  // other members are not ours
  };
  VK_TRY(parse_strict_json(text, options));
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
  auto read = platform::read_file(path, kMaxMenuSettingsBytes);
  if (!read) return read_error(read.error().os_error ? read.error().os_error : EIO);
  const std::string bytes = std::move(read).value();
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
