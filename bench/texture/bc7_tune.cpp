// BC7 tuning aid (not part of ctest): encodes the photograph, the carbon weave
// and the livery-like picture of compare-bc7 on one thread and prints, per
// picture, RGB PSNR (our decoder), the speed by the thread's CPU time, and per
// mode the share of blocks and of the squared error.
//   bc7_tune PHOTO.png [runs]
// Environment: TUNE_ONLY=photo,carbon picks pictures; TUNE_HIST=1 adds the
// error by bucket of the mode-6-only error; TUNE_M6=1 encodes mode 6 alone;
// TUNE_STRIDE=n encodes every n-th band of four rows only (with
// TUNE_SAVE=prefix it writes those bands as prefix<picture>.png instead);
// TUNE_RAW=1 encodes the PNG given once and prints nothing. The last two give
// small, steady inputs for instruction counts under callgrind, e.g.
//   valgrind --tool=callgrind --collect-atstart=no
//     --toggle-collect='vk::bc7_encode_image*' bc7_tune bands.png
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "dds/bc7.h"
#include "texture/carbon_image.h"
#include "texture/image.h"
#include "texture/livery_image.h"

namespace {

double cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void report(const char* name, const vk::Image& pic, int runs) {
  if (std::getenv("TUNE_NOENC")) return;
  if (const char* st = std::getenv("TUNE_STRIDE")) {
    // Every n-th band of four rows, for instruction counts under callgrind.
    const std::uint32_t n = std::uint32_t(std::atoi(st));
    vk::Image part(pic.width, pic.height / n);
    for (std::uint32_t y = 0; y < part.height; ++y)
      std::memcpy(part.row(y), pic.row((y / 4) * 4 * n + y % 4), std::size_t(pic.width) * 4);
    if (const char* save = std::getenv("TUNE_SAVE")) {
      auto png = vk::encode_png(part);
      std::FILE* f = std::fopen((std::string(save) + name + ".png").c_str(), "wb");
      std::fwrite(png->data(), 1, png->size(), f);
      std::fclose(f);
      return;
    }
    tbb::global_control gc1(tbb::global_control::max_allowed_parallelism, 1);
    vk::bc7_encode_image(part);
    return;
  }
  if (std::getenv("TUNE_ENCONLY")) {
    tbb::global_control gc1(tbb::global_control::max_allowed_parallelism, 1);
    for (int r = 0; r < runs; ++r) vk::bc7_encode_image(pic);
    return;
  }
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, 1);
  std::vector<std::uint8_t> blocks;
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    const double t0 = cpu_now();
    blocks =
        vk::bc7_encode_image(pic, vk::Bc7Options{.mode6_only = std::getenv("TUNE_M6") != nullptr});
    best = std::min(best, cpu_now() - t0);
  }
  const std::uint32_t bw = pic.width / 4, bh = pic.height / 4;
  double se_mode[9] = {}, n_mode[9] = {}, se = 0, alpha_off = 0;
  std::uint8_t px[64];
  for (std::uint32_t by = 0; by < bh; ++by)
    for (std::uint32_t bx = 0; bx < bw; ++bx) {
      const std::uint8_t* blk = blocks.data() + (std::size_t(by) * bw + bx) * 16;
      vk::bc7_decode_block(blk, px);
      const int mode = blk[0] ? __builtin_ctz(blk[0]) : 8;
      double s = 0;
      for (int r = 0; r < 4; ++r)
        for (int x = 0; x < 4; ++x) {
          const std::uint8_t* src = pic.row(by * 4 + r) + (bx * 4 + x) * 4;
          const std::uint8_t* got = px + (r * 4 + x) * 4;
          for (int c = 0; c < 3; ++c) s += double(src[c] - got[c]) * (src[c] - got[c]);
          alpha_off += src[3] != got[3];
        }
      se += s;
      se_mode[mode] += s;
      n_mode[mode] += 1;
    }
  if (std::getenv("TUNE_HIST")) {
    // Per bucket of the mode-6 error: blocks, mode-6 error, final error.
    const double edges[] = {0, 20, 40, 80, 160, 320, 640, 1280, 2560, 1e30};
    double cnt[9] = {}, e6[9] = {}, ef[9] = {};
    std::uint8_t in[64], o6[64], of[64];
    for (std::uint32_t by = 0; by < bh; ++by)
      for (std::uint32_t bx = 0; bx < bw; ++bx) {
        for (int r = 0; r < 4; ++r) std::memcpy(in + r * 16, pic.row(by * 4 + r) + bx * 16, 16);
        auto b6 = vk::bc7_encode_block(in, vk::Bc7Options{.mode6_only = true});
        vk::bc7_decode_block(b6.data(), o6);
        vk::bc7_decode_block(blocks.data() + (std::size_t(by) * bw + bx) * 16, of);
        double s6 = 0, sf = 0;
        for (int i = 0; i < 64; ++i) {
          if (i % 4 == 3) continue;
          s6 += double(in[i] - o6[i]) * (in[i] - o6[i]);
          sf += double(in[i] - of[i]) * (in[i] - of[i]);
        }
        int k = 0;
        while (s6 >= edges[k + 1]) ++k;
        cnt[k] += 1, e6[k] += s6, ef[k] += sf;
      }
    for (int k = 0; k < 9; ++k)
      std::printf("  m6err [%5.0f,%5.0f): %5.1f%% blocks, m6 %8.0f final %8.0f gain %7.0f\n",
                  edges[k], edges[k + 1] > 1e29 ? 99999 : edges[k + 1], 100 * cnt[k] / (bw * bh),
                  e6[k] / 1e3, ef[k] / 1e3, (e6[k] - ef[k]) / 1e3);
  }
  const double n = double(pic.width) * pic.height;
  const double mse = se / (3 * n);
  std::printf("%-7s %6.3f dB %6.3f MP/s alpha-off %.2f%% |", name, 10 * std::log10(65025.0 / mse),
              n / best / 1e6, 100 * alpha_off / n);
  for (int m = 0; m < 8; ++m)
    if (n_mode[m] > 0)
      std::printf(" m%d %4.1f%%/%4.1f%%", m, 100 * n_mode[m] / (bw * bh), 100 * se_mode[m] / se);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::getenv("TUNE_RAW")) {
    // Encodes the given PNG once (instruction counts under callgrind).
    auto img = vk::read_png_file(argv[1]);
    if (!img) return 1;
    tbb::global_control gc1(tbb::global_control::max_allowed_parallelism, 1);
    vk::bc7_encode_image(*img);
    return 0;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 2;
  const char* only = std::getenv("TUNE_ONLY");
  auto want = [&](const char* n) {
    return !only || std::string(only).find(n) != std::string::npos;
  };
  if (want("photo")) {
    auto photo = vk::read_png_file(argv[1]);
    if (!photo) return 1;
    report("photo", *photo, runs);
  }
  if (want("carbon")) report("carbon", vk::bench::make_carbon_image(2048, 7), runs);
  if (want("livery")) report("livery", vk::bench::make_livery_image(2048, 20240611), runs);
  return 0;
}
