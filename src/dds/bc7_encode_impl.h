// The BC7 block encoder, compiled once per SIMD path: bc7_encode_sse2.cpp,
// bc7_encode_sse41.cpp and bc7_encode_avx2.cpp each define VK_BC7_ISA and
// include this file with their own instruction set flags (and no fused
// multiply-add, so every path computes the same values in the same order).
// Everything here has internal linkage or lives in the path's own namespace:
// no code built for a wider instruction set can be shared with a narrower path.
//
// Search, per block:
//  - a block of one colour takes a table-driven mode-5 encoding that is exact;
//  - mode 6 (one subset, 4-bit indices) first; on an opaque block both its
//    p-bits are 1, so alpha decodes as exactly 255, and its fit is polished
//    (see polish);
//  - when the mode-6 error is already small (but not tiny), an opaque block
//    tries one more mode on its best partition or two: mode 3 where the error
//    is very small (8-bit endpoints help flat, grainy areas), mode 1
//    otherwise (a second line for the noise);
//  - otherwise mode 1 (opaque) over the best two-subset partitions of a
//    pre-ranking and mode 3 on the best of them, modes 2 and 0 over the best
//    three-subset ones where the error is still large, and mode 5 with
//    rotations 1 to 3 where it is larger still;
//  - blocks with varying alpha: modes 4 and 5 unrotated and mode 7 over the
//    best partitions, then modes 4 and 5 with rotations 1 to 3 where the
//    error is still large.
// Every subset fit starts from the principal axis of its pixels, picks each
// endpoint's p-bit by the nearer quantisation (shared p-bits: both tried on
// the real palette), then refines the endpoints by least squares against the
// chosen indices, rounding each channel's ends to the pair of levels that
// fits those indices best. A two-subset candidate that beats the best so far
// gets one round of polish on each subset.
// The block with the lowest squared error over R, G, B and A wins. Pixel
// errors are summed in 16-lane vectors; all values stay small integers, so the
// float sums are exact and the result never depends on the machine's threads.
// The per-pixel loops run on the path's own register width (two or four
// pieces of the 16 lanes), lane by lane the same arithmetic on every path.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "dds/bc7.h"
#include "dds/bc7_tables.h"

#ifndef VK_BC7_ISA
#error "define VK_BC7_ISA before including bc7_encode_impl.h"
#endif

