// The game's texture pairs and saved_car_preview.
#include <gtest/gtest.h>

#include <random>

#include "ac_evo/proto.h"
#include "commands/commands.h"
#include "dds/bc7.h"
#include "dds/texture_pair.h"
#include "pb_writer.h"
#include "sync/harness.h"
#include "texture/pixel_image.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::Pb;
using test::write_file;

// Fields 1 and 2 are the size, 4 the format and 12 the tile size. Without a tile, field 12 is left
// out altogether, not written as zero.
std::string header(std::uint64_t w, std::uint64_t h, std::uint64_t format,
                   std::optional<std::pair<std::uint64_t, std::uint64_t>> tile = {}) {
  Pb pb;
  pb.varint(1, w).varint(2, h).varint(3, 1).varint(4, format).varint(6, 1);
  if (tile) pb.msg(12, Pb().varint(1, tile->first).varint(2, tile->second));
  return pb.str();
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
// Noise makes a pixel read from the wrong place almost certain to differ from its neighbours.
std::string noise(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = char(rng());
  return out;
}

// Gentle ramps suit BC7, which stores each 4 x 4 block as a few colour endpoints with steps
// between them; noise would lose far more.
Image smooth(std::uint32_t w, std::uint32_t h) {
  Image img(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.row(y) + x * 4;
      // Multiplying before dividing keeps the ramp in integers: for width 300 it runs from 0 to
      // 299 * 255 / 300 = 254, so it fits a byte.
      p[0] = std::uint8_t(x * 255 / w);
      p[1] = std::uint8_t(y * 255 / h);
      p[2] = std::uint8_t((x + y) * 127 / (w + h));
      p[3] = 255;
    }
  return img;
}

// For input that should decode. A decoding failure is recorded and gives an empty image, so the
// caller's size assertion then ends the test; refusals are tested by calling decode_texture_bytes
// directly.
Image decode(const std::string& head, std::string_view data) {
  auto h = parse_texture_header(head);
  EXPECT_TRUE(h.ok());
  auto img = decode_texture_bytes(*h, data);
  EXPECT_TRUE(img.ok()) << (img.ok() ? "" : error_text(img.error()));
  return img.ok() ? *img : Image();
}

TEST(TexturePair, UncompressedTilesAndChannelOrder) {
  // The header the garage-preview writer makes: 1024 x 1024, format 3.
  const std::string head("\x08\x80\x08\x10\x80\x08\x18\x01\x20\x03\x30\x01", 12);
  const std::string data = noise(1024 * 1024 * 4);
  const Image rgba = decode(head, data);
  ASSERT_EQ(rgba.width, 1024u);
  EXPECT_EQ(std::string(rgba.pixels.begin(), rgba.pixels.end()), data);

  // Format 6 holds the same bytes with red and blue exchanged, so swapping them back must give the
  // format 3 image.
  Image bgra = decode(header(1024, 1024, 6), data);
  for (std::size_t i = 0; i < bgra.pixels.size(); i += 4)
    std::swap(bgra.pixels[i], bgra.pixels[i + 2]);
  EXPECT_EQ(bgra, rgba);

  // 300 x 200 in 256 x 256 tiles: two full tiles, the right one shows 44 columns.
  const std::string tiled = noise(2 * 256 * 256 * 4 + 1000, 3);
  // The data has 1000 bytes more than the two tiles need, so this also checks that a surplus is
  // accepted.
  const Image t = decode(header(300, 200, 3, std::pair{256, 256}), tiled);
  ASSERT_EQ(t.width, 300u);
  // The columns straddle the seam between the tiles (255 and 256) and touch the image's edges,
  // where a wrong tile or row length would show.
  for (std::uint32_t y : {0u, 199u})
    for (std::uint32_t x : {0u, 255u, 256u, 299u}) {
      const std::size_t tile = x / 256, tx = x % 256;
      // A tile is stored whole, so its rows stay 256 pixels long even where the image shows 44.
      // For x = 299, y = 199: tile 1, column 43, byte 262144 + (199 * 256 + 43) * 4 = 466092.
      const std::size_t at = tile * 256 * 256 * 4 + (std::size_t(y) * 256 + tx) * 4;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.row(y) + x * 4), 4),
                tiled.substr(at, 4))
          << x << "," << y;
    }
}

