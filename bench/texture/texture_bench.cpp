// Texture benchmark: a generated livery-like RGBA image (fixed seed), its DDS
// of level 1 (half size with every mip level), and the figures that matter:
// BC7 encode throughput on one thread and on all threads, RGB and alpha PSNR
// against the encoder's input (and for a mode-6-only encoding), the whole
// PNG -> DDS time and its peak memory (measured in a child process).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <oneapi/tbb/global_control.h>

#include "dds/bc7.h"
#include "dds/dds_file.h"
#include "texture/image.h"
#include "texture/livery_image.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Psnr {
  double rgb, alpha;
};

Psnr psnr(const vk::Image& a, const vk::Image& b) {
  double se[2] = {};
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    double d = double(a.pixels[i]) - double(b.pixels[i]);
    se[i % 4 == 3] += d * d;
  }
  const double n = double(a.width) * a.height;
  auto db = [](double mse) { return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse); };
  return {db(se[0] / (3 * n)), db(se[1] / n)};
}

// Encodes every level of the chain; gives megapixels per second.
double encode_rate(const std::vector<vk::Image>& chain, int threads, double& secs) {
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
  double pixels = 0;
  for (const auto& l : chain) pixels += double(l.width) * l.height;
  auto t0 = Clock::now();
  for (const auto& l : chain) {
    auto blocks = vk::bc7_encode_image(l);
    if (blocks.empty()) std::abort();
  }
  secs = seconds_since(t0);
  return pixels / secs / 1e6;
}

int png_to_dds(const char* png, const char* dest) {
  auto t0 = Clock::now();
  auto st = vk::generate_dds_from_png(png, {{vk::Variant{1}, dest}});
  const double secs = seconds_since(t0);
  if (!st.ok()) {
    std::fprintf(stderr, "PNG -> DDS failed: %s\n", vk::error_text(st.error()).c_str());
    return 1;
  }
  std::printf("PNG -> DDS (level 1, all threads): %.3f s\n", secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--png-to-dds") == 0) return png_to_dds(argv[2], argv[3]);
  std::uint32_t size = 4096, seed = 20240611;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size") == 0) size = std::uint32_t(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--seed") == 0) seed = std::uint32_t(std::atoi(argv[i + 1]));
  }
  const int cores = int(std::thread::hardware_concurrency());
  std::printf("livery image %ux%u, seed %u, %d hardware threads\n", size, size, seed, cores);

  auto t0 = Clock::now();
  vk::Image source = vk::bench::make_livery_image(size, seed);
  std::printf("generated in %.2f s\n", seconds_since(t0));

  char dir_template[] = "/tmp/bench_texture_XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (!dir) return 1;
  const std::string png_path = std::string(dir) + "/decals.png";
  const std::string dds_path = std::string(dir) + "/decals_1.dds";
  {
    auto png = vk::encode_png(source);
    if (!png) return 1;
    std::FILE* f = std::fopen(png_path.c_str(), "wb");
    if (!f || std::fwrite(png->data(), 1, png->size(), f) != png->size()) return 1;
    std::fclose(f);
    std::printf("PNG source: %.1f MB\n", double(png->size()) / 1e6);
  }

  // Level 1 as the generation makes it: Lanczos3 to half size, then the chain.
  const vk::Image level1 = vk::resize(source, std::max(1u, size / 2), std::max(1u, size / 2),
                                      vk::ResizeFilter::Lanczos3);
  source = vk::Image();
  const std::vector<vk::Image> chain = vk::build_mip_chain(level1);
  double mp = 0;
  for (const auto& l : chain) mp += double(l.width) * l.height / 1e6;
  std::printf("level 1: %ux%u, %zu mip levels, %.2f MP in all\n", level1.width, level1.height,
              chain.size(), mp);

  double s1 = 0, sn = 0;
  const double rate1 = encode_rate(chain, 1, s1);
  const double raten = encode_rate(chain, cores, sn);
  std::printf("encode, 1 thread:   %.2f MP/s (%.2f s)\n", rate1, s1);
  std::printf("encode, %d threads: %.2f MP/s (%.2f s), %.1fx one thread\n", cores, raten, sn,
              raten / rate1);

  const auto blocks = vk::bc7_encode_image(level1);
  const Psnr q = psnr(level1, vk::bc7_decode_image(blocks, level1.width, level1.height));
  const auto blocks6 = vk::bc7_encode_image(level1, vk::Bc7Options{.mode6_only = true});
  const Psnr q6 = psnr(level1, vk::bc7_decode_image(blocks6, level1.width, level1.height));
  std::printf("PSNR level 1:            RGB %.2f dB, alpha %.2f dB\n", q.rgb, q.alpha);
  std::printf("PSNR level 1, mode 6 only: RGB %.2f dB, alpha %.2f dB\n", q6.rgb, q6.alpha);

  {
    auto t1 = Clock::now();
    auto decoded = vk::read_png_file(png_path);
    if (!decoded) return 1;
    std::printf("PNG decoding alone: %.3f s\n", seconds_since(t1));
    t1 = Clock::now();
    vk::Image half = vk::resize(*decoded, size / 2, size / 2, vk::ResizeFilter::Lanczos3);
    std::printf("Lanczos3 to level 1 alone (all threads): %.3f s\n", seconds_since(t1));
  }

  // The whole PNG -> DDS step in a fresh process, so its peak memory is its own.
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/proc/self/exe", argv[0], "--png-to-dds", png_path.c_str(), dds_path.c_str(),
            static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  struct rusage ru {};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  std::printf("peak memory of PNG -> DDS: %.1f MB\n", double(ru.ru_maxrss) / 1024.0);
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak memory of this benchmark: %.1f MB\n", double(ru.ru_maxrss) / 1024.0);
  std::remove(dds_path.c_str());
  std::remove(png_path.c_str());
  ::rmdir(dir);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