namespace vk::bc7::VK_BC7_ISA {

namespace {

typedef float v16f __attribute__((vector_size(64)));
typedef int v16i __attribute__((vector_size(64)));

struct Block {
  v16f ch[4];
};

// The per-pixel loops work on the path's own register width, the 16 lanes in
// two or four pieces: the compiler splits 64-byte vectors well for arithmetic
// but not for comparisons and selections, nor for values carried in a loop.
#if defined(__AVX2__)
constexpr int kNativeBytes = 32;
#else
constexpr int kNativeBytes = 16;
#endif
typedef float nvf __attribute__((vector_size(kNativeBytes)));
typedef int nvi __attribute__((vector_size(kNativeBytes)));
constexpr int kPieces = 64 / kNativeBytes;

template <class To, class From>
inline void lanes_to(To& out, const From& v) {
  static_assert(sizeof(To) == sizeof(From));
  std::memcpy(&out, &v, sizeof out);
}

struct PiecesF {
  nvf p[kPieces];
};
struct PiecesI {
  nvi p[kPieces];
};

inline float hsum(const v16f& v) {
  // Pairwise, in a fixed order.
  float s[8];
  for (int i = 0; i < 8; ++i) s[i] = v[i] + v[i + 8];
  for (int i = 0; i < 4; ++i) s[i] += s[i + 4];
  return (s[0] + s[2]) + (s[1] + s[3]);
}

// Nearest quantised value for each 8-bit target, per bit width and p-bit.
struct QuantTable {
  std::uint8_t q[256];
};

struct QuantTables {
  // [bits 1..8][pmode: 0 none, 1 p-bit 0, 2 p-bit 1]
  QuantTable t[9][3];
  // The 8-bit value of each quantised level, same indexing.
  std::int16_t level[9][3][256] = {};
  QuantTables() {
    for (int bits = 1; bits <= 8; ++bits)
      for (int pm = 0; pm < 3; ++pm) {
        const int levels = 1 << bits;
        if (pm == 0 || bits < 8)
          for (int q = 0; q < levels; ++q)
            level[bits][pm][q] = std::int16_t(pm == 0 ? expand_bits(q, bits)
                                                      : expand_bits((q << 1) | (pm - 1), bits + 1));
        for (int v = 0; v < 256; ++v) {
          int best = 0, best_d = 1 << 20;
          for (int q = 0; q < levels; ++q) {
            int e = pm == 0 ? expand_bits(q, bits)
                            : (bits < 8 ? expand_bits((q << 1) | (pm - 1), bits + 1) : -1000);
            int d = std::abs(e - v);
            if (d < best_d) {
              best_d = d;
              best = q;
            }
          }
          t[bits][pm].q[v] = std::uint8_t(best);
        }
      }
  }
};

const QuantTables kQuant;

const QuantTables& quant_tables() {
  return kQuant;
}

// The exact mode-5 encoding of a single 8-bit value with index 0 or 1.
struct SolidEntry {
  std::uint8_t q0, q1;
  int err;
};
struct SolidTables {
  SolidEntry e[2][256];
  SolidTables() {
    for (int v = 0; v < 256; ++v) {
      SolidEntry best0{0, 0, 1 << 20};
      for (int q = 0; q < 128; ++q) {
        int d = expand_bits(q, 7) - v;
        if (d * d < best0.err) best0 = {std::uint8_t(q), std::uint8_t(q), d * d};
      }
      e[0][v] = best0;
      SolidEntry best1{0, 0, 1 << 20};
      for (int q0 = 0; q0 < 128 && best1.err; ++q0)
        for (int q1 = 0; q1 < 128; ++q1) {
          int d = ((43 * expand_bits(q0, 7) + 21 * expand_bits(q1, 7) + 32) >> 6) - v;
          if (d * d < best1.err) {
            best1 = {std::uint8_t(q0), std::uint8_t(q1), d * d};
            if (!best1.err) break;
          }
        }
      e[1][v] = best1;
    }
  }
};

const SolidTables& solid_tables() {
  static const SolidTables tables;
  return tables;
}

// How one subset is quantised.
struct FitCfg {
  int bits;   // per channel, without the p-bit
  int pmode;  // 0 none, 1 one per endpoint, 2 one per subset
  int ib;     // index bits
  int iters;  // least-squares refinements
  // Both p-bits 1 only: with alpha 255 at both ends this keeps an opaque
  // block's alpha exactly 255 (a p-bit of 0 would decode it as 254).
  bool opaque = false;
  int polish = 0;  // rounds of polish after the refinements
};

struct Fit {
  float err = 3.4e38f;
  std::uint8_t q[2][4] = {};
  std::uint8_t p[2] = {};
  v16i idx = {};
};

// The channels a fit works on: C == 1 is the scalar alpha channel alone.
template <int C>
constexpr int chan(int c) {
  return C == 1 ? 3 : c;
}

// Nearest palette entry of every lane; the error summed over the masked lanes.
// The indices chosen per lane into `idx`, and the error of the lanes `mask`
// keeps, from the best error and index of each piece.
inline float kept_error(const PiecesF& best, const PiecesI& bi, const v16f& mask, v16i& idx) {
  lanes_to(idx, bi);
  v16f bv;
  lanes_to(bv, best);
  return hsum(bv * mask);
}

template <int C>
inline float assign(const Block& b, const float (*pal)[4], int k_count, const v16f& mask,
                    v16i& idx) {
  PiecesF x[C], best;
  PiecesI bi;
  for (int c = 0; c < C; ++c) lanes_to(x[c], b.ch[chan<C>(c)]);
#pragma GCC unroll 4
  for (int p = 0; p < kPieces; ++p) {
    nvf bp = x[0].p[p] * 0.0f + 3.0e38f;
    nvi bk = x[0].p[p] < -1.0f;
    for (int k = 0; k < k_count; ++k) {
      nvf d = x[0].p[p] - pal[k][0];
      nvf e = d * d;
#pragma GCC unroll 4
      for (int c = 1; c < C; ++c) {
        d = x[c].p[p] - pal[k][c];
        e += d * d;
      }
      const nvi lt = e < bp;
      bp = lt ? e : bp;
      bk = lt ? bk * 0 + k : bk;
    }
    best.p[p] = bp;
    bi.p[p] = bk;
  }
  return kept_error(best, bi, mask, idx);
}

// For n = 4, 8 or 16 palette entries, the entry whose weight lies nearest a
// position s of 0 to 64 (the lower one on a tie) is (s * (n - 1) + c) >> 6
// with c = 26 for 16 entries and 31 otherwise, and entry k's weight is
// k * 64 / (n - 1) rounded (in float as the vectors compute it).
constexpr bool projected_rounding_holds(const std::uint8_t* w, int n) {
  for (int s = 0; s <= 64; ++s) {
    int best = 0;
    for (int k = 1; k < n; ++k) {
      const int dk = w[k] > s ? w[k] - s : s - w[k], db = w[best] > s ? w[best] - s : s - w[best];
      if (dk < db) best = k;
    }
    if (((s * (n - 1) + (n == 16 ? 26 : 31)) >> 6) != best) return false;
  }
  for (int k = 0; k < n; ++k)
    if (int(float(k) * (64.0f / float(n - 1)) + 0.5f) != w[k]) return false;
  return true;
}
constexpr bool kProjectedRounding = projected_rounding_holds(kWeights2, 4) &&
                                    projected_rounding_holds(kWeights3, 8) &&
                                    projected_rounding_holds(kWeights4, 16);
static_assert(kProjectedRounding);

// Projects every lane onto the line of the palette, takes the entry whose
// weight is nearest and keeps it or a neighbour, whichever lies nearest the
// pixel (the palette's rounding bends the line a little); the error is that
// of the chosen entries. The two ends must differ (evaluate_q sees to it).
template <int C>
inline float assign_projected(const Block& b, const int* ex0, const int* ex1, int ib,
                              const v16f& mask, v16i& idx) {
  const int k_count = 1 << ib;
  float dir[4], len2 = 0;
  int span[4];
  for (int c = 0; c < C; ++c) {
    dir[c] = float(ex1[c] - ex0[c]);
    span[c] = ex1[c] - ex0[c];
    len2 += dir[c] * dir[c];
  }
  const float scale = 64.0f / len2, wstep = 64.0f / float(k_count - 1);
  const int round = ib == 4 ? 26 : 31;
  PiecesF x[C], best;
  PiecesI bi;
  for (int c = 0; c < C; ++c) lanes_to(x[c], b.ch[chan<C>(c)]);
#pragma GCC unroll 4
  for (int p = 0; p < kPieces; ++p) {
    nvf t = (x[0].p[p] - float(ex0[0])) * dir[0];
#pragma GCC unroll 4
    for (int c = 1; c < C; ++c) t += (x[c].p[p] - float(ex0[c])) * dir[c];
    t = t * scale + 0.5f;
    t = t < 0.0f ? 0.0f : t;
    t = t > 64.0f ? 64.0f : t;
    // The nearest index and its weight by arithmetic (see kProjectedRounding).
    const nvi sidx = __builtin_convertvector(t, nvi);
    const nvi k0 = (sidx * (k_count - 1) + round) >> 6;
    // The entry the projection names and its two neighbours, each lane keeping
    // the nearest (the lower index on a tie, as a full search would).
    nvf bp = t * 0.0f + 3.0e38f;
    nvi bk = k0;
#pragma GCC unroll 3
    for (int step = -1; step <= 1; ++step) {
      nvi k = k0 + step;
      k = k < 0 ? 0 : k;
      k = k > k_count - 1 ? k_count - 1 : k;
      const nvi wv = __builtin_convertvector(__builtin_convertvector(k, nvf) * wstep + 0.5f, nvi);
      nvf e = t * 0.0f;
#pragma GCC unroll 4
      for (int c = 0; c < C; ++c) {
        // ((64 - w) * e0 + w * e1 + 32) >> 6, with the multiple of 64 taken out.
        const nvi val = ex0[c] + ((wv * span[c] + 32) >> 6);
        const nvf d = x[c].p[p] - __builtin_convertvector(val, nvf);
        e += d * d;
      }
      const nvi lt = e < bp;
      bp = lt ? e : bp;
      bk = lt ? k : bk;
    }
    best.p[p] = bp;
    bi.p[p] = bk;
  }
  return kept_error(best, bi, mask, idx);
}

// Builds the palette of quantised endpoints with the given p-bits and assigns
// the lanes; keeps the fit in `out` when it is better. Returns the error.
template <int C>
float evaluate_q(const Block& b, const v16f& mask, const FitCfg& cfg, const int* q0, const int* q1,
                 int p0, int p1, Fit& out) {
  int ex0[4], ex1[4];
  for (int c = 0; c < C; ++c) {
    ex0[c] = kQuant.level[cfg.bits][cfg.pmode ? 1 + p0 : 0][q0[c]];
    ex1[c] = kQuant.level[cfg.bits][cfg.pmode ? 1 + p1 : 0][q1[c]];
  }
  bool same_ends = true;
  for (int c = 0; c < C; ++c) same_ends = same_ends && ex0[c] == ex1[c];
  v16i idx;
  float err;
  if (cfg.ib >= 3 && !same_ends) {
    err = assign_projected<C>(b, ex0, ex1, cfg.ib, mask, idx);
  } else {
    // The palette itself: 2-bit indices, or one colour that the projection
    // cannot order.
    const int k_count = 1 << cfg.ib;
    const std::uint8_t* w = weights_for(cfg.ib);
    float pal[16][4];
    for (int k = 0; k < k_count; ++k)
      for (int c = 0; c < C; ++c)
        pal[k][c] = float(((64 - w[k]) * ex0[c] + w[k] * ex1[c] + 32) >> 6);
    err = assign<C>(b, pal, k_count, mask, idx);
  }
  if (err < out.err) {
    out.err = err;
    for (int c = 0; c < C; ++c) {
      out.q[0][chan<C>(c)] = std::uint8_t(q0[c]);
      out.q[1][chan<C>(c)] = std::uint8_t(q1[c]);
    }
    out.p[0] = std::uint8_t(p0);
    out.p[1] = std::uint8_t(p1);
    out.idx = idx;
  }
  return err;
}

// Quantises a float endpoint pair to the nearest levels with the given p-bits
// and evaluates it.
template <int C>
float evaluate_pbits(const Block& b, const v16f& mask, const FitCfg& cfg, const float* e0,
                     const float* e1, int p0, int p1, Fit& out) {
  const QuantTables& qt = quant_tables();
  const int pm0 = cfg.pmode ? 1 + p0 : 0, pm1 = cfg.pmode ? 1 + p1 : 0;
  int q0[4], q1[4];
  for (int c = 0; c < C; ++c) {
    q0[c] = qt.t[cfg.bits][pm0].q[int(std::clamp(e0[c], 0.0f, 255.0f) + 0.5f)];
    q1[c] = qt.t[cfg.bits][pm1].q[int(std::clamp(e1[c], 0.0f, 255.0f) + 0.5f)];
  }
  return evaluate_q<C>(b, mask, cfg, q0, q1, p0, p1, out);
}

template <int C>
void evaluate(const Block& b, const v16f& mask, const FitCfg& cfg, const float* e0, const float* e1,
              Fit& out) {
  if (cfg.pmode == 0) {
    evaluate_pbits<C>(b, mask, cfg, e0, e1, 0, 0, out);
  } else if (cfg.opaque) {
    evaluate_pbits<C>(b, mask, cfg, e0, e1, 1, 1, out);
  } else if (cfg.pmode == 1) {
    // Each endpoint takes the p-bit that quantises it closer.
    const QuantTables& qt = quant_tables();
    int pb[2];
    const float* ee[2] = {e0, e1};
    for (int e = 0; e < 2; ++e) {
      float err[2] = {0, 0};
      for (int p = 0; p < 2; ++p)
        for (int c = 0; c < C; ++c) {
          int t = int(std::clamp(ee[e][c], 0.0f, 255.0f) + 0.5f);
          int q = qt.t[cfg.bits][1 + p].q[t];
          float d = float(qt.level[cfg.bits][1 + p][q]) - ee[e][c];
          err[p] += d * d;
        }
      pb[e] = err[1] < err[0] ? 1 : 0;
    }
    evaluate_pbits<C>(b, mask, cfg, e0, e1, pb[0], pb[1], out);
  } else if (cfg.pmode == 2) {
    for (int p = 0; p < 2; ++p) evaluate_pbits<C>(b, mask, cfg, e0, e1, p, p, out);
  }
}

// Refits the endpoints to the given indices by least squares and quantises
// them to the levels (with every allowed p-bit pair) that minimise the
// squared error for those indices: for each channel the two levels around
// each least-squares end are tried. Evaluates the result into `out`; false
// when the indices do not determine the ends (all equal).
template <int C>
bool refit(const Block& b, const v16f& mask, const FitCfg& cfg, const v16i& idx, Fit& out) {
  const std::uint8_t* w = weights_for(cfg.ib);
  v16f wv;
  for (int i = 0; i < 16; ++i) wv[i] = float(w[idx[i]]) * (1.0f / 64.0f);
  v16f iw = 1.0f - wv;
  v16f mw = wv * mask, miw = iw * mask;
  const float aa = hsum(miw * iw), ab = hsum(miw * wv), bb = hsum(mw * wv);
  const float det = aa * bb - ab * ab;
  if (det < 1e-4f) return false;
  const float inv = 1.0f / det;
  float x0[4], x1[4], e0[4], e1[4];
  for (int c = 0; c < C; ++c) {
    const v16f& x = b.ch[chan<C>(c)];
    x0[c] = hsum(miw * x);
    x1[c] = hsum(mw * x);
    e0[c] = std::clamp((bb * x0[c] - ab * x1[c]) * inv, 0.0f, 255.0f);
    e1[c] = std::clamp((aa * x1[c] - ab * x0[c]) * inv, 0.0f, 255.0f);
  }
  const QuantTables& qt = quant_tables();
  const int top = (1 << cfg.bits) - 1;
  auto level = [&](int q, int p) { return int(qt.level[cfg.bits][cfg.pmode ? 1 + p : 0][q]); };
  // The two levels around `v` on the grid of p-bit `p`.
  auto around = [&](float v, int p, int* q) {
    const int pm = cfg.pmode ? 1 + p : 0;
    const int n = qt.t[cfg.bits][pm].q[int(v + 0.5f)];
    const int o = float(level(n, p)) < v ? std::min(n + 1, top) : std::max(n - 1, 0);
    q[0] = n;
    q[1] = o;
  };
  int pairs[4][2], n_pairs = 0;
  if (cfg.pmode == 0) {
    pairs[n_pairs][0] = 0, pairs[n_pairs++][1] = 0;
  } else if (cfg.opaque) {
    pairs[n_pairs][0] = 1, pairs[n_pairs++][1] = 1;
  } else if (cfg.pmode == 1) {
    // Each end takes the p-bit whose grid lies nearer its least-squares value.
    int pb[2];
    const float* ee[2] = {e0, e1};
    for (int e = 0; e < 2; ++e) {
      float err[2] = {0, 0};
      for (int p = 0; p < 2; ++p)
        for (int c = 0; c < C; ++c) {
          const float d = float(level(qt.t[cfg.bits][1 + p].q[int(ee[e][c] + 0.5f)], p)) - ee[e][c];
          err[p] += d * d;
        }
      pb[e] = err[1] < err[0] ? 1 : 0;
    }
    pairs[n_pairs][0] = pb[0], pairs[n_pairs++][1] = pb[1];
  } else {
    for (int p = 0; p < 2; ++p) pairs[n_pairs][0] = p, pairs[n_pairs++][1] = p;
  }
  float best_model = 3.4e38f;
  int bq0[4] = {}, bq1[4] = {}, bp0 = 0, bp1 = 0;
  for (int n = 0; n < n_pairs; ++n) {
    const int p0 = pairs[n][0], p1 = pairs[n][1];
    float model = 0;
    int q0[4], q1[4];
    for (int c = 0; c < C; ++c) {
      int c0[2], c1[2];
      around(e0[c], p0, c0);
      around(e1[c], p1, c1);
      float bm = 3.4e38f;
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
          const float a = float(level(c0[i], p0)), z = float(level(c1[j], p1));
          const float m =
              aa * a * a + 2.0f * ab * a * z + bb * z * z - 2.0f * (x0[c] * a + x1[c] * z);
          if (m < bm) {
            bm = m;
            q0[c] = c0[i];
            q1[c] = c1[j];
          }
        }
      model += bm;
    }
    if (model < best_model) {
      best_model = model;
      std::memcpy(bq0, q0, sizeof q0);
      std::memcpy(bq1, q1, sizeof q1);
      bp0 = p0;
      bp1 = p1;
    }
  }
  evaluate_q<C>(b, mask, cfg, bq0, bq1, bp0, bp1, out);
  return true;
}

// The ends of the principal axis of one subset (the lanes of `mask`, n of
// them): where its pixels' projections begin and end.
template <int C>
void principal_ends(const Block& b, const v16f& mask, float n, float* e0, float* e1) {
  float mean[4] = {};
  for (int c = 0; c < C; ++c) mean[c] = hsum(b.ch[chan<C>(c)] * mask) / n;
  v16f d[4];
  for (int c = 0; c < C; ++c) d[c] = (b.ch[chan<C>(c)] - mean[c]) * mask;
  float axis[4] = {1, 1, 1, 1};
  if constexpr (C > 1) {
    float cov[4][4];
    for (int i = 0; i < C; ++i)
      for (int j = i; j < C; ++j) cov[i][j] = cov[j][i] = hsum(d[i] * d[j]);
    int k = 0;
    for (int i = 1; i < C; ++i)
      if (cov[i][i] > cov[k][k]) k = i;
    for (int i = 0; i < C; ++i) axis[i] = cov[k][i];
    for (int it = 0; it < 4; ++it) {
      float v[4] = {};
      float len = 0;
      for (int i = 0; i < C; ++i) {
        for (int j = 0; j < C; ++j) v[i] += cov[i][j] * axis[j];
        len += v[i] * v[i];
      }
      if (len < 1e-12f) break;
      len = 1.0f / std::sqrt(len);
      for (int i = 0; i < C; ++i) axis[i] = v[i] * len;
    }
    float len = 0;
    for (int i = 0; i < C; ++i) len += axis[i] * axis[i];
    if (len < 1e-12f) {
      for (int i = 0; i < C; ++i) axis[i] = 0;
    } else {
      len = 1.0f / std::sqrt(len);
      for (int i = 0; i < C; ++i) axis[i] *= len;
    }
  }
  v16f t = d[0] * axis[0];
  for (int c = 1; c < C; ++c) t += d[c] * axis[c];
  // The extremes over the lanes of the subset (order does not matter).
  PiecesF pt, pm;
  lanes_to(pt, t);
  lanes_to(pm, mask);
  nvf lo = pt.p[0] * 0.0f + 3e38f, hi = pt.p[0] * 0.0f - 3e38f;
#pragma GCC unroll 4
  for (int p = 0; p < kPieces; ++p) {
    const nvi in = pm.p[p] != 0.0f;
    const nvf a = in ? pt.p[p] : 3e38f, z = in ? pt.p[p] : -3e38f;
    lo = a < lo ? a : lo;
    hi = z > hi ? z : hi;
  }
  float tmin = 3e38f, tmax = -3e38f;
  for (int l = 0; l < kNativeBytes / 4; ++l) {
    tmin = std::min(tmin, lo[l]);
    tmax = std::max(tmax, hi[l]);
  }
  for (int c = 0; c < C; ++c) {
    e0[c] = mean[c] + tmin * axis[c];
    e1[c] = mean[c] + tmax * axis[c];
  }
}

// Moves each end of a fitted subset one level up or down in all its channels
// at once (along the grey diagonal, which the principal axis of most blocks
// follows), keeping a move when the reassigned indices give a lower error;
// up to `cfg.polish` rounds, ending early when a round changes nothing.
// Least squares settles the ends for the indices it was given; these moves
// let the indices change with them.
template <int C>
void polish(const Block& b, const v16f& mask, const FitCfg& cfg, Fit& best) {
  const int top = (1 << cfg.bits) - 1;
  for (int round = 0; round < cfg.polish && best.err > 0.0f; ++round) {
    bool better = false;
    for (int e = 0; e < 2; ++e)
      for (int d = -1; d <= 1; d += 2) {
        int q[2][4];
        bool inside = true;
        for (int k = 0; k < 2; ++k)
          for (int c = 0; c < C; ++c) q[k][c] = best.q[k][chan<C>(c)];
        for (int c = 0; c < C; ++c) {
          q[e][c] += d;
          inside = inside && q[e][c] >= 0 && q[e][c] <= top;
        }
        if (!inside) continue;
        const float before = best.err;
        evaluate_q<C>(b, mask, cfg, q[0], q[1], best.p[0], best.p[1], best);
        if (best.err < before) {
          better = true;
          // The way back up is where this end came from: worse.
          break;
        }
      }
    if (!better) break;
  }
}

// Fits one subset from a start on its principal axis.
template <int C>
Fit fit_from(const Block& b, const v16f& mask, const FitCfg& cfg, const float* e0,
             const float* e1) {
  Fit best;
  evaluate<C>(b, mask, cfg, e0, e1, best);
  for (int it = 0; it < cfg.iters && best.err > 0.0f; ++it) {
    float before = best.err;
    if (!refit<C>(b, mask, cfg, best.idx, best)) break;
    if (!(best.err < before)) break;
  }
  polish<C>(b, mask, cfg, best);
  return best;
}

// Fits one subset (the lanes of `mask`, n of them).
template <int C>
Fit fit_subset(const Block& b, const v16f& mask, float n, const FitCfg& cfg) {
  float e0[4], e1[4];
  principal_ends<C>(b, mask, n, e0, e1);
  return fit_from<C>(b, mask, cfg, e0, e1);
}

// Swaps the ends of a subset whose anchor index has its top bit set, so the
// anchor's index fits one bit less.
void fix_anchor(std::uint8_t* index, int k_count, int subsets, int partition, int subset,
                int anchor, std::uint8_t (*q)[4], std::uint8_t* p, int c_from, int c_to) {
  if (index[anchor] < k_count / 2) return;
  for (int c = c_from; c < c_to; ++c) std::swap(q[0][c], q[1][c]);
  if (p) std::swap(p[0], p[1]);
  for (int i = 0; i < 16; ++i)
    if (subset_of(subsets, partition, i) == subset) index[i] = std::uint8_t(k_count - 1 - index[i]);
}

// Squared error (summed over the block) of the mode-6 fit below which a block
// is close enough for the short search.
constexpr float kGoodEnough = 64.0f;
// The same bound for opaque blocks, whose mode-6 fit is held to odd
// endpoint values by the p-bits that keep alpha 255: close is farther there.
constexpr float kCloseOpaque = 160.0f;
// Two-subset partitions fitted in full after the pre-ranking: mode 1 on an
// opaque block (mode 3 on the best one only: on noisy blocks past the close
// bound it almost never wins), mode 7 on a block with alpha.
constexpr int kPartitionsOpaque = 10;
constexpr int kPartitionsAlpha = 8;
constexpr int kPartitionsMax = std::max(kPartitionsOpaque, kPartitionsAlpha);
// Error after the two-subset modes above which a block with alpha also tries
// modes 4 and 5 with channel rotations; an opaque block tries mode 5 with
// them above the second bound.
constexpr float kRotationsFrom = 4 * kGoodEnough;
constexpr float kRotationsFromOpaque = 8 * kGoodEnough;
// A close opaque block with a mode-6 error at or below kFlatter keeps mode
// 6; up to kFlatGrain it tries mode 3 on its best partition, above that mode 1,
// on its best two partitions from kGrainy on.
constexpr float kFlatter = 8.0f;
constexpr float kFlatGrain = 50.0f;
constexpr float kGrainy = 110.0f;
// Rounds of polish on the mode-6 fit of an opaque block.
constexpr int kPolishRounds6 = 3;
// Error after the two-subset modes above which an opaque block also tries
// the three-subset modes 2 and 0 (blocks of three colours, text on a
// background) over the best few three-subset partitions.
constexpr float kThreeFrom = 16 * kGoodEnough;
constexpr int kPartitions3 = 4;

struct Candidate {
  float err = 3.4e38f;
  Params params;
};

void lane_mask(std::uint16_t bits, v16f& m) {
  for (int i = 0; i < 16; ++i) m[i] = (bits >> i) & 1 ? 1.0f : 0.0f;
}

struct AllLanes {
  v16f v;
  AllLanes() { lane_mask(0xFFFF, v); }
};
const AllLanes kAll;

// Mode 6: one subset, RGBA with p-bits, 4-bit indices.
void try_mode6(const Block& b, bool opaque, Candidate& best) {
  const v16f& all = kAll.v;
  Fit f;
  if (opaque) {
    // Alpha is 255 everywhere and both p-bits are 1: alpha quantises to 127
    // and adds exactly nothing to any sum, so the colour channels alone give
    // the same fit at three quarters of the work.
    f = fit_subset<3>(b, all, 16.0f, FitCfg{7, 1, 4, 2, true, kPolishRounds6});
    f.q[0][3] = f.q[1][3] = 127;
  } else {
    f = fit_subset<4>(b, all, 16.0f, FitCfg{7, 1, 4, 2, false});
  }
  if (!(f.err < best.err)) return;
  Params pr;
  pr.mode = 6;
  for (int e = 0; e < 2; ++e) {
    std::memcpy(pr.q[0][e], f.q[e], 4);
    pr.p[0][e] = f.p[e];
  }
  for (int i = 0; i < 16; ++i) pr.index[i] = std::uint8_t(f.idx[i]);
  fix_anchor(pr.index, 16, 1, 0, 0, 0, pr.q[0], pr.p[0], 0, 4);
  best.err = f.err;
  best.params = pr;
}

// Modes 4 and 5 with channel rotations.
// `rotations` has bit r set for each rotation r to try; `mode4` adds mode 4.
void try_modes45(const Block& src, Candidate& best, int rotations, bool mode4) {
  const v16f& all = kAll.v;
  for (int rot = 0; rot < 4; ++rot) {
    if (!((rotations >> rot) & 1)) continue;
    Block b = src;
    if (rot) std::swap(b.ch[3], b.ch[rot - 1]);
    // Mode 5: colour 7 bits / 2-bit indices, scalar 8 bits / 2-bit indices.
    {
      Fit c = fit_subset<3>(b, all, 16.0f, FitCfg{7, 0, 2, 2});
      Fit a = fit_subset<1>(b, all, 16.0f, FitCfg{8, 0, 2, 2});
      float err = c.err + a.err;
      if (err < best.err) {
        Params pr;
        pr.mode = 5;
        pr.rotation = rot;
        for (int e = 0; e < 2; ++e) {
          for (int ch = 0; ch < 3; ++ch) pr.q[0][e][ch] = c.q[e][ch];
          pr.q[0][e][3] = a.q[e][3];
        }
        for (int i = 0; i < 16; ++i) {
          pr.index[i] = std::uint8_t(c.idx[i]);
          pr.index2[i] = std::uint8_t(a.idx[i]);
        }
        fix_anchor(pr.index, 4, 1, 0, 0, 0, pr.q[0], nullptr, 0, 3);
        fix_anchor(pr.index2, 4, 1, 0, 0, 0, pr.q[0], nullptr, 3, 4);
        best.err = err;
        best.params = pr;
      }
    }
    // Mode 4: colour 5 bits, scalar 6 bits; one of them gets 3-bit indices.
    if (mode4) {
      Fit c2 = fit_subset<3>(b, all, 16.0f, FitCfg{5, 0, 2, 2});
      Fit c3 = fit_subset<3>(b, all, 16.0f, FitCfg{5, 0, 3, 2});
      Fit a2 = fit_subset<1>(b, all, 16.0f, FitCfg{6, 0, 2, 2});
      Fit a3 = fit_subset<1>(b, all, 16.0f, FitCfg{6, 0, 3, 2});
      for (int sel = 0; sel < 2; ++sel) {
        const Fit& c = sel ? c3 : c2;
        const Fit& a = sel ? a2 : a3;
        float err = c.err + a.err;
        if (!(err < best.err)) continue;
        Params pr;
        pr.mode = 4;
        pr.rotation = rot;
        pr.selector = sel;
        for (int e = 0; e < 2; ++e) {
          for (int ch = 0; ch < 3; ++ch) pr.q[0][e][ch] = c.q[e][ch];
          pr.q[0][e][3] = a.q[e][3];
        }
        // index holds the 2-bit set, index2 the 3-bit set.
        std::uint8_t* ci = sel ? pr.index2 : pr.index;
        std::uint8_t* ai = sel ? pr.index : pr.index2;
        for (int i = 0; i < 16; ++i) {
          ci[i] = std::uint8_t(c.idx[i]);
          ai[i] = std::uint8_t(a.idx[i]);
        }
        fix_anchor(ci, sel ? 8 : 4, 1, 0, 0, 0, pr.q[0], nullptr, 0, 3);
        fix_anchor(ai, sel ? 4 : 8, 1, 0, 0, 0, pr.q[0], nullptr, 3, 4);
        best.err = err;
        best.params = pr;
      }
    }
  }
}

typedef short v16s __attribute__((vector_size(32)));

// The 64 two-subset partitions as lane masks: kPartMask.m[i][g] holds, for
// partitions 16g to 16g + 15, all ones where pixel i lies in subset 1.
struct PartitionMasks {
  v16s m[16][4];
  v16f n1[4];
  PartitionMasks() {
    for (int g = 0; g < 4; ++g) {
      for (int l = 0; l < 16; ++l) n1[g][l] = float(__builtin_popcount(kPartitions2[g * 16 + l]));
      for (int i = 0; i < 16; ++i)
        for (int l = 0; l < 16; ++l) m[i][g][l] = (kPartitions2[g * 16 + l] >> i) & 1 ? -1 : 0;
    }
  }
};
const PartitionMasks kPartMask;

// Merges the scores of partitions first..first+15 into the best `count` so far
// (`top` and `out` hold `n` of them, best first); an equal score keeps the
// earlier partition.
inline void keep_best16(const v16f& v, int first, float* top, int* out, int& n, int count) {
  for (int l = 0; l < 16; ++l) {
    const float score = v[l];
    if (n == count && !(score > top[count - 1])) continue;
    int at = n < count ? n++ : count - 1;
    while (at > 0 && score > top[at - 1]) {
      top[at] = top[at - 1];
      out[at] = out[at - 1];
      --at;
    }
    top[at] = score;
    out[at] = first + l;
  }
}

// Orders the partitions by how much of the spread of the first C channels
// (RGB or RGBA) the split into two subsets explains (between-subset sum of
// squares, the larger the better); gives the best `count` (at most
// kPartitionsMax), ties to the lower partition number. Sixteen partitions at
// a time, the sums in 16-bit lanes.
template <int C>
void rank_partitions_between(const std::uint8_t* px, int* out, int count) {
  static_assert(C == 3 || C == 4);
  int tot[C] = {};
  short p[C][16];
  for (int i = 0; i < 16; ++i)
    for (int c = 0; c < C; ++c) {
      p[c][i] = px[i * 4 + c];
      tot[c] += px[i * 4 + c];
    }
  float top[kPartitionsMax];
  int n = 0;
  float best1 = -1.0f;
  for (int g = 0; g < 4; ++g) {
    // One accumulator per channel, kept in registers.
    v16s s0 = {}, s1 = {}, s2 = {}, s3 = {};
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      const v16s m = kPartMask.m[i][g];
      s0 += m & p[0][i];
      s1 += m & p[1][i];
      s2 += m & p[2][i];
      if constexpr (C == 4) s3 += m & p[3][i];
    }
    const v16s si[4] = {s0, s1, s2, s3};
    const v16f n1 = kPartMask.n1[g], n0 = 16.0f - n1;
    v16f e1 = {}, e0 = {};
    for (int c = 0; c < C; ++c) {
      const v16f a1 = __builtin_convertvector(si[c], v16f), a0 = float(tot[c]) - a1;
      e1 += a1 * a1;
      e0 += a0 * a0;
    }
    const v16f v = e1 / n1 + e0 / n0;
    if (count == 1) {
      // The best alone: the first of the highest scores.
      for (int l = 0; l < 16; ++l)
        if (v[l] > best1) {
          best1 = v[l];
          out[0] = g * 16 + l;
        }
    } else {
      keep_best16(v, g * 16, top, out, n, count);
    }
  }
}