TEST(TexturePair, Bc7TilesDecodeWithinTheEncodersError) {
  // 10 x 10 needs 3 x 3 blocks: 144 bytes, decoded at 12 x 12 and cut.
  auto h = parse_texture_header(header(10, 10, 33));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(texture_image_bytes(*h), 144u);
  const std::string blocks = noise(144, 11);
  const Image small = decode(header(10, 10, 33), blocks);
  const auto* b = reinterpret_cast<const std::uint8_t*>(blocks.data());
  // Without tiles the result must equal the plain BC7 decoder's, cut to 10 x 10. Format 34 must
  // give the same pixels as 33.
  EXPECT_EQ(small, bc7_decode_image({b, blocks.size()}, 10, 10));
  EXPECT_EQ(decode(header(10, 10, 34), blocks), small);
  // One byte less than the nine 16-byte blocks need is refused, not padded.
  EXPECT_FALSE(decode_texture_bytes(*h, std::string_view(blocks).substr(0, 143)).ok());

  // An image made with our encoder, in 128 x 128 tiles, row-major.
  const Image source = smooth(300, 200);
  std::string data;
  // 300 x 200 needs three tiles across and two down, appended in the order in which the decoder
  // reads them.
  for (std::uint32_t ty = 0; ty < 2; ++ty)
    for (std::uint32_t tx = 0; tx < 3; ++tx) {
      Image tile(128, 128);
      for (std::uint32_t y = 0; y < 128; ++y)
        for (std::uint32_t x = 0; x < 128; ++x) {
          // Past the edge the last column and row are repeated, which keeps the reads inside the
          // source: in the third tile x = 44 would be column 300, one too far.
          const std::uint32_t sx = std::min(299u, tx * 128 + x), sy = std::min(199u, ty * 128 + y);
          std::memcpy(tile.row(y) + x * 4, source.row(sy) + sx * 4, 4);
        }
      const auto encoded = bc7_encode_image(tile);
      data.append(encoded.begin(), encoded.end());
    }
  const Image decoded = decode(header(300, 200, 34, std::pair{128, 128}), data);
  // Both sizes are asserted first because the loop below indexes the decoded pixels by the length
  // of the source.
  ASSERT_EQ(decoded.width, 300u);
  ASSERT_EQ(decoded.height, 200u);
  int worst = 0;
  for (std::size_t i = 0; i < source.pixels.size(); ++i)
    worst = std::max(worst, std::abs(int(source.pixels[i]) - int(decoded.pixels[i])));
  // BC7 is lossy, so the test bounds the largest difference in a channel, alpha included, instead
  // of asking for equal pixels.
  EXPECT_LE(worst, 8);
}

// Sets up the way from a saved car's name to its picture: the hash of the name finds a GUID in the
// map, and that GUID names the texture. No saved car file is written, so the preview works from
// the name and the map alone.
class SavedCarPreview : public ::testing::Test {
 protected:
  SavedCarPreview() {
    saved = h.tmp / "ace" / "ProfileData" / "me" / "OpenData" / "SavedCars";
    fs::create_directories(saved);
    write_file(
        h.tmp / "ace" / "guid_map.carhashguid",
        Pb().msg(1, test::guid_map_entry(proto::saved_car_hash(kName), 0x1234, 0x5678)).str());
    // This GUID differs from the one inside kName, so a lookup that took the GUID from the file
    // name would find no texture.
    texture = h.tmp / "ace" / "SavedCars" / "Thumbnails" /
              (proto::format_guid(0x1234, 0x5678) + ".texture");
  }
  // Replaces both files of the pair. The old data file is removed first; otherwise a case without
  // data would find the one left by the case before it.
  void pair(const std::string& head, const std::optional<std::string>& data) {
    write_file(texture, head);
    fs::path mips = texture;
    mips.replace_extension("texturemips");
    fs::remove(mips);
    if (data) write_file(mips, *data);
  }
  Result<commands::Json> preview(const std::string& name) {
    commands::Ctx ctx{h.app_state, h.app};
    return commands::saved_car_preview(ctx, name);
  }
  static constexpr const char* kName =
      "gt3_0123abcd-4567-89ef-0123-456789abcdef.carfinalstatewithconsumable";
  test::SyncHarness h;
  fs::path saved, texture;
};

TEST_F(SavedCarPreview, EndToEndGivesA512PngDataUrl) {
  // The source is twice the expected size on each side, so the picture has to be scaled down.
  pair(header(1024, 1024, 3), noise(1024 * 1024 * 4));
  auto reply = preview(kName);
  ASSERT_TRUE(reply.ok()) << error_text(reply.error());
  const std::string url = reply->get<std::string>();
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(url.substr(0, prefix.size()), prefix);
  // The PNG header: 512 x 512, 8-bit RGBA.
  const std::string b64 = url.substr(prefix.size(), 44);
  // The 44 characters taken above decode to 33 bytes, exactly the PNG signature (8) and the whole
  // IHDR chunk (25). As 33 divides by three, no '=' padding can occur among them.
  std::string png;
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : b64) {
    acc = (acc << 6) | std::uint32_t(abc.find(c));
    // Each character adds six bits, and a byte is taken from the top once eight are waiting: the
    // count goes 6, 12 to 4, 10 to 2, 8 to 0, so four characters give three bytes.
    if ((bits += 6) >= 8) png.push_back(char((acc >> (bits -= 8)) & 0xFF));
  }
  // Byte 16 follows the signature, the chunk length and the chunk type. Width and height are
  // big-endian, 00 00 02 00 being 512. The length 10 is passed because the literal contains zero
  // bytes.
  EXPECT_EQ(png.substr(16, 10), std::string("\0\0\x02\0\0\0\x02\0\x08\x06", 10));
}

