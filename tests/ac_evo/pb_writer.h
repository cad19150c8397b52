// A small protocol-buffer writer for building fixtures: saved cars, GUID maps
// and hostile buffers. Written independently of the reader under test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vk::test {

inline std::string varint_bytes(std::uint64_t v) {
  std::string out;
  do {
    unsigned char b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
  return out;
}

class Pb {
 public:
  Pb& varint(std::uint64_t number, std::uint64_t v) {
    key(number, 0);
    out_ += varint_bytes(v);
    return *this;
  }
  Pb& fixed64(std::uint64_t number, std::uint64_t v) {
    key(number, 1);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Pb& bytes(std::uint64_t number, std::string_view data) {
    key(number, 2);
    out_ += varint_bytes(data.size());
    out_ += data;
    return *this;
  }
  Pb& msg(std::uint64_t number, const Pb& inner) { return bytes(number, inner.str()); }
  Pb& fixed32(std::uint64_t number, std::uint32_t v) {
    key(number, 5);
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Pb& float32(std::uint64_t number, float f) {
    std::uint32_t v;
    static_assert(sizeof v == sizeof f);
    __builtin_memcpy(&v, &f, sizeof v);
    return fixed32(number, v);
  }
  Pb& raw(std::string_view data) {
    out_ += data;
    return *this;
  }
  const std::string& str() const { return out_; }

 private:
  void key(std::uint64_t number, int type) { out_ += varint_bytes((number << 3) | type); }
  std::string out_;
};

// One GUID map entry as the game writes it.
inline Pb guid_map_entry(std::uint64_t hash, std::uint64_t high, std::uint64_t low) {
  return Pb().varint(1, hash).msg(2, Pb().varint(1, high).varint(2, low));
}

// A saved-car file holding a visual id (2/10/100) and a livery linker (2/52).
inline std::string saved_car_bytes(std::string_view visual_id, std::uint64_t linker_high = 0,
                                   std::uint64_t linker_low = 0) {
  Pb car;
  car.msg(10, Pb().bytes(100, visual_id));
  if (linker_high || linker_low) car.msg(52, Pb().varint(1, linker_high).varint(2, linker_low));
  return Pb().varint(1, 7).msg(2, car).str();
}

}  // namespace vk::test