// Two-subset modes (1, 3 or 7) over the given partitions; the modes share
// each subset's principal axis.
template <int C>
void try_two_subsets(const Block& b, std::initializer_list<int> modes, const int* parts, int count,
                     Candidate& best) {
  for (int n = 0; n < count; ++n) {
    const int part = parts[n];
    const std::uint16_t bits1 = kPartitions2[part];
    const float n1 = float(__builtin_popcount(bits1));
    v16f m0, m1;
    lane_mask(std::uint16_t(~bits1), m0);
    lane_mask(bits1, m1);
    float ends[2][2][4];
    principal_ends<C>(b, m0, 16.0f - n1, ends[0][0], ends[0][1]);
    bool ends1 = false;
    for (const int mode : modes) {
      const ModeInfo& m = kModes[mode];
      const FitCfg cfg{m.color_bits, m.endpoint_pbits ? 1 : (m.shared_pbits ? 2 : 0), m.index_bits,
                       mode == 7 ? 2 : 1};
      const int k_count = 1 << m.index_bits;
      Fit f0 = fit_from<C>(b, m0, cfg, ends[0][0], ends[0][1]);
      if (!(f0.err < best.err)) continue;
      if (!ends1) {
        principal_ends<C>(b, m1, n1, ends[1][0], ends[1][1]);
        ends1 = true;
      }
      Fit f1 = fit_from<C>(b, m1, cfg, ends[1][0], ends[1][1]);
      float err = f0.err + f1.err;
      if (!(err < best.err)) continue;
      // A candidate that wins gets one round of polish on each subset.
      FitCfg pc = cfg;
      pc.polish = 1;
      polish<C>(b, m0, pc, f0);
      polish<C>(b, m1, pc, f1);
      err = f0.err + f1.err;
      Params pr;
      pr.mode = mode;
      pr.partition = part;
      const Fit* fits[2] = {&f0, &f1};
      for (int s = 0; s < 2; ++s)
        for (int e = 0; e < 2; ++e) {
          std::memcpy(pr.q[s][e], fits[s]->q[e], 4);
          pr.p[s][e] = fits[s]->p[e];
        }
      for (int i = 0; i < 16; ++i) pr.index[i] = std::uint8_t(fits[(bits1 >> i) & 1]->idx[i]);
      fix_anchor(pr.index, k_count, 2, part, 0, 0, pr.q[0], pr.p[0], 0, 4);
      fix_anchor(pr.index, k_count, 2, part, 1, kAnchor2[part], pr.q[1], pr.p[1], 0, 4);
      best.err = err;
      best.params = pr;
    }
  }
}

