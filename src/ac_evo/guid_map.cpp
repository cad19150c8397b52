/*
 * Reads and rewrites the game's map from saved car hashes to game ids, and finds the id that
 * belongs to a saved car. One route hashes the car's name and scans the map's entries; the others
 * take an id from the name itself or from inside the saved car. Lookups answer failure with an
 * empty result, while reading raw bytes, locking and writing report errors. No function here takes
 * the mutex or the file lock for its own work, so code that reads, changes and writes the map must
 * hold them across the whole sequence.
 */
#include "ac_evo/guid_map.h"

#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/read_file.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// SipHash-1-3 of 16 bytes under the key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const unsigned char* data, size_t n) {
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1,
                v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    // Going from the highest byte down leaves data[i] in the lowest place, so the word is
    // little-endian on every host.
    for (int b = 7; b >= 0; --b) m = (m << 8) | data[i + b];
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The final word carries the length in its top byte and up to seven leftover bytes below it. For
  // the 16 bytes used here nothing is left over, so it is 16 << 56.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
  for (size_t b = 0; i + b < n; ++b) last |= static_cast<std::uint64_t>(data[i + b]) << (8 * b);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xFF;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// Holds the hash key of one thread. random_u64 changes k0 on each call, which needs no lock
// because no other thread uses the same object.
struct ThreadKeys {
  std::uint64_t k0 = 0, k1 = 0;
  ThreadKeys() {
    unsigned char buf[16] = {};
    const bool random = platform::random_bytes(buf, sizeof buf).ok();
    for (int b = 7; b >= 0; --b) k0 = (k0 << 8) | buf[b];
    for (int b = 15; b >= 8; --b) k1 = (k1 << 8) | buf[b];
    if (!random) {  // no random source: the time and the thread still differ
      k0 ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      k1 ^= reinterpret_cast<std::uintptr_t>(this);
    }
  }
};

}  // namespace

// Takes the text between the last underscore and the suffix, so underscores earlier in the name do
// no harm: "a_b_" plus an id plus the suffix gives the id. The result is a view into name, in its
// original letter case, and must not outlive the text behind it.
std::optional<std::string_view> saved_car_guid(std::string_view name) {
  const std::string_view suffix = proto::kSavedCarSuffix;
  if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix)
    return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - suffix.size());
  const size_t us = stem.rfind('_');
  if (us == std::string_view::npos) return std::nullopt;
  const std::string_view guid = stem.substr(us + 1);
  if (guid.size() != 36) return std::nullopt;
  for (char c : guid)
    if (!is_hex(c) && c != '-') return std::nullopt;
  return guid;
}

Result<std::string> read_guid_map_bytes(const fs::path& map_path) {
  return platform::read_outside_file(map_path, kMaxGuidMapFileBytes, platform::Links::Follow);
}

// Follows field 2, then field 10 inside it, then field 100 inside that, where the id is stored as
// text. A missing level, a malformed message or text of the wrong form gives no id.
std::optional<std::string> read_visual_id(const fs::path& saved_car) {
  auto bytes =
      platform::read_outside_file(saved_car, kMaxVisualIdSourceBytes, platform::Links::Follow);
  if (!bytes) return std::nullopt;
  // One walk per message level, storing no field: a saved car of millions of
  // tiny fields costs no more than its bytes.
  auto top = proto::first_fields<1>(*bytes, {2});
  if (!top) return std::nullopt;
  auto car_bytes = proto::nested_message((*top)[0]);
  if (!car_bytes) return std::nullopt;
  auto car = proto::first_fields<1>(*car_bytes, {10});
  if (!car) return std::nullopt;
  auto visual_bytes = proto::nested_message((*car)[0]);
  if (!visual_bytes) return std::nullopt;
  auto visual = proto::first_fields<1>(*visual_bytes, {100});
  if (!visual) return std::nullopt;
  auto id = proto::lookup<proto::Bytes>((*visual)[0]);
  if (!id.found()) return std::nullopt;
  const std::string_view text = id.kind.value;
  if (text.size() != 36 || !is_valid_utf8(text)) return std::nullopt;
  for (char c : text)
    if (!is_hex(c) && c != '-') return std::nullopt;
  // The lower-cased copy is also what makes returning possible: text is a view into bytes, which
  // is destroyed here.
  return text::ascii_lower(text);
}

