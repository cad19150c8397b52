/*
 * Reads, changes and writes the JSON file that ties a livery folder to a car GUID. The path starts
 * at parse_guid: linker_for_guid builds on it, and both set_external_livery_guid and
 * read_external_livery_link build on that, so a linker is written and checked by the same
 * arithmetic. Reading a link for display turns a failure into an empty result, while changing or
 * writing a document reports an error. A change is made in memory only; write_json_pretty puts it
 * on disk as a separate step.
 */
#include "ac_evo_link/external_livery.h"

#include <charconv>

#include "base/text.h"
#include "i18n/message.h"
#include "platform/fs.h"
#include "platform/read_file.h"
#include "settings/folders.h"

namespace vk {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Takes at most 16 hex digits, which just fill 64 bits. The digits must have been checked before,
// as linker_for_guid does through parse_guid, because a failed conversion gives 0.
std::uint64_t hex_u64(std::string_view digits) {
  std::uint64_t v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
  return v;
}

// Trimmed of Unicode white space and lower-cased by the full Unicode mapping,
// without validation.
std::string normalise_guid_text(std::string_view text) {
  return text::unicode_lower(text::trim_unicode_space(text));
}

}  // namespace

std::optional<std::string> parse_guid(std::string_view input) {
  std::string guid = normalise_guid_text(input);
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  size_t pos = 0;
  for (size_t g = 0; g < 5; ++g) {
    for (size_t i = 0; i < kGroups[g]; ++i, ++pos)
      if (pos >= guid.size() || !is_hex(guid[pos])) return std::nullopt;
    if (g < 4) {
      if (pos >= guid.size() || guid[pos] != '-') return std::nullopt;
      ++pos;
    }
  }
  if (pos != guid.size()) return std::nullopt;
  return guid;
}

std::optional<LiveryLinker> linker_for_guid(std::string_view text) {
  auto guid = parse_guid(text);
  if (!guid) return std::nullopt;
  std::string hex;
  for (char c : *guid)
    if (c != '-') hex.push_back(c);
  // Without its dashes the GUID has 32 digits, 16 for each half. For
  // 00000000-0000-0001-0000-0000000000ff the halves are 0000000000000001 and 00000000000000ff, so
  // a is "1" and b is "255", with no leading zeros.
  return LiveryLinker{std::to_string(hex_u64(std::string_view(hex).substr(0, 16))),
                      std::to_string(hex_u64(std::string_view(hex).substr(16)))};
}

Status set_external_livery_guid(ojson& doc, std::string_view guid,
                                std::optional<std::string_view> prefix) {
  auto linker = linker_for_guid(guid);
  if (!linker)
    return AppError::of(Message("backend.error.invalidGuid").text("guid", std::string(guid)));
  // Assigning by key throws on an array or a scalar and turns a null into an object, so the type
  // is checked before the first assignment.
  if (!doc.is_object())
    return AppError::of(
        Message("backend.error.noJsonObject").text("file", std::string(kExternalLiveryFile)));
  doc["car_guid"] = std::string(guid);
  ojson pair = ojson::object();
  pair["a"] = linker->a;
  pair["b"] = linker->b;
  doc["livery_linker"] = std::move(pair);
  if (prefix) prefix_texture_paths(doc, *prefix);
  return {};
}

// Call this once per document, since it does not notice a prefix that is already there: with
// "../Red/", "a.png" becomes "../Red/a.png", and a second call would give "../Red/../Red/a.png".
void prefix_texture_paths(ojson& value, std::string_view prefix) {
  static constexpr std::string_view kSuffix = "texture_path";
  if (value.is_array()) {
    for (ojson& element : value) prefix_texture_paths(element, prefix);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& name = it.key();
      ojson& member = it.value();
      const bool named = name.size() >= kSuffix.size() &&
                         std::string_view(name).substr(name.size() - kSuffix.size()) == kSuffix;
      // A member with a matching name that holds an object or array is not changed itself but
      // walked into, and its inner members are judged by their own names.
      if (named && member.is_string() && !member.get_ref<const std::string&>().empty()) {
        member = std::string(prefix) + member.get<std::string>();
      } else {
        prefix_texture_paths(member, prefix);
      }
    }
  }
}