// The 64 three-subset partitions as lane masks of subsets 1 and 2, sixteen
// partitions at a time.
struct Partition3Masks {
  v16s m[2][16][4];
  v16f n[2][4];
  Partition3Masks() {
    for (int g = 0; g < 4; ++g)
      for (int l = 0; l < 16; ++l) {
        const int part = g * 16 + l;
        for (int k = 0; k < 2; ++k) n[k][g][l] = 0;
        for (int i = 0; i < 16; ++i) {
          const int sub = subset_of(3, part, i);
          for (int k = 0; k < 2; ++k) m[k][i][g][l] = sub == k + 1 ? -1 : 0;
          if (sub) n[sub - 1][g][l] += 1;
        }
      }
  }
};
const Partition3Masks kPart3Mask;

// As rank_partitions_between<3>, for the three-subset partitions.
void rank_partitions3_rgb(const std::uint8_t* px, int* out, int count) {
  int tot[3] = {};
  for (int i = 0; i < 16; ++i)
    for (int c = 0; c < 3; ++c) tot[c] += px[i * 4 + c];
  const float total[3] = {float(tot[0]), float(tot[1]), float(tot[2])};
  float top[kPartitions3];
  int n = 0;
  for (int g = 0; g < 4; ++g) {
    v16s si[2][3] = {};
    for (int i = 0; i < 16; ++i)
      for (int k = 0; k < 2; ++k) {
        const v16s& m = kPart3Mask.m[k][i][g];
        for (int c = 0; c < 3; ++c) si[k][c] += m & short(px[i * 4 + c]);
      }
    v16f s1[3], s2[3], s0[3];
    for (int c = 0; c < 3; ++c) {
      s1[c] = __builtin_convertvector(si[0][c], v16f);
      s2[c] = __builtin_convertvector(si[1][c], v16f);
      s0[c] = total[c] - s1[c] - s2[c];
    }
    const v16f n1 = kPart3Mask.n[0][g], n2 = kPart3Mask.n[1][g], n0 = 16.0f - n1 - n2;
    v16f v = (s0[0] * s0[0] + s0[1] * s0[1] + s0[2] * s0[2]) / n0 +
             (s1[0] * s1[0] + s1[1] * s1[1] + s1[2] * s1[2]) / n1 +
             (s2[0] * s2[0] + s2[1] * s2[1] + s2[2] * s2[2]) / n2;
    keep_best16(v, g * 16, top, out, n, count);
  }
}

