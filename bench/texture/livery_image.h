// A reproducible livery-like RGBA test image: flat panels, gradient bands,
// racing stripes, logos with soft edges, text-like detail, a carbon weave,
// fine grain, and a transparent area with feathered shapes. The same size and
// seed always give the same pixels.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <oneapi/tbb/parallel_for.h>

#include "texture/image.h"

namespace vk::bench {

namespace livery_detail {

// A 64-bit linear congruential generator whose whole state is s. Every draw advances it, so
// adding, dropping or reordering one draw changes all the values after it.
struct Rng {
  std::uint64_t s;
  std::uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // Keeps the top 31 bits, since the low bits of a power-of-two modulus generator repeat with
    // short periods.
    return std::uint32_t(s >> 33);
  }
  // Steps of one millionth, from 0 up to 0.999999, so 1 is not reached.
  float uniform() { return float(next() % 1000000) / 1000000.0f; }
  float range(float a, float b) { return a + (b - a) * uniform(); }
};

// Channels are on the 0 to 255 scale and stay unrounded until the pixel is stored.
struct Color {
  float r, g, b;
};

enum class Kind { HalfPlane, Band, Circle, Ring, Rect };

struct Layer {
  Kind kind;
  // For a line-based kind these are two points on it. Otherwise (ax, ay) is the centre, and Rect
  // reads bx, by as half extents while Ring reads bx as half its thickness.
  float ax, ay, bx, by;  // geometry (see coverage)
  float size;            // radius, half width or corner radius
  Color c0, c1;          // c1 differs from c0 for gradients along the shape
  float alpha;           // paint opacity
  float soft;            // edge width in pixels
};

inline float clamp01(float v) {
  return std::min(1.0f, std::max(0.0f, v));
}

// Coverage (0..1) of a layer at pixel centre (x, y), and the gradient position t.
inline float coverage(const Layer& l, float x, float y, float& t) {
  t = 0.0f;
  switch (l.kind) {
    case Kind::HalfPlane: {
      // Left of the directed line a -> b.
      float dx = l.bx - l.ax, dy = l.by - l.ay;
      float len = std::sqrt(dx * dx + dy * dy);
      float d = ((x - l.ax) * dy - (y - l.ay) * dx) / len;
      // With soft = 1.2 the value is 0.5 on the line, 1 from 0.6 pixels inside and 0 from 0.6
      // pixels outside.
      return clamp01(0.5f - d / l.soft);
    }
    case Kind::Band: {
      float dx = l.bx - l.ax, dy = l.by - l.ay;
      float len = std::sqrt(dx * dx + dy * dy);
      float d = std::fabs(((x - l.ax) * dy - (y - l.ay) * dx) / len);
      // Projects the pixel onto a -> b, giving 0 at a and 1 at b. Only the gradient is clamped
      // there; the band itself runs on past both points.
      t = clamp01(((x - l.ax) * dx + (y - l.ay) * dy) / (len * len));
      return clamp01(0.5f + (l.size - d) / l.soft);
    }
    case Kind::Circle: {
      float d = std::hypot(x - l.ax, y - l.ay);
      t = clamp01(d / l.size);
      return clamp01(0.5f + (l.size - d) / l.soft);
    }
    case Kind::Ring: {
      // Distance to the circle of radius size, the middle of the ring's stroke. As t stays 0, a
      // ring shows c0 alone.
      float d = std::fabs(std::hypot(x - l.ax, y - l.ay) - l.size);
      return clamp01(0.5f + (l.bx - d) / l.soft);
    }
    case Kind::Rect: {
      float hx = l.bx, hy = l.by, r = l.size;
      // Signed distance to a rounded rectangle, negative inside. With hx = 18, hy = 7 and r = 2.5,
      // the centre has qx = -15.5 and qy = -4.5, so out = -4.5 - 2.5 = -7, the distance to the
      // nearest edge.
      float qx = std::fabs(x - l.ax) - hx + r, qy = std::fabs(y - l.ay) - hy + r;
      float out =
          std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f) - r;
      t = clamp01((y - (l.ay - hy)) / (2 * hy));
      return clamp01(0.5f - out / l.soft);
    }
  }
  return 0.0f;
}

// Depends on its arguments alone, unlike Rng, so pixels can be computed in any order on any
// thread. The unsigned products wrap by design.
inline std::uint32_t hash(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
  std::uint32_t h = x * 374761393u + y * 668265263u + seed * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return h ^ (h >> 16);
}

}  // namespace livery_detail

