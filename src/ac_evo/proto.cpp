/*
 * Reads and writes the protobuf wire format by hand and, on top of it, the entries of the GUID
 * map. FieldReader steps through one message level field by field. The functions that loop over it
 * ask failed() at the end, because next() gives nothing both at the end of the bytes and on
 * malformed input. The append functions write the same format, which encode_guid_map_entry uses to
 * build an entry that parse_guid_map can read.
 */
#include "ac_evo/proto.h"

namespace vk::proto {

namespace {

// Reads a varint at `pos`; at most 10 bytes, of the 10th only its lowest bit
// fits. Nothing when the bytes run out or a 10th byte has its high bit set.
std::optional<std::uint64_t> read_varint(std::string_view b, size_t& pos) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= b.size()) return std::nullopt;
    const auto byte = static_cast<unsigned char>(b[pos++]);
    // Seven bits per byte, lowest group first: AC 02 gives 44 + (2 << 7) = 300. The 10th byte is
    // shifted by 63, so its higher bits fall away.
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

std::uint64_t read_le(std::string_view b, size_t pos, int n) {
  std::uint64_t v = 0;
  // Little-endian: going from the last byte down puts b[pos] in the lowest 8 bits.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[pos + i]);
  return v;
}

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<ProtoField> FieldReader::next() {
  if (failed_ || pos_ >= bytes_.size()) return std::nullopt;
  const std::string_view b = bytes_;
  // Worked on as a copy and stored back only after a whole field was read, so a failed field does
  // not move the reader.
  std::size_t pos = pos_;
  const auto fail = [this]() -> std::optional<ProtoField> {
    failed_ = true;
    return std::nullopt;
  };
  auto key = read_varint(b, pos);
  // A 32-bit field number and 3 bits of wire type fill 35 bits, so a larger key cannot be valid.
  if (!key || *key >= (std::uint64_t{1} << 35)) return fail();
  const auto number = static_cast<std::uint32_t>(*key >> 3);
  if (number == 0) return fail();
  ProtoField field{number, Varint{}};
  const std::size_t remaining_after_key = b.size() - pos;
  switch (*key & 7) {
    case 0: {
      auto v = read_varint(b, pos);
      if (!v) return fail();
      field.value = Varint{*v};
      break;
    }
    case 1:
      if (remaining_after_key < 8) return fail();
      field.value = Fixed64{read_le(b, pos, 8)};
      pos += 8;
      break;
    case 2: {
      auto len = read_varint(b, pos);
      // Compared against what remains, never added to pos first: no overflow.
      if (!len || *len > b.size() - pos) return fail();
      field.value = Bytes{b.substr(pos, static_cast<std::size_t>(*len))};
      pos += static_cast<std::size_t>(*len);
      break;
    }
    case 5:
      if (remaining_after_key < 4) return fail();
      field.value = Fixed32{static_cast<std::uint32_t>(read_le(b, pos, 4))};
      pos += 4;
      break;
    default:  // 3, 4: groups; 6, 7: not wire types
      return fail();
  }
  pos_ = pos;
  return field;
}

// Checks this level only; the content of length-delimited fields is not parsed.
bool is_well_formed(std::string_view bytes) {
  FieldReader reader(bytes);
  while (reader.next()) {
  }
  return !reader.failed();
}

std::optional<ProtoMessage> parse_proto(std::string_view b) {
  ProtoMessage out;
  FieldReader reader(b);
  while (auto field = reader.next()) out.push_back(*field);
  if (reader.failed()) return std::nullopt;
  return out;
}

std::optional<std::string_view> nested_message(const std::optional<ProtoField>& field) {
  auto bytes = lookup<Bytes>(field);
  if (!bytes.found() || !is_well_formed(bytes.kind.value)) return std::nullopt;
  return bytes.kind.value;
}

std::optional<ProtoMessage> find_message(const ProtoMessage& message, std::uint32_t number) {
  auto f = find_field<Bytes>(message, number);
  if (!f.found()) return std::nullopt;
  return parse_proto(f.kind.value);
}

std::string format_guid(std::uint64_t high, std::uint64_t low) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(32, '0');
  // The lowest digit of each half goes to the end of its 16 places, and leading zeros stay. A high
  // half of 0x0123456789abcdef gives 01234567-89ab-cdef as the first three groups.
  for (int i = 0; i < 16; ++i) {
    hex[15 - i] = kDigits[(high >> (4 * i)) & 0xF];
    hex[31 - i] = kDigits[(low >> (4 * i)) & 0xF];
  }
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

void append_varint(std::string& out, std::uint64_t value) {
  // The high bit marks that more bytes follow: 300 is written as AC 02, and 0 as one zero byte.
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void append_proto_field(std::string& out, std::uint32_t number, std::string_view data) {
  // Wire type 2 is length-delimited, so field 1 has the key byte 0A.
  append_varint(out, (static_cast<std::uint64_t>(number) << 3) | 2);
  append_varint(out, data.size());
  out.append(data);
}

std::uint64_t saved_car_hash(std::string_view name) {
  // The suffix is left out of the hash, so "a" and "a" followed by the suffix hash alike.
  if (name.size() >= kSavedCarSuffix.size() &&
      name.substr(name.size() - kSavedCarSuffix.size()) == kSavedCarSuffix)
    name.remove_suffix(kSavedCarSuffix.size());
  std::uint64_t h = kFnvOffset;
  for (unsigned char c : name) {
    // FNV-1a: xor before multiply, with the product wrapping at 64 bits.
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

std::optional<std::vector<GuidMapEntry>> parse_guid_map(std::string_view bytes) {
  std::vector<GuidMapEntry> entries;
  FieldReader top(bytes);
  while (auto field = top.next()) {
    // Other top-level fields are skipped, but one bad entry rejects the whole map, so callers
    // never work from a partly understood one.
    if (field->number != 1) continue;
    const Bytes* body = std::get_if<Bytes>(&field->value);
    if (!body) return std::nullopt;
    auto entry = first_fields<2>(body->value, {1, 2});
    if (!entry) return std::nullopt;
    auto id_field = lookup<Bytes>((*entry)[1]);
    if (!id_field.found()) return std::nullopt;
    auto id = first_fields<2>(id_field.kind.value, {1, 2});
    if (!id) return std::nullopt;
    auto hash = lookup<Varint>((*entry)[0]);
    auto high = lookup<Varint>((*id)[0]);
    auto low = lookup<Varint>((*id)[1]);
    if (hash.state == Lookup::WrongKind || high.state == Lookup::WrongKind ||
        low.state == Lookup::WrongKind)
      return std::nullopt;
    entries.push_back({hash.kind.value, format_guid(high.kind.value, low.kind.value)});
  }
  if (top.failed()) return std::nullopt;
  return entries;
}

std::optional<std::string> encode_guid_map_entry(std::uint64_t hash, std::string_view game_id) {
  std::string hex;
  for (char c : game_id) {
    if (c == '-') continue;
    if (hex_value(c) < 0) return std::nullopt;
    hex.push_back(c);
  }
  // Dashes may stand anywhere, as only the 32 digits count; the first 16 become the high half.
  if (hex.size() != 32) return std::nullopt;
  std::uint64_t high = 0, low = 0;
  for (int i = 0; i < 16; ++i) {
    high = (high << 4) | static_cast<std::uint64_t>(hex_value(hex[i]));
    low = (low << 4) | static_cast<std::uint64_t>(hex_value(hex[16 + i]));
  }
  std::string id;
  // Keys written as plain bytes: hex 08 is field 1 and hex 10 is field 2, both varints.
  id.push_back(0x08);
  append_varint(id, high);
  id.push_back(0x10);
  append_varint(id, low);
  std::string body;
  body.push_back(0x08);
  append_varint(body, hash);
  append_proto_field(body, 2, id);
  return body;
}

}  // namespace vk::proto
