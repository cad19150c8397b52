/*
 * Builds and recognises file names that carry the tag of the process that made them, and clears
 * leftovers by them. part_stem and own_name put a name together from the front, and parse_own_name
 * takes it apart from the end, so the two sides must agree on the form. The sweep deletes a file
 * only after its name parses, its stem is accepted and its maker is proved gone.
 */
#include "platform/own_names.h"

#include <cstdint>
#include <cstdio>
#include <system_error>

#include "base/text.h"
#include "platform/fs.h"

namespace vk::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartSuffix = ".part";
constexpr std::size_t kRandomChars = 6;
constexpr std::string_view kRandomAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Plain ASCII ranges, so the answer does not depend on the locale.
bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "<something>.part": the stem of our part files.
bool is_part_stem(std::string_view stem) {
  // Strictly longer, so a bare ".part" with nothing before it is refused.
  return stem.size() > kPartSuffix.size() && stem.ends_with(kPartSuffix);
}

std::uint32_t fnv1a(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  // Read as unsigned char: a signed byte of 0x80 or more would be sign-extended and change the
  // digest. The product wraps modulo 2^32.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

fs::path part_stem(const fs::path& dest) {
  const fs::path part = part_path(dest);
  const std::string name = part.filename().string();
  if (name.size() <= kMaxOwnStem) return part;
  const std::string_view whole = std::string_view(name).substr(0, name.size() - kPartSuffix.size());
  char digest[9];
  // The digest covers the uncut name, so long names that share their beginning still get different
  // stems, unless their digests collide.
  std::snprintf(digest, sizeof digest, "%08x", static_cast<unsigned>(fnv1a(whole)));
  // "~" and eight digits, then ".part".
  const std::size_t room = kMaxOwnStem - kPartSuffix.size() - 9;
  return part.parent_path() /
         (std::string(text::utf8_prefix(whole, room)) + "~" + digest + std::string(kPartSuffix));
}

std::string own_name_prefix(std::string_view stem) {
  return std::string(stem) + "-" + tag_text(own_tag()) + "-";
}

Result<std::string> own_name(std::string_view stem) {
  unsigned char bytes[kRandomChars];
  VK_CHECK(random_bytes(bytes, sizeof bytes));
  std::string out = own_name_prefix(stem);
  // The remainder picks one of 62 characters: byte 200 gives index 14, "O".
  for (unsigned char b : bytes) out.push_back(kRandomAlphabet[b % kRandomAlphabet.size()]);
  return out;
}

// "a.part-123-456-Ab12Cd" gives stem "a.part" and tag text "123-456". The stem may itself hold
// dashes and digits, which is why reading starts at the end. The returned stem is a view into
// `name`, so the caller's string must outlive it.
std::optional<OwnName> parse_own_name(std::string_view name) {
  // From the end: six letters or digits, "-", the start time, "-", the id or
  // the namespace ("." and the id before it), "-".
  if (name.size() < kRandomChars + 1) return std::nullopt;
  const std::size_t tail = name.size() - kRandomChars;
  for (std::size_t i = tail; i < name.size(); ++i)
    if (!is_alnum(name[i])) return std::nullopt;
  if (name[tail - 1] != '-') return std::nullopt;
  const std::size_t tag_end = tail - 1;  // the "-" before the random tail
  auto digits_before = [&](std::size_t to) {
    std::size_t from = to;
    while (from > 0 && is_digit(name[from - 1])) --from;
    return from;
  };
  const std::size_t start_from = digits_before(tag_end);
  if (start_from == tag_end || start_from == 0 || name[start_from - 1] != '-') return std::nullopt;
  std::size_t tag_from = digits_before(start_from - 1);
  if (tag_from == start_from - 1 || tag_from == 0) return std::nullopt;
  if (name[tag_from - 1] == '.') {
    const std::size_t ns_dot = tag_from - 1;
    tag_from = digits_before(ns_dot);
    if (tag_from == ns_dot || tag_from == 0) return std::nullopt;
  }
  // Below 2 there is no room for a stem byte and its dash.
  if (tag_from < 2 || name[tag_from - 1] != '-') return std::nullopt;
  const std::string_view tag_text = name.substr(tag_from, tag_end - tag_from);
  std::size_t used = 0;
  const auto tag = parse_tag(tag_text, &used);
  if (!tag || used != tag_text.size()) return std::nullopt;
  return OwnName{name.substr(0, tag_from - 1), *tag};
}

bool is_own_part_name(std::string_view name) {
  const auto own = parse_own_name(name);
  return own && is_part_stem(own->stem);
}

std::vector<fs::path> remove_leftover_parts(
    const fs::path& folder, const std::function<bool(std::string_view stem)>& stem_ours) {
  std::vector<fs::path> removed;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // Matches are gathered first and deleted after the walk, since deleting during it leaves open
  // which entries the iterator still shows.
  std::vector<fs::path> gone;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto own = parse_own_name(name);
    if (!own || !stem_ours(own->stem)) continue;
    if (entry_kind_or_none(it->path(), false) != EntryKind::File) continue;
    if (!tag_gone(own->tag)) continue;
    gone.push_back(it->path());
  }
  for (const fs::path& p : gone) {
    auto done = remove_file(p);
    if (done && *done) removed.push_back(p);
  }
  return removed;
}

std::vector<fs::path> remove_leftover_parts(const fs::path& folder) {
  return remove_leftover_parts(folder, is_part_stem);
}

}  // namespace vk::platform
