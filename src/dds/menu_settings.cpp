/*
 * Turns the bytes of a game text file into UTF-8, reads flat JSON records strictly into typed
 * targets, and applies both to ACC's menu settings. read_menu_settings loads the file,
 * decode_text_with_bom picks the encoding, and parse_menu_settings drops leading U+FEFF and
 * describes its members as StrictMember entries. read_strict_record then gives parse_strict_json
 * two callbacks that refuse repeated keys and store accepted values through the entries' pointers.
 * A Fault from the value callback carries the position and wording of the failure.
 */
#include "dds/menu_settings.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <variant>
#include <vector>

#include "base/strict_json.h"
#include "base/text.h"
#include "i18n/message.h"
#include "platform/read_file.h"

namespace vk {

namespace {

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
  // Numbers are left for last, where the source text and not the parsed value tells the kind:
  // `1e3` is reported as floating point, `12` as integer.
  if (v.is_null()) return "null";
  if (v.is_boolean()) return v.get<bool>() ? "boolean `true`" : "boolean `false`";
  if (v.is_string()) return "string \"" + v.get<std::string>() + "\"";
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  const bool integral = source.find_first_of(".eE") == std::string_view::npos;
  return (integral ? "integer `" : "floating point `") + std::string(source) + "`";
}

// An integer that fits i64; a fault names the end of the value.
std::optional<Fault> read_i64(const ojson& v, std::string_view source, std::size_t end,
                              std::int64_t& out) {
  // is_number_integer is also true for unsigned values, so those get their own upper bound:
  // 9223372036854775807 is taken, 9223372036854775808 is not.
  if (v.is_number_integer() &&
      (!v.is_number_unsigned() ||
       v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
    out = v.get<std::int64_t>();
    return std::nullopt;
  }
  // An integer too large even for 64 unsigned bits may arrive here as a double, so the source text
  // decides between a range fault and a type fault; `1.0` is a type fault.
  const bool integral = source.find_first_of(".eE") == std::string_view::npos;
  if (v.is_number() && integral) return Fault{end, "number out of range for i64"};
  return Fault{end, "invalid type: " + describe(v, source) + ", expected i64"};
}

// One member's value by its rule.
std::optional<Fault> read_member(const StrictMember& member, const ojson& v,
                                 std::string_view source, std::size_t end) {
  if (auto* integer = std::get_if<std::int64_t*>(&member.target))
    return read_i64(v, source, end, **integer);
  if (auto* optional = std::get_if<std::optional<std::int64_t>*>(&member.target)) {
    if (v.is_null()) {
      (*optional)->reset();
      return std::nullopt;
    }
    // Goes through a local so that a refused value leaves the optional as it was.
    std::int64_t n = 0;
    if (auto fault = read_i64(v, source, end, n)) return fault;
    **optional = n;
    return std::nullopt;
  }
  std::string* text = std::get<std::string*>(member.target);
  if (v.is_string()) {
    *text = v.get<std::string>();
    return std::nullopt;
  }
  return Fault{end, "invalid type: " + describe(v, source) + ", expected a string"};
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
  // A high surrogate followed by a low one is joined and the second unit skipped: D83D DE00 gives
  // 10000 + (3D << 10) + 200 = 1F600 in hex. A lone surrogate uses up one unit, so the unit after
  // it is still decoded by itself.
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
  // Without a mark, a zero in one of the first two bytes hints at UTF-16 whose first character is
  // below U+0100: `{` is 7B 00 in little-endian and 00 7B in big-endian. Two zeros count as
  // little-endian, as that test comes first.
  if (byte(1) == 0) return decode_utf16_lossy(b, true);
  if (byte(0) == 0) return decode_utf16_lossy(b, false);
  return sanitize_utf8(b);
}

std::string_view drop_leading_feff(std::string_view text) {
  while (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

// Targets are written while the text is still being parsed, so a failure further on can leave
// earlier ones already changed. Callers that need all or nothing fill a local, as
// parse_menu_settings does.
Status read_strict_record(std::string_view text, std::span<const StrictMember> members,
                          std::string_view record_name) {
  // Field rules over the one strict reader: the members of the top-level
  // object (or the elements of the top-level array, in member order).
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // Decided from the first character after blanks, so a leading U+FEFF has to be gone by now.
  const bool list_form = first != std::string_view::npos && text[first] == '[';
  std::size_t elements = 0;
  auto member_named = [&](std::string_view name) -> const StrictMember* {
    for (const auto& m : members)
      if (m.name == name) return &m;
    return nullptr;
  };
  StrictJsonOptions options;
  options.max_depth = kMaxDepth;
  // Repeats are refused just for the record's own keys directly under the top-level object; this
  // rule lets other keys and nested objects repeat theirs.
  options.refuse_repeat = [&](int depth, std::string_view, std::string_view name) {
    return depth == 1 && member_named(name) != nullptr;
  };
  options.check_value = [&](int depth, std::string_view parent, const ojson& v, std::size_t begin,
                            std::size_t end) -> std::optional<Fault> {
    const std::string_view source = text.substr(begin, end - begin);
    if (depth == 0) {
      if (v.is_object() || v.is_array()) return std::nullopt;
      return Fault{begin, "invalid type: " + describe(v, source) + ", expected struct " +
                              std::string(record_name)};
    }
    if (depth != 1) return std::nullopt;
    if (list_form) {
      // Checked before indexing members: with two members, a third element fails with `invalid
      // length 3`.
      if (elements == members.size())
        return Fault{begin, "invalid length " + std::to_string(elements + 1) +
                                ", expected struct " + std::string(record_name) + " with " +
                                std::to_string(members.size()) + " elements"};
      return read_member(members[elements++], v, source, end);
    }
    if (const StrictMember* m = member_named(parent)) return read_member(*m, v, source, end);
    return std::nullopt;  // other members are not ours
  };
  VK_TRY(parse_strict_json(text, options));
  return ok_status();
}

Result<MenuSettings> parse_menu_settings(std::string_view text) {
  MenuSettings m;
  // The entries point into m, so m has to outlive the read; a key missing from the text leaves its
  // optional empty.
  const StrictMember members[] = {{"texCap", &m.tex_cap}, {"texDDS", &m.tex_dds}};
  VK_CHECK(read_strict_record(drop_leading_feff(text), members, "MenuSettings"));
  return m;
}

std::filesystem::path menu_settings_path(const std::filesystem::path& acc_documents_folder) {
  return acc_documents_folder / "Config" / "menuSettings.json";
}

Result<MenuSettings> read_menu_settings(const std::filesystem::path& acc_documents_folder) {
  const std::filesystem::path path = menu_settings_path(acc_documents_folder);
  // Read without blocking: this runs on the window's thread, and a FIFO or
  // device at the name must not make it wait.
  auto read = platform::read_regular_file(path, kMaxMenuSettingsBytes);
  if (!read)
    return AppError::of(
        Message("backend.error.readFile").path("path", path).text("error", read.error().detail));
  const std::string bytes = std::move(read).value();
  // The decoded string is a temporary that lasts until the end of this statement; the parsed
  // settings hold numbers and no views into it.
  auto parsed = parse_menu_settings(decode_text_with_bom(bytes));
  if (!parsed)
    return AppError::of(
        Message("backend.error.parseJson").path("path", path).text("error", parsed.error().detail));
  return parsed;
}

void menu_settings_to_json(nlohmann::ordered_json& reply, const std::optional<MenuSettings>& m) {
  // A null menu_settings means there are no settings at all, unlike an object whose members are
  // null.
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