Status write_json_pretty(const fs::path& path, const ojson& value) {
  std::string text;
  // dump throws when a string is not valid UTF-8. The text is complete before the write starts, so
  // this failure leaves the file on disk untouched.
  try {
    text = value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return AppError::raw(e.what());
  }
  text.push_back('\n');
  return platform::write_file_atomic(path, text);
}

Result<std::string> read_external_livery_bytes(const fs::path& path) {
  return platform::read_outside_file(path, kMaxExternalLiveryBytes, platform::Links::Follow);
}

Result<ojson> read_json_file(const fs::path& path) {
  const std::string bytes = VK_TRY(read_external_livery_bytes(path));
  StrictJsonOptions options;
  options.bom = StrictJsonOptions::Bom::Skip;
  options.repeats = StrictJsonOptions::Repeats::LastWins;
  auto parsed = parse_strict_json(bytes, options);
  if (!parsed)
    return AppError::of(Message("backend.error.invalidFile")
                            .path("path", path)
                            .text("error", parsed.error().detail));
  return std::move(parsed).value();
}

std::optional<ExternalLiveryLink> read_external_livery_link(const fs::path& livery_folder) {
  auto doc = read_json_file(livery_folder / kExternalLiveryFile);
  if (!doc) return std::nullopt;
  ExternalLiveryLink link;
  // JSON that is no object, such as [], still counts as readable: the link comes back with an
  // empty car_guid and no linker_matches.
  if (doc->is_object()) {
    auto guid = doc->find("car_guid");
    if (guid != doc->end() && guid->is_string())
      link.car_guid = normalise_guid_text(guid->get_ref<const std::string&>());
    auto pair = doc->find("livery_linker");
    if (pair != doc->end()) {
      // A missing or non-text half becomes an empty text, which equals no decimal number. A
      // damaged linker is therefore a mismatch (false), not an absent one, and so is a linker
      // beside an invalid car_guid.
      auto member = [&](const char* key) {
        if (!pair->is_object()) return std::string();
        auto m = pair->find(key);
        return (m != pair->end() && m->is_string()) ? m->get<std::string>() : std::string();
      };
      const std::string a = member("a"), b = member("b");
      auto expected = linker_for_guid(link.car_guid);
      link.linker_matches = expected && expected->a == a && expected->b == b;
    }
  }
  return link;
}

std::optional<AcEvoCopyInfo> LiveryCopyIterator::next() {
  while (index_ < names_.size()) {
    const std::string& name = names_[index_++];
    if (!is_plain_name(name)) continue;
    const fs::path folder = folders_.livery_folder / name;
    AcEvoCopyInfo copy;
    copy.folder = name;
    if (auto link = read_external_livery_link(folder)) {
      copy.exists = true;
      copy.car_guid = link->car_guid;
    }
    // This searches the raw bytes, read a second time, and does not depend on the parse above: a
    // file with broken JSON can have exists false and shared_textures true.
    if (auto bytes = read_external_livery_bytes(folder / kExternalLiveryFile);
        bytes && vk::is_valid_utf8(*bytes))
      copy.shared_textures = bytes->find("\"../") != std::string::npos;
    return copy;
  }
  return std::nullopt;
}

std::optional<AcEvoLinkInfo> ac_evo_link_info(const fs::path& livery_folder,
                                              const std::vector<std::string>& recorded_copies,
                                              const AcEvoFolders& folders) {
  auto link = read_external_livery_link(livery_folder);
  if (!link) return std::nullopt;
  AcEvoLinkInfo info{link->car_guid, link->linker_matches, {}};
  LiveryCopyIterator copies(recorded_copies, folders);
  while (auto copy = copies.next()) info.copies.push_back(std::move(*copy));
  return info;
}

}  // namespace vk