// Three-subset modes (0, 2) of an opaque block over the given partitions.
void try_three_subsets(const Block& b, std::initializer_list<int> modes, const int* parts,
                       int count, Candidate& best) {
  for (int n = 0; n < count; ++n) {
    const int part = parts[n];
    v16f mk[3];
    float cnt[3] = {};
    for (int k = 0; k < 3; ++k) mk[k] = b.ch[0] * 0.0f;
    for (int i = 0; i < 16; ++i) {
      const int sub = subset_of(3, part, i);
      mk[sub][i] = 1.0f;
      cnt[sub] += 1;
    }
    float ends[3][2][4];
    int have = 0;
    for (const int mode : modes) {
      const ModeInfo& m = kModes[mode];
      if (part >> m.partition_bits) continue;
      const FitCfg cfg{m.color_bits, m.endpoint_pbits ? 1 : 0, m.index_bits, 1};
      const int k_count = 1 << m.index_bits;
      Fit f[3];
      float err = 0;
      int k = 0;
      for (; k < 3; ++k) {
        if (have <= k) {
          principal_ends<3>(b, mk[k], cnt[k], ends[k][0], ends[k][1]);
          have = k + 1;
        }
        f[k] = fit_from<3>(b, mk[k], cfg, ends[k][0], ends[k][1]);
        err += f[k].err;
        if (!(err < best.err)) break;
      }
      if (k < 3) continue;
      Params pr;
      pr.mode = mode;
      pr.partition = part;
      for (int s = 0; s < 3; ++s)
        for (int e = 0; e < 2; ++e) {
          std::memcpy(pr.q[s][e], f[s].q[e], 4);
          pr.p[s][e] = f[s].p[e];
        }
      for (int i = 0; i < 16; ++i) pr.index[i] = std::uint8_t(f[subset_of(3, part, i)].idx[i]);
      fix_anchor(pr.index, k_count, 3, part, 0, 0, pr.q[0], pr.p[0], 0, 4);
      fix_anchor(pr.index, k_count, 3, part, 1, kAnchor3a[part], pr.q[1], pr.p[1], 0, 4);
      fix_anchor(pr.index, k_count, 3, part, 2, kAnchor3b[part], pr.q[2], pr.p[2], 0, 4);
      best.err = err;
      best.params = pr;
    }
  }
}

}  // namespace