inline Image make_livery_image(std::uint32_t size, std::uint32_t seed) {
  using namespace livery_detail;
  Rng rng{seed * 0x9E3779B97F4A7C15ull + 1};
  const float S = float(size);
  const Color palette[] = {{230, 30, 40},  {20, 40, 120},  {250, 250, 245}, {15, 15, 18},
                           {255, 200, 0},  {0, 150, 90},   {120, 120, 130}, {255, 110, 20},
                           {90, 200, 240}, {160, 20, 120}, {200, 190, 170}};
  // The 11 must match the number of palette entries.
  auto pick = [&] { return palette[rng.next() % 11]; };
  // Points may fall up to a tenth of the size outside the image, so shapes can run off its edges.
  auto pt = [&] { return rng.range(-0.1f, 1.1f) * S; };
  std::vector<Layer> layers;
  for (int i = 0; i < 4; ++i)  // flat panels
    layers.push_back({Kind::HalfPlane, pt(), pt(), pt(), pt(), 0, pick(), {}, 1.0f, 1.2f});
  // Must run while layers holds only the panels, or it would flatten the gradients of the bands
  // added below.
  for (auto& l : layers) l.c1 = l.c0;
  for (int i = 0; i < 3; ++i) {  // wide gradient bands
    Layer l{Kind::Band, pt(),   pt(), pt(), pt(), S * rng.range(0.04f, 0.12f),
            pick(),     pick(), 1.0f, 1.5f};
    layers.push_back(l);
  }
  for (int i = 0; i < 6; ++i) {  // racing stripes
    // One draw used for both ends keeps the stripe a single colour.
    Color c = pick();
    layers.push_back(
        {Kind::Band, pt(), pt(), pt(), pt(), S * rng.range(0.004f, 0.02f), c, c, 1.0f, 1.0f});
  }
  for (int i = 0; i < 24; ++i) {  // logos
    float cx = rng.range(0.05f, 0.95f) * S, cy = rng.range(0.05f, 0.95f) * S;
    float r = S * rng.range(0.015f, 0.07f);
    Color a = pick(), b = pick();
    switch (rng.next() % 3) {
      case 0:
        layers.push_back({Kind::Circle, cx, cy, 0, 0, r, a, b, 1.0f, 1.0f});
        // For r = 10 the stroke is centred at radius 7 with half width 1.2, so it covers 5.8 to
        // 8.2, within the disc pushed just before it.
        layers.push_back({Kind::Ring, cx, cy, r * 0.12f, 0, r * 0.7f, b, b, 1.0f, 1.0f});
        break;
      case 1:
        layers.push_back({Kind::Rect, cx, cy, r * 1.8f, r * 0.7f, r * 0.25f, a, b, 1.0f, 1.0f});
        break;
      default:
        layers.push_back({Kind::Rect, cx, cy, r, r, r * 0.5f, a, a, 0.85f, 1.0f});
        layers.push_back({Kind::Circle, cx, cy, 0, 0, r * 0.5f, b, b, 1.0f, 1.0f});
        break;
    }
  }
  // Text-like lines: rows of 5 x 7 glyph cells of 2 to 6 pixels each.
  struct TextLine {
    float x, y;
    int cell, glyphs;
    Color c;
    std::uint32_t seed;
  };
  std::vector<TextLine> text;
  // Scales with the size: 60 lines at 4096, 30 at 2048, and 4 at 256, where the formula alone
  // gives 3.
  const int text_lines = std::max(4, int(60.0f * S / 4096.0f));
  for (int i = 0; i < text_lines; ++i)
    text.push_back({rng.range(0.0f, 0.8f) * S, rng.range(0.0f, 0.97f) * S, 2 + int(rng.next() % 5),
                    8 + int(rng.next() % 30), pick(), rng.next()});
  // Carbon weave and the transparent part.
  const float cx0 = rng.range(0.05f, 0.4f) * S, cy0 = rng.range(0.5f, 0.8f) * S;
  const float cw = S * 0.2f, ch = S * 0.12f;
  const float alpha_edge = S * 0.72f;  // right of this the background is transparent
  std::vector<Layer> decals;           // shapes that stay opaque in the transparent part
  for (int i = 0; i < 10; ++i) {
    float cx = rng.range(0.74f, 0.98f) * S, cy = rng.range(0.03f, 0.97f) * S;
    float r = S * rng.range(0.01f, 0.05f);
    // Circle ignores the half extents and takes r * 0.3 as its radius, while Rect takes it as its
    // corner radius.
    decals.push_back({i % 2 ? Kind::Circle : Kind::Rect, cx, cy, r * 1.5f, r, r * 0.3f, pick(),
                      pick(), 1.0f, S * 0.003f + 1.0f});
  }

  Image img(size, size);
  // Each task writes only its own row and reads the shared shape lists. All Rng draws are finished
  // by now, so scheduling cannot change the pixels.
  tbb::parallel_for(std::uint32_t(0), size, [&](std::uint32_t y) {
    std::uint8_t* row = img.row(y);
    for (std::uint32_t x = 0; x < size; ++x) {
      const float fx = x + 0.5f, fy = y + 0.5f;
      Color c{40, 40, 48};
      float t;
      // Layers blend in list order, so later ones cover earlier ones.
      for (const Layer& l : layers) {
        float cov = coverage(l, fx, fy, t) * l.alpha;
        if (cov <= 0.0f) continue;
        Color p{l.c0.r + (l.c1.r - l.c0.r) * t, l.c0.g + (l.c1.g - l.c0.g) * t,
                l.c0.b + (l.c1.b - l.c0.b) * t};
        c = {c.r + (p.r - c.r) * cov, c.g + (p.g - c.g) * cov, c.b + (p.b - c.b) * cov};
      }
      if (fx > cx0 && fx < cx0 + cw && fy > cy0 && fy < cy0 + ch) {
        int u = int(fx) & 7, v = int(fy) & 7;
        // Alternates 8 x 8 pixel tiles like a chessboard: one kind ramps from 25 to 43 across, the
        // other down.
        bool warp = ((int(fx) >> 3) + (int(fy) >> 3)) & 1;
        float shade = 25.0f + 18.0f * (warp ? float(u) / 7.0f : float(v) / 7.0f);
        c = {shade, shade, shade + 4};
      }
      for (const TextLine& tl : text) {
        const float w = float(tl.glyphs * 6 * tl.cell), h = float(7 * tl.cell);
        if (fx < tl.x || fy < tl.y || fx >= tl.x + w || fy >= tl.y + h) continue;
        int gx = int((fx - tl.x) / tl.cell), gy = int((fy - tl.y) / tl.cell);
        // Each glyph takes six columns, the sixth being the gap. With cells of 3 pixels, an offset
        // of 40 gives gx = 13, hence glyph 2, column 1.
        int glyph = gx / 6, col = gx % 6;
        if (col == 5) continue;
        // col * 7 + gy numbers the 35 cells of a glyph uniquely, so all pixels of a cell agree,
        // and about 45% of the cells are painted.
        if (hash(std::uint32_t(glyph), std::uint32_t(col * 7 + gy), tl.seed) % 100 < 45) c = tl.c;
      }
      float a = 255.0f;
      if (fx > alpha_edge - S * 0.02f) {
        // Feathered fade to transparent, then opaque decals on top.
        a = 255.0f * clamp01((alpha_edge - fx) / (S * 0.02f));
        for (const Layer& l : decals) {
          float cov = coverage(l, fx, fy, t);
          if (cov <= 0.0f) continue;
          Color p{l.c0.r + (l.c1.r - l.c0.r) * t, l.c0.g + (l.c1.g - l.c0.g) * t,
                  l.c0.b + (l.c1.b - l.c0.b) * t};
          float ca = a / 255.0f;
          // Source-over for colours not premultiplied by alpha, hence the division by na, which is
          // above 0 because cov is. Over a fully transparent background, cov = 0.5 gives na = 0.5
          // and exactly the colour p.
          float na = cov + ca * (1 - cov);
          c = {(p.r * cov + c.r * ca * (1 - cov)) / na, (p.g * cov + c.g * ca * (1 - cov)) / na,
               (p.b * cov + c.b * ca * (1 - cov)) / na};
          a = 255.0f * na;
        }
      }
      // Fine luminance grain over everything.
      float grain = float(int(hash(x, y, seed) % 5) - 2);
      // Clamping comes before the rounding offset, so the largest value is 255.5, which truncates
      // to 255 and fits the byte.
      row[x * 4 + 0] = std::uint8_t(std::clamp(c.r + grain, 0.0f, 255.0f) + 0.5f);
      row[x * 4 + 1] = std::uint8_t(std::clamp(c.g + grain, 0.0f, 255.0f) + 0.5f);
      row[x * 4 + 2] = std::uint8_t(std::clamp(c.b + grain, 0.0f, 255.0f) + 0.5f);
      row[x * 4 + 3] = std::uint8_t(std::clamp(a, 0.0f, 255.0f) + 0.5f);
      // Tests the stored byte, so alpha that rounds to 0 also clears the colour, grain included.
      if (row[x * 4 + 3] == 0) row[x * 4 + 0] = row[x * 4 + 1] = row[x * 4 + 2] = 0;
    }
  });
  return img;
}

}  // namespace vk::bench
