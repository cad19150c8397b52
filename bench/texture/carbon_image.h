// A reproducible carbon-weave RGBA test image, opaque: a 2/2 twill of tows
// (each tow a bundle of fibres with its own streaks), shaded across the tow
// and by a soft sheen over the whole picture, with fine per-pixel noise. The
// noisy, high-frequency content is what a BC7 encoder finds hardest. The same
// size and seed always give the same pixels.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <oneapi/tbb/parallel_for.h>

#include "texture/image.h"
#include "texture/livery_image.h"

namespace vk::bench {

inline Image make_carbon_image(std::uint32_t size, std::uint32_t seed) {
  using livery_detail::hash;
  Image img(size, size);
  const float tow = std::max(6.0f, float(size) / 192.0f);  // tow width in pixels
  const float S = float(size);
  tbb::parallel_for(std::uint32_t(0), size, [&](std::uint32_t y) {
    std::uint8_t* row = img.row(y);
    for (std::uint32_t x = 0; x < size; ++x) {
      const float fx = float(x) / tow, fy = float(y) / tow;
      const int cx = int(fx), cy = int(fy);
      // 2/2 twill: the weft lies on top two cells out of four, shifted by one
      // cell every row of cells, which gives the diagonal ribs.
      const bool weft = ((cx + cy) & 3) < 2;
      // Position across the tow (0..1) and along it, in pixels.
      const float across = weft ? fy - float(cy) : fx - float(cx);
      const std::uint32_t along = weft ? x : y;
      const std::uint32_t lane = weft ? y : x;  // one fibre line per pixel row/column
      // The tow's bulge: brightest along its middle, dark in the gaps.
      const float bulge = std::sin(across * 3.14159265f);
      // Fibre streaks: each fibre line varies slowly along its length.
      const std::uint32_t seg = along / 7;
      const float t = float(along % 7) / 7.0f;
      const float s0 = float(hash(lane, seg, seed) % 1000) / 1000.0f;
      const float s1 = float(hash(lane, seg + 1, seed) % 1000) / 1000.0f;
      const float streak = s0 + (s1 - s0) * t;
      // The sheen: a broad diagonal highlight, stronger on one tow direction.
      const float sheen =
          0.5f + 0.5f * std::sin((float(x) + 0.6f * float(y)) / S * 6.2831853f * 1.5f);
      const float light = (weft ? 1.0f : 0.7f) * (0.35f + 0.65f * bulge) * (0.6f + 0.4f * sheen);
      const float base = 18.0f + 95.0f * light + 22.0f * (streak - 0.5f);
      // Fine noise: mostly in brightness, a little in each channel of its own.
      const std::uint32_t n = hash(x, y, seed ^ 0x5bd1e995u);
      const float v = base + float(int(n % 13) - 6);
      const float tint[3] = {0.92f, 0.97f, 1.08f}, lift[3] = {0.0f, 2.0f, 5.0f};
      for (int c = 0; c < 3; ++c) {
        const float own = float(int((n >> (8 + 5 * c)) % 5) - 2);
        row[x * 4 + c] = std::uint8_t(std::clamp(v * tint[c] + lift[c] + own, 0.0f, 255.0f) + 0.5f);
      }
      row[x * 4 + 3] = 255;
    }
  });
  return img;
}

}  // namespace vk::bench
