// Our own reader and writer of the protocol-buffer wire format. The game keeps
// its saved cars, its GUID map and its texture headers in that format, and we
// have no schema for them: a message becomes a flat list of fields, a field is
// looked up by its number, and a length-delimited field is parsed again when a
// caller wants the message inside it. Readers of files from outside walk the
// fields one at a time (FieldReader, first_fields) instead of storing them, so
// a file of millions of tiny fields costs one pass and no memory per field.
//
// Pure functions over bytes (no I/O, no other module), so the fuzz target can
// build them on their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vk::proto {

struct Varint {
  std::uint64_t value = 0;
};
struct Fixed64 {
  std::uint64_t value = 0;
};
struct Fixed32 {
  std::uint32_t value = 0;
};
// A view into the parsed buffer: the buffer must outlive it.
struct Bytes {
  std::string_view value;
};

struct ProtoField {
  std::uint32_t number = 0;  // 1 .. 4294967295
  std::variant<Varint, Fixed64, Bytes, Fixed32> value;
};

using ProtoMessage = std::vector<ProtoField>;

// The fields of one message in wire order, or nothing when the bytes are not a
// well-formed message (wire types 0, 1, 2 and 5 only; a group, a bad key, a
// varint of more than 10 bytes or a length past the end rejects the whole
// buffer, never a prefix).
std::optional<ProtoMessage> parse_proto(std::string_view bytes);

// The fields of one message in wire order, one at a time, nothing stored: the
// rules of parse_proto. next() gives nothing at the end and at the first
// malformed field; failed() tells the two apart. A caller that needs the
// whole-buffer rule reads to the end and checks failed().
class FieldReader {
 public:
  explicit FieldReader(std::string_view bytes) : bytes_(bytes) {}
  std::optional<ProtoField> next();
  bool failed() const { return failed_; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// Whether parse_proto would accept the bytes, without storing any field.
bool is_well_formed(std::string_view bytes);

// The lookup rule every reader shares: only the first field with the number
// counts, a later one is never consulted.
enum class Lookup { Absent, Found, WrongKind };

template <class Kind>
struct Found {
  Lookup state = Lookup::Absent;
  Kind kind{};
  bool found() const { return state == Lookup::Found; }
};

template <class Kind>
Found<Kind> find_field(const ProtoMessage& message, std::uint32_t number) {
  for (const ProtoField& f : message) {
    if (f.number != number) continue;
    if (const Kind* k = std::get_if<Kind>(&f.value)) return {Lookup::Found, *k};
    return {Lookup::WrongKind, {}};
  }
  return {};
}

// The first field `number` as Bytes, parsed as a message; nothing when it is
// absent, of another kind or not a well-formed message.
std::optional<ProtoMessage> find_message(const ProtoMessage& message, std::uint32_t number);

// One pass over a message keeping only the first field of each of `numbers`
// (result[i] for numbers[i], nothing when absent). Nothing at all when the
// message is not well-formed: the same answers as parse_proto and the lookup
// rule, in memory that does not grow with the number of fields.
template <std::size_t N>
std::optional<std::array<std::optional<ProtoField>, N>> first_fields(
    std::string_view bytes, const std::array<std::uint32_t, N>& numbers) {
  std::array<std::optional<ProtoField>, N> found{};
  FieldReader reader(bytes);
  while (auto field = reader.next())
    for (std::size_t i = 0; i < N; ++i)
      if (field->number == numbers[i] && !found[i]) found[i] = *field;
  if (reader.failed()) return std::nullopt;
  return found;
}

// The lookup rule over one field kept by first_fields.
template <class Kind>
Found<Kind> lookup(const std::optional<ProtoField>& field) {
  if (!field) return {};
  if (const Kind* k = std::get_if<Kind>(&field->value)) return {Lookup::Found, *k};
  return {Lookup::WrongKind, {}};
}

// The bytes of a field kept by first_fields when it is Bytes holding a
// well-formed message (what find_message would parse); otherwise nothing.
std::optional<std::string_view> nested_message(const std::optional<ProtoField>& field);

// 32 lower-case hex digits of high then low, grouped 8-4-4-4-12 with "-".
std::string format_guid(std::uint64_t high, std::uint64_t low);

// The minimal base-128 varint.
void append_varint(std::string& out, std::uint64_t value);
// One length-delimited field: key (number * 8 + 2), length, data.
void append_proto_field(std::string& out, std::uint32_t number, std::string_view data);

// FNV-1a 64 over the name without a trailing ".carfinalstatewithconsumable"
// (exact bytes); any other name is hashed whole. The key of the GUID map.
std::uint64_t saved_car_hash(std::string_view file_name);

// One entry of the GUID map as read: the name hash and the game id text.
struct GuidMapEntry {
  std::uint64_t hash = 0;
  std::string guid;
  bool operator==(const GuidMapEntry&) const = default;
};

// The entries of guid_map.carhashguid in file order, or nothing when the map
// is malformed.
std::optional<std::vector<GuidMapEntry>> parse_guid_map(std::string_view bytes);

// The body of one map entry: field 1 = hash, field 2 = {1: high, 2: low}.
// `game_id` is a GUID text; its dashes are dropped and the 32 hex digits read
// (either letter case). Nothing when it is not 32 hex digits.
std::optional<std::string> encode_guid_map_entry(std::uint64_t hash, std::string_view game_id);

inline constexpr std::string_view kSavedCarSuffix = ".carfinalstatewithconsumable";

}  // namespace vk::proto
