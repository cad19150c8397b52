#include "dds/dds_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dds/bc7.h"
#include "platform/fs.h"
#include "platform/read_file.h"

namespace vk {

namespace {

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

std::uint32_t get32(const std::string& in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(std::uint8_t(in[at + i])) << (8 * i);
  return v;
}

constexpr std::uint32_t kDxgiBc7Unorm = 98;
constexpr std::uint32_t kDxgiBc7Srgb = 99;

}  // namespace

std::vector<Image> build_mip_chain(const Image& image) {
  std::vector<Image> chain;
  chain.push_back(image);
  while (chain.back().width > 1 || chain.back().height > 1) {
    const Image& last = chain.back();
    std::uint32_t w = std::max<std::uint32_t>(1, last.width / 2);
    std::uint32_t h = std::max<std::uint32_t>(1, last.height / 2);
    Image next = resize(last, w, h, ResizeFilter::Triangle);
    chain.push_back(std::move(next));
  }
  return chain;
}

std::string dds_header(std::uint32_t width, std::uint32_t height, std::uint32_t levels) {
  std::string h;
  h.reserve(kDdsHeaderSize);
  h.append("DDS ", 4);
  put32(h, 124);
  put32(h, 0xA1007);
  put32(h, height);
  put32(h, width);
  // Unsigned 32-bit arithmetic on purpose: this field is 32 bits wide.
  put32(h, std::uint32_t((width + 3) / 4) * std::uint32_t((height + 3) / 4) * 16u);
  put32(h, 1);
  put32(h, levels);
  for (int i = 0; i < 11; ++i) put32(h, 0);
  put32(h, 32);
  put32(h, 0x4);
  h.append("DX10", 4);
  for (int i = 0; i < 5; ++i) put32(h, 0);
  put32(h, 0x401008);
  for (int i = 0; i < 4; ++i) put32(h, 0);
  put32(h, kDxgiBc7Srgb);
  put32(h, 3);
  put32(h, 0);
  put32(h, 1);
  put32(h, 0);
  return h;
}

Status write_dds_file(const Image& image, const std::filesystem::path& dest) {
  if (image.empty() || image.pixels.size() != std::size_t(image.width) * image.height * 4)
    return AppError::image("cannot write an empty image as DDS");
  // The whole chain is built before any file is touched.
  std::vector<Image> chain = build_mip_chain(image);
  // The part file never follows a link planted under its name.
  platform::PartFile part = VK_TRY(platform::PartFile::create(dest));
  VK_CHECK(part.append(dds_header(image.width, image.height, std::uint32_t(chain.size()))));
  for (Image& level : chain) {
    std::vector<std::uint8_t> blocks = bc7_encode_image(level);
    level = Image();  // this level is no longer needed
    VK_CHECK(
        part.append(std::string_view(reinterpret_cast<const char*>(blocks.data()), blocks.size())));
  }
  return part.commit();
}

Status generate_dds_from_png(const std::filesystem::path& png,
                             const std::vector<DdsTarget>& targets) {
  auto bytes = platform::read_outside_file(png, kMaxPngSourceBytes, platform::Links::Follow);
  if (!bytes) return AppError::image(bytes.error().detail);
  auto decoded = decode_png(*bytes);
  if (!decoded) return std::move(decoded).error();
  bytes = std::string();  // the encoded bytes are no longer needed
  const Image& source = *decoded;
  for (const DdsTarget& target : targets) {
    if (target.variant.level == 0) {
      VK_CHECK(write_dds_file(source, target.path));
    } else {
      Image scaled = resize(source, variant_side(source.width, target.variant),
                            variant_side(source.height, target.variant), ResizeFilter::Lanczos3);
      VK_CHECK(write_dds_file(scaled, target.path));
    }
  }
  return ok_status();
}

Result<Image> read_dds_first_level(const std::filesystem::path& path) {
  std::string bytes =
      VK_TRY(platform::read_outside_file(path, kMaxDdsFileBytes, platform::Links::Follow));
  if (bytes.size() < kDdsHeaderSize || bytes.compare(0, 4, "DDS ") != 0 || get32(bytes, 4) != 124)
    return AppError::image("not a DDS file");
  if (bytes.compare(84, 4, "DX10") != 0)
    return AppError::image("not a DDS file with the DX10 extension");
  const std::uint32_t format = get32(bytes, 128);
  if (format != kDxgiBc7Srgb && format != kDxgiBc7Unorm)
    return AppError::image("not a BC7 texture");
  const std::uint32_t height = get32(bytes, 12), width = get32(bytes, 16);
  if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide)
    return AppError::image("texture size outside the limit");
  const std::size_t need = std::size_t((width + 3) / 4) * ((height + 3) / 4) * 16;
  if (bytes.size() - kDdsHeaderSize < need)
    return AppError::image("the texture data is incomplete");
  return bc7_decode_image(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + kDdsHeaderSize, need), width,
      height);
}

}  // namespace vk
