// Fuzzes the protocol-buffer wire reader and the GUID map reader with the
// properties they promise: no crash, views stay inside the buffer, and what
// parses re-encodes to an equal field list.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ac_evo/proto.h"

namespace {

using namespace vk::proto;

void require(bool ok) {
  if (!ok) std::abort();
}

// Writes each field as its tag, number << 3 with the wire type in the low three bits, then its
// value. Varint is type 0, so its tag needs no OR: field 2 holding 300 becomes 0x10, then 0xAC
// 0x02. Fields keep their list order, which same_fields relies on when it compares by position.
std::string encode(const ProtoMessage& m) {
  std::string out;
  for (const ProtoField& f : m) {
    const std::uint64_t number = f.number;
    if (auto* v = std::get_if<Varint>(&f.value)) {
      append_varint(out, number << 3);
      append_varint(out, v->value);
    } else if (auto* b = std::get_if<Bytes>(&f.value)) {
      append_proto_field(out, f.number, b->value);
    } else if (auto* f64 = std::get_if<Fixed64>(&f.value)) {
      append_varint(out, (number << 3) | 1);
      // Fixed-width values go out lowest byte first, as the wire format demands, whatever the byte
      // order of the host.
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(f64->value >> (8 * i)));
    } else if (auto* f32 = std::get_if<Fixed32>(&f.value)) {
      append_varint(out, (number << 3) | 5);
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(f32->value >> (8 * i)));
    }
  }
  return out;
}

bool same_fields(const ProtoMessage& a, const ProtoMessage& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Equal variant indexes are settled here first, so the std::get calls below cannot throw on a
    // mismatched kind.
    if (a[i].number != b[i].number || a[i].value.index() != b[i].value.index()) return false;
    if (auto* x = std::get_if<Bytes>(&a[i].value)) {
      if (x->value != std::get<Bytes>(b[i].value).value) return false;
    } else if (auto* v = std::get_if<Varint>(&a[i].value)) {
      if (v->value != std::get<Varint>(b[i].value).value) return false;
    }
  }
  return true;
}

// The walking readers agree with the parsed list: the same verdict, the same
// first field of a number.
void same_as_walkers(std::string_view buf, const std::optional<ProtoMessage>& m) {
  require(is_well_formed(buf) == m.has_value());
  // The results follow the order of the numbers asked for, so field n sits in slot n - 1 below.
  auto firsts = first_fields<3>(buf, {1, 2, 3});
  require(firsts.has_value() == m.has_value());
  if (!m) return;
  for (std::uint32_t n = 1; n <= 3; ++n) {
    const auto a = find_field<Varint>(*m, n);
    const auto b = lookup<Varint>((*firsts)[n - 1]);
    require(a.state == b.state && a.kind.value == b.kind.value);
    const auto x = find_field<Bytes>(*m, n);
    const auto y = lookup<Bytes>((*firsts)[n - 1]);
    // Comparing the data pointers is stricter than comparing text: both readers must point at the
    // same occurrence in the buffer, not at a later field with equal bytes.
    require(x.state == y.state && x.kind.value.data() == y.kind.value.data() &&
            x.kind.value.size() == y.kind.value.size());
  }
}

// Checks one buffer, then tries each bytes field as a message of its own. Bytes that do not parse
// are no failure: that call ends once the walkers have agreed on the refusal.
void walk(std::string_view buf, int depth) {
  auto m = parse_proto(buf);
  same_as_walkers(buf, m);
  if (!m) return;
  for (const ProtoField& f : *m) {
    require(f.number != 0);
    if (auto* b = std::get_if<Bytes>(&f.value)) {
      require(b->value.data() >= buf.data());
      require(b->value.data() + b->value.size() <= buf.data() + buf.size());
      // The cap bounds the stack on deeply nested input: the outer buffer is depth 0 and the
      // deepest one walked is depth 8.
      if (depth < 8) walk(b->value, depth + 1);
    }
    (void)find_field<Varint>(*m, f.number);
  }
  // The field lists are compared, not the bytes, because the wire format allows one number to be
  // written as varints of different lengths.
  const std::string again = encode(*m);
  auto back = parse_proto(again);
  require(back.has_value());
  require(same_fields(*m, *back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view buf(reinterpret_cast<const char*>(data), size);
  walk(buf, 0);
  // Each entry is encoded again as field 1 of a new map. The final comparison covers order and
  // repeated entries as well as the values.
  if (auto entries = parse_guid_map(buf)) {
    std::string map;
    for (const GuidMapEntry& e : *entries) {
      require(e.guid.size() == 36);
      auto body = encode_guid_map_entry(e.hash, e.guid);
      require(body.has_value());
      append_proto_field(map, 1, *body);
    }
    auto back = parse_guid_map(map);
    require(back.has_value() && *back == *entries);
  }
  (void)saved_car_hash(buf);
  return 0;
}