Bc7Block encode_block(const std::uint8_t* px, const Bc7Options& options) {
  Bc7Block out{};
  bool solid = !options.mode6_only, opaque = true;
  for (int i = 1; i < 16 && solid; ++i) solid = std::memcmp(px, px + i * 4, 4) == 0;
  if (solid) {
    const SolidTables& st = solid_tables();
    int e0 = 0, e1 = 0;
    for (int c = 0; c < 3; ++c) {
      e0 += st.e[0][px[c]].err;
      e1 += st.e[1][px[c]].err;
    }
    const int sel = e1 < e0 ? 1 : 0;
    Params pr;
    pr.mode = 5;
    for (int c = 0; c < 3; ++c) {
      pr.q[0][0][c] = st.e[sel][px[c]].q0;
      pr.q[0][1][c] = st.e[sel][px[c]].q1;
    }
    pr.q[0][0][3] = pr.q[0][1][3] = px[3];
    std::memset(pr.index, sel, 16);
    pack(pr, out.data());
    return out;
  }
  Block b;
  for (int i = 0; i < 16; ++i) {
    for (int c = 0; c < 4; ++c) b.ch[c][i] = float(px[i * 4 + c]);
    opaque = opaque && px[i * 4 + 3] == 255;
  }
  Candidate best;
  try_mode6(b, opaque, best);
  if (best.err > (opaque ? kCloseOpaque : kGoodEnough) && !options.mode6_only) {
    int parts[kPartitionsMax];
    if (opaque) {
      rank_partitions_between<3>(px, parts, kPartitionsOpaque);
      try_two_subsets<3>(b, {3, 1}, parts, 1, best);
      try_two_subsets<3>(b, {1}, parts + 1, kPartitionsOpaque - 1, best);
      if (best.err > kThreeFrom) {
        int parts3[kPartitions3];
        rank_partitions3_rgb(px, parts3, kPartitions3);
        try_three_subsets(b, {2, 0}, parts3, kPartitions3, best);
      }
      // Modes 4 and 5 without rotation cannot beat mode 6 on an opaque block;
      // with one they give a colour channel indices of its own, which pays
      // only where the other modes left a large error.
      if (best.err > kRotationsFromOpaque) try_modes45(b, best, 0b1110, false);
    } else {
      try_modes45(b, best, 0b0001, true);
      rank_partitions_between<4>(px, parts, kPartitionsAlpha);
      try_two_subsets<4>(b, {7}, parts, kPartitionsAlpha, best);
      // A colour channel swapped with alpha pays only where the error is
      // still large.
      if (best.err > kRotationsFrom) try_modes45(b, best, 0b1110, true);
    }
  } else if (best.err > kFlatter && opaque && !options.mode6_only) {
    // A close fit already: one more mode on the best partition or two. Mode 3
    // (8-bit endpoints) where the fit is very close, flat areas with grain;
    // mode 1 (3-bit indices) where noise is left, which a second line fits.
    int part[2];
    const int count = best.err >= kGrainy ? 2 : 1;
    rank_partitions_between<3>(px, part, count);
    if (best.err < kFlatGrain)
      try_two_subsets<3>(b, {3}, part, count, best);
    else
      try_two_subsets<3>(b, {1}, part, count, best);
  }
  pack(best.params, out.data());
  return out;
}

void encode_area(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                 std::size_t stride, std::uint8_t* out, const Bc7Options& options) {
  std::uint8_t px[64];
  for (std::uint32_t by = 0; by < height / 4; ++by)
    for (std::uint32_t bx = 0; bx < width / 4; ++bx) {
      for (int r = 0; r < 4; ++r)
        std::memcpy(px + r * 16, rgba + (std::size_t(by) * 4 + r) * stride + std::size_t(bx) * 16,
                    16);
      const Bc7Block b = encode_block(px, options);
      std::memcpy(out, b.data(), 16);
      out += 16;
    }
}

}  // namespace vk::bc7::VK_BC7_ISA