// An empty list can mean a missing, unreadable, malformed or truly empty map. Code that must tell
// these apart has to start from read_guid_map_bytes, which keeps the error.
std::vector<GuidMapEntry> read_guid_map(const fs::path& map_path) {
  auto bytes = read_guid_map_bytes(map_path);
  if (!bytes) return {};
  auto entries = proto::parse_guid_map(*bytes);
  if (!entries) return {};
  return std::move(*entries);
}

// If a hash occurs more than once, the first entry in the list wins.
std::optional<std::string> game_id_for_hash(const std::vector<GuidMapEntry>& entries,
                                            std::uint64_t hash) {
  for (const GuidMapEntry& e : entries)
    if (e.hash == hash) return e.guid;
  return std::nullopt;
}

std::optional<std::string> saved_car_game_id(const fs::path& map_path, std::string_view name) {
  return game_id_for_hash(read_guid_map(map_path), proto::saved_car_hash(name));
}

AppError unknown_guid_map_format() {
  return AppError::io("Unknown format of guid_map.carhashguid");
}

// Serves threads of this process; lock_guid_map adds a lock tied to the map's path. The
// function-local static is created on first use, safely even when threads race to it.
std::mutex& guid_map_mutex() {
  static std::mutex m;
  return m;
}

// Without a parent folder there is no place for the map, so this succeeds with a default FileLock
// and does not fail. Success therefore does not prove that the folder exists.
Result<platform::FileLock> lock_guid_map(const fs::path& map_path) {
  if (platform::entry_kind_or_none(map_path.parent_path(), true) != platform::EntryKind::Folder)
    return platform::FileLock();
  return platform::FileLock::acquire_for(map_path);
}

// Only the last extension is replaced, and the new one repeats it: guid_map.carhashguid becomes
// guid_map.carhashguid.bak in the same folder.
fs::path guid_map_backup_path(const fs::path& map_path) {
  fs::path p = map_path;
  return p.replace_extension(".carhashguid.bak");
}

fs::path guid_map_temp_path(const fs::path& map_path) {
  fs::path p = map_path;
  return p.replace_extension(".carhashguid.tmp");
}

// The backup is made only when nothing stands at its path, so later writes leave the first copy
// alone. It comes before the new bytes are written: if the current map cannot be read or copied,
// the function returns with the map untouched.
Status write_guid_map(const fs::path& map_path, std::string_view bytes) {
  const fs::path backup = guid_map_backup_path(map_path);
  std::error_code ec;
  // symlink_status looks at the entry itself, so even a link with a missing target counts as an
  // existing backup.
  if (!fs::exists(fs::symlink_status(backup, ec))) {
    // Copied through a part file, so a cut copy never stands as the backup.
    auto current = VK_TRY(read_guid_map_bytes(map_path));
    VK_CHECK(platform::write_file_atomic(backup, current));
  }
  return platform::write_file_atomic_via(map_path, guid_map_temp_path(map_path), bytes);
}

// Hashes the clock under the thread's key; the eight upper bytes of the input stay zero. The last
// line clears the top four bits and sets bit 62, so the first of the 16 hex digits is 4 in every
// result: 0xF123... becomes 0x4123...
std::uint64_t random_u64() {
  thread_local ThreadKeys keys;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  const std::uint64_t t = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  unsigned char data[16] = {};
  for (int b = 0; b < 8; ++b) data[b] = static_cast<unsigned char>(t >> (8 * b));
  const std::uint64_t h = siphash13(keys.k0, keys.k1, data, sizeof data);
  // Changes the key for the next call, so two calls within one clock tick do not hash the same
  // input under the same key.
  keys.k0 += 1;
  return (h & 0x0FFFFFFFFFFFFFFFULL) | 0x4000000000000000ULL;
}

// Draws again until the id matches no entry. It is unique only against the list passed in, so
// entries must reflect the current map, including ids added but not yet written.
std::string new_game_id(const std::vector<GuidMapEntry>& entries) {
  for (;;) {
    const std::uint64_t high = random_u64();
    const std::uint64_t low = random_u64();
    std::string id = proto::format_guid(high, low);
    bool taken = false;
    for (const GuidMapEntry& e : entries) taken = taken || e.guid == id;
    if (!taken) return id;
  }
}

}  // namespace vk