TEST_F(SavedCarPreview, ErrorsInTheirOrder) {
  struct Case {
    const char* what;
    std::string head;
    std::optional<std::string> data;
    std::string name;
    std::string expected;  // the reply's message as JSON
  };
  // Needs two whole tiles, 2 * 256 * 256 * 4 = 524288 bytes, so the 524287 below fall one short.
  const std::string rgba_300x200 = header(300, 200, 3, std::pair{256, 256});
  const std::string format_error =
      R"({"key":"backend.error.preview","params":{"error":{"key":"backend.error.textureFormat"}}})";
  const std::string incomplete =
      R"({"key":"backend.error.preview","params":{"error":{"key":"backend.error.textureIncomplete"}}})";
  // Each row breaks one thing. 2^32 + 3 would pass as format 3 if it were cut to 32 bits. The 1 x
  // 1 image still needs its whole 16384 x 16384 tile, 1 GiB, so a 16-byte file is incomplete. The
  // rows with a bad name have a good pair, which leaves the name as the sole cause.
  const std::vector<Case> cases = {
      {"width 0", header(0, 16, 3), std::string(64, 'x'), kName, format_error},
      {"width 16385", header(16385, 16, 3), std::string(64, 'x'), kName, format_error},
      {"format 5", header(16, 16, 5), std::string(1024, 'x'), kName, format_error},
      {"format 2^32 + 3", header(16, 16, (std::uint64_t(1) << 32) + 3), std::string(1024, 'x'),
       kName, format_error},
      {"width as fixed32", Pb().fixed32(1, 16).varint(2, 16).varint(4, 3).str(),
       std::string(1024, 'x'), kName, format_error},
      {"not a message", "\xFF", std::string(1024, 'x'), kName, format_error},
      {"one byte short", rgba_300x200, std::string(524287, 'x'), kName, incomplete},
      {"huge tile, tiny file", header(1, 1, 3, std::pair{16384, 16384}), std::string(16, 'x'),
       kName, incomplete},
      {"no data file", header(16, 16, 3), std::nullopt, kName, ""},
      {"dot dot", header(16, 16, 3), std::string(1024, 'x'), "..",
       R"({"key":"backend.error.invalidSavedCar"})"},
      {"backslash", header(16, 16, 3), std::string(1024, 'x'), "a\\b",
       R"({"key":"backend.error.invalidSavedCar"})"},
      {"not in the map", header(16, 16, 3), std::string(1024, 'x'),
       "x_0123abcd-4567-89ef-0123-456789abcde0.carfinalstatewithconsumable",
       R"({"key":"backend.error.noPreview"})"},
  };
  for (const Case& c : cases) {
    pair(c.head, c.data);
    auto reply = preview(c.name);
    ASSERT_FALSE(reply.ok()) << c.what;
    const Message m = to_message(reply.error());
    // An empty expectation marks the missing data file; just the outer key and the nested key are
    // checked, leaving the other details of the I/O error open.
    if (c.expected.empty()) {
      EXPECT_EQ(m.key, "backend.error.preview") << c.what;
      EXPECT_EQ(m.params.at("error").message->key, "backend.error.io") << c.what;
    } else {
      EXPECT_EQ(write_message_json(m), c.expected) << c.what;
    }
  }
  // 600,000 bytes hold the 524,288 the image needs; the rest is not read.
  pair(rgba_300x200, std::string(600000, 'x'));
  EXPECT_TRUE(preview(kName).ok());

  // Without a profile, noProfile comes before everything else.
  fs::remove_all(h.tmp / "ace" / "ProfileData");
  // The map and a good pair are still in place, so the missing profile alone makes kName fail. For
  // ".." the answer was invalidSavedCar above, which shows that the profile is checked before the
  // name.
  for (const char* name : {"..", kName}) {
    auto reply = preview(name);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(write_message_json(to_message(reply.error())),
              R"({"key":"backend.error.noProfile"})");
  }
}

}  // namespace
}  // namespace vk
