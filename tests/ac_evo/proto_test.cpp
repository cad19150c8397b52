/*
 * Checks the protocol-buffer reader and the GUID map code built on it. Buffers come from Pb or
 * from hand-written bytes and go through parse_proto, is_well_formed, first_fields and
 * FieldReader, which must agree on what is well formed. Later tests cover the first-field lookup
 * rule, guid formatting, the name hash, and map entries that are encoded, framed with
 * append_proto_field and parsed back. Parsed byte fields point into the input, so a buffer has to
 * outlive the fields read from it.
 */
#include "ac_evo/proto.h"

#include <gtest/gtest.h>

#include "pb_writer.h"

namespace vk::proto {
namespace {

using test::Pb;
using test::varint_bytes;
using namespace std::string_literals;

// The bytes are a std::string because many cases contain zero bytes, which only survive in
// literals with the s suffix.
struct WireCase {
  const char* name;
  std::string bytes;
  bool ok;
  size_t fields = 0;  // when ok
};

TEST(ParseProto, AcceptsWellFormedAndRejectsHostileBuffersWhole) {
  // Nine bytes carry 7 bits each, 63 in all, and the tenth adds bit 63: together 2^64 - 1.
  const std::string ten_byte_max = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s;
  // The tenth byte is 81, whose high bit asks for an eleventh, one more than a 64-bit varint may
  // have.
  const std::string eleven_bytes = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x81\x01"s;
  // A key is number * 8 + wire type, so 0a is field 1 with a length, 0b and 0c are groups, and 0e
  // and 0f are the undefined types 6 and 7. Field numbers run from 1 to 2^32 - 1. A length near
  // 2^64 would wrap around if it were added to the position before being compared with the end.
  // Some literals are split before "abc" because a, b and c are hex digits and would join the
  // escape.
  const std::vector<WireCase> cases = {
      {"empty buffer", "", true, 0},
      {"one varint", Pb().varint(1, 150).str(), true, 1},
      {"all four kinds", Pb().varint(1, 1).fixed64(2, 2).bytes(3, "abc").fixed32(4, 4).str(), true,
       4},
      {"length equal to what remains",
       "\x0a\x03"
       "abc"s,
       true, 1},
      {"empty length-delimited field", "\x0a\x00"s, true, 1},
      {"field number 4294967295", Pb().varint(4294967295ULL, 1).str(), true, 1},
      {"ten-byte varint value", "\x08"s + ten_byte_max, true, 1},
      {"single key byte without value", "\x08", false},
      {"field number 0", "\x00"s, false},
      {"field number 0 after a good field", Pb().varint(1, 1).str() + "\x00\x01"s, false},
      {"field number 2^32", varint_bytes(4294967296ULL << 3) + "\x00"s, false},
      {"start group after good fields", Pb().varint(1, 1).str() + "\x0b"s, false},
      {"end group", "\x0c"s, false},
      {"wire type 6", "\x0e\x00"s, false},
      {"wire type 7", "\x0f\x00"s, false},
      {"length one past the end",
       "\x0a\x04"
       "abc"s,
       false},
      {"length near 2^64", "\x0a"s + ten_byte_max + "abc", false},
      {"truncated length varint", "\x0a\x80"s, false},
      {"truncated value varint", "\x08\x80\x80"s, false},
      {"eleven-byte varint", "\x08"s + eleven_bytes, false},
      {"ten-byte varint with the high bit set on the last",
       "\x08"s + "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s, false},
      {"fixed64 cut short", "\x09\x01\x02\x03\x04\x05\x06\x07"s, false},
      {"fixed32 cut short", "\x0d\x01\x02\x03"s, false},
      {"truncated key varint", "\x80"s, false},
  };
  for (const WireCase& c : cases) {
    // One bad field refuses the whole buffer, even when good fields come before it.
    auto parsed = parse_proto(c.bytes);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.name;
    if (parsed && c.ok) {
      EXPECT_EQ(parsed->size(), c.fields) << c.name;
    }
    // The walking readers judge every buffer the same way.
    EXPECT_EQ(is_well_formed(c.bytes), c.ok) << c.name;
    // Field 1 is often found at once, but the reader must still go on to the end: in "start group
    // after good fields" the fault comes after it. A missing field 1 is no failure, as the empty
    // buffer shows.
    EXPECT_EQ(first_fields<1>(c.bytes, {1}).has_value(), c.ok) << c.name;
    // next() returns false both at the end and at a bad field, so failed() tells them apart and
    // means something only after the walk.
    FieldReader reader(c.bytes);
    size_t walked = 0;
    while (reader.next()) ++walked;
    EXPECT_EQ(reader.failed(), !c.ok) << c.name;
    // Not compared for bad buffers, where the walk may deliver good fields before it stops.
    if (c.ok) {
      EXPECT_EQ(walked, c.fields) << c.name;
    }
  }
}

TEST(ParseProto, DecodesValuesAndBorrowsBytes) {
  // Kept in a variable because the Bytes value read below points into it. The fixed values have a
  // different byte in every place, so a wrong byte order would show.
  const std::string buf = Pb().varint(1, 300)
                              .fixed64(2, 0x0102030405060708ULL)
                              .bytes(3, "xyz")
                              .fixed32(4, 0xA0B0C0D0)
                              .str();
  auto m = parse_proto(buf);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 4u);
  // 300 takes two varint bytes, ac 02: 44 + 2 * 128.
  EXPECT_EQ(std::get<Varint>((*m)[0].value).value, 300u);
  EXPECT_EQ(std::get<Fixed64>((*m)[1].value).value, 0x0102030405060708ULL);
  const auto bytes = std::get<Bytes>((*m)[2].value).value;
  EXPECT_EQ(bytes, "xyz");
  // The view must lie inside buf, which proves that the text was not copied.
  EXPECT_GE(bytes.data(), buf.data());
  EXPECT_LT(bytes.data(), buf.data() + buf.size());
  EXPECT_EQ(std::get<Fixed32>((*m)[3].value).value, 0xA0B0C0D0u);

  // The buffer is a temporary, which is fine here because only a number is read from the result.
  auto top = parse_proto("\x08"s + "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s);
  ASSERT_TRUE(top);
  EXPECT_EQ(std::get<Varint>((*top)[0].value).value, 0xFFFFFFFFFFFFFFFFULL);
  // Of a 10th byte only the lowest bit counts.
  top = parse_proto("\x08"s + "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x7f"s);
  ASSERT_TRUE(top);
  EXPECT_EQ(std::get<Varint>((*top)[0].value).value, 0x8000000000000000ULL);
}

TEST(ParseProto, LookupTakesOnlyTheFirstFieldOfANumber) {
  const std::string buf = Pb().fixed32(5, 1).varint(5, 2).varint(6, 3).varint(6, 4).str();
  auto m = parse_proto(buf);
  ASSERT_TRUE(m);
  // Field 5 comes first as fixed32 and then as varint. Asking for a varint reports the wrong kind
  // and does not go on to the second field.
  EXPECT_EQ(find_field<Varint>(*m, 5).state, Lookup::WrongKind);
  EXPECT_EQ(find_field<Fixed32>(*m, 5).state, Lookup::Found);
  // The first value wins, unlike the usual protocol-buffer rule, where the last one of a repeated
  // scalar does.
  EXPECT_EQ(find_field<Varint>(*m, 6).kind.value, 3u);
  EXPECT_EQ(find_field<Varint>(*m, 7).state, Lookup::Absent);

  // Field 3 holds a lone start-group byte: valid as bytes, but not as a nested message.
  const std::string nested = Pb().msg(2, Pb().bytes(100, "id")).bytes(3, "\x0b").str();
  m = parse_proto(nested);
  ASSERT_TRUE(m);
  ASSERT_TRUE(find_message(*m, 2));
  EXPECT_FALSE(find_message(*m, 3));  // not a message
  EXPECT_FALSE(find_message(*m, 4));  // absent
}

TEST(FirstFields, KeepTheFirstFieldOfEachNumberAsTheLookupRuleDoes) {
  const std::string buf = Pb().fixed32(5, 1)
                              .varint(5, 2)
                              .varint(6, 3)
                              .varint(6, 4)
                              .msg(2, Pb().bytes(100, "id"))
                              .bytes(3, "\x0b")
                              .str();
  // The results follow the order of the requested numbers, not that of the buffer: slot 0 is field
  // 5, slot 2 the absent field 7, slot 4 field 3.
  auto f = first_fields<5>(buf, {5, 6, 7, 2, 3});
  ASSERT_TRUE(f);
  EXPECT_EQ(lookup<Varint>((*f)[0]).state, Lookup::WrongKind);
  EXPECT_EQ(lookup<Fixed32>((*f)[0]).kind.value, 1u);
  EXPECT_EQ(lookup<Varint>((*f)[1]).kind.value, 3u);
  EXPECT_EQ(lookup<Varint>((*f)[2]).state, Lookup::Absent);
  // The nested message comes back as its raw bytes, ready for another first_fields call.
  EXPECT_EQ(nested_message((*f)[3]), Pb().bytes(100, "id").str());
  EXPECT_EQ(nested_message((*f)[4]), std::nullopt);  // not a message
  EXPECT_EQ(nested_message((*f)[2]), std::nullopt);  // absent
  // A bad field after the wanted ones spoils the whole message.
  EXPECT_FALSE(first_fields<1>(buf + "\x0b", {5}));
}

TEST(FormatGuid, WritesLowerCaseGroups) {
  EXPECT_EQ(format_guid(0, 0), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(format_guid(1, 2), "00000000-0000-0001-0000-000000000002");
  // The first number fills the groups of 8, 4 and 4 digits, the second those of 4 and 12, both
  // from the highest digit down.
  EXPECT_EQ(format_guid(0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL),
            "01234567-89ab-cdef-fedc-ba9876543210");
  EXPECT_EQ(format_guid(~0ULL, ~0ULL), "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

TEST(SavedCarHash, HashesTheNameWithoutTheExactSuffix) {
  const std::uint64_t basis = 0xcbf29ce484222325ULL;
  // FNV-1a starts from this basis, so a name with nothing left to hash returns it unchanged.
  EXPECT_EQ(saved_car_hash(""), basis);
  EXPECT_EQ(saved_car_hash(".carfinalstatewithconsumable"), basis);
  EXPECT_EQ(saved_car_hash("x.carfinalstatewithconsumable"), saved_car_hash("x"));
  // The suffix is matched by case: in capitals it stays part of the hashed name.
  EXPECT_NE(saved_car_hash("x.CARFINALSTATEWITHCONSUMABLE"), saved_car_hash("x"));
  // Published FNV-1a 64 test vectors.
  EXPECT_EQ(saved_car_hash("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(saved_car_hash("foobar"), 0x85944171f73967e8ULL);
}

TEST(ParseGuidMap, ReadsEntriesAndRejectsMalformedMaps) {
  // Both entries have hash 7. The parser keeps duplicates in file order and leaves the choice to
  // the lookup.
  const std::string two = Pb().msg(1, test::guid_map_entry(7, 1, 2))
                              .varint(5, 9)  // unrelated top-level field: skipped
                              .msg(1, test::guid_map_entry(7, 3, 4))
                              .str();
  auto entries = parse_guid_map(two);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0], (GuidMapEntry{7, "00000000-0000-0001-0000-000000000002"}));
  EXPECT_EQ((*entries)[1].guid, "00000000-0000-0003-0000-000000000004");

  // A missing hash and a missing low half both read as 0.
  auto no_hash = parse_guid_map(Pb().msg(1, Pb().msg(2, Pb().varint(1, 1))).str());
  ASSERT_TRUE(no_hash);
  EXPECT_EQ((*no_hash)[0], (GuidMapEntry{0, "00000000-0000-0001-0000-000000000000"}));

  struct Bad {
    const char* name;
    std::string bytes;
  };
  // A single bad entry refuses the whole map. Missing numbers are accepted, but a number of
  // another wire type is not, and neither is an entry without a game id.
  const std::vector<Bad> bad = {
      {"not a message", "\x0b"},
      {"field 1 as varint", Pb().varint(1, 3).str()},
      {"entry without game id", Pb().msg(1, Pb().varint(1, 3)).str()},
      {"entry not a message", Pb().bytes(1, "\x0b").str()},
      {"game id not a message", Pb().msg(1, Pb().varint(1, 3).bytes(2, "\x0b")).str()},
      {"hash of another kind", Pb().msg(1, Pb().fixed32(1, 3).msg(2, Pb())).str()},
      {"high of another kind", Pb().msg(1, Pb().varint(1, 3).msg(2, Pb().bytes(1, ""))).str()},
      {"game id as varint", Pb().msg(1, Pb().varint(1, 3).varint(2, 4)).str()},
  };
  for (const Bad& b : bad) EXPECT_FALSE(parse_guid_map(b.bytes)) << b.name;
}

TEST(EncodeGuidMapEntry, ParsesBackToTheSameEntry) {
  const std::string id = "4a5b6c7d-8e9f-4011-4233-445566778899";
  // The largest hash needs a ten-byte varint.
  auto body = encode_guid_map_entry(0xFFFFFFFFFFFFFFFFULL, id);
  ASSERT_TRUE(body);
  std::string map;
  // The encoder returns only the body of the entry. This call adds the key, 1 * 8 + 2 = 0a, and
  // the length.
  append_proto_field(map, 1, *body);
  EXPECT_EQ(static_cast<unsigned char>(map[0]), 0x0A);
  auto entries = parse_guid_map(map);
  ASSERT_TRUE(entries);
  EXPECT_EQ((*entries)[0], (GuidMapEntry{0xFFFFFFFFFFFFFFFFULL, id}));
  // Upper case digits read the same; a text that is not 32 hex digits is refused.
  EXPECT_EQ(encode_guid_map_entry(1, "4A5B6C7D-8E9F-4011-4233-445566778899"),
            encode_guid_map_entry(1, id));
  // One digit short; the next text has the right length but ends in g.
  EXPECT_FALSE(encode_guid_map_entry(1, "4a5b6c7d-8e9f-4011-4233-44556677889"));
  EXPECT_FALSE(encode_guid_map_entry(1, "4a5b6c7d-8e9f-4011-4233-44556677889g"));
  // Minimal varints and the exact layout of the game's map.
  EXPECT_EQ(*encode_guid_map_entry(1, "00000000-0000-0001-0000-000000000002"),
            "\x08\x01\x12\x04\x08\x01\x10\x02"s);
}

TEST(AppendProtoField, UsesMultiByteKeysFromField16) {
  std::string out;
  // 15 * 8 + 2 = 122 fits one key byte, 7a. 16 * 8 + 2 = 130 does not and becomes 82 01.
  append_proto_field(out, 15, "a");
  append_proto_field(out, 16, "b");
  EXPECT_EQ(out,
            "\x7a\x01"
            "a"
            "\x82\x01\x01"
            "b"s);
  auto m = parse_proto(out);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[1].number, 16u);
}

}  // namespace
}  // namespace vk::proto
