// Texture benchmark: a generated livery-like RGBA image (fixed seed), its DDS
// of level 1 (half size with every mip level), and the figures that matter:
// BC7 encode throughput on one thread and on all threads, RGB and alpha PSNR
// against the encoder's input (and for a mode-6-only encoding), the whole
// PNG -> DDS time and its peak memory (measured in a child process).
//
// With --peer BC7ENC [--photo PNG] [--photo4k PNG] [--runs N] it instead
// times, first, the command generate_dds end to end on a livery with two
// 4096 x 4096 sources (decals: the livery-like picture, sponsors: the
// photograph at 4096, levels 0 and 1) on one thread and on all, and gives the
// ratio; then it compares our BC7 encoder with the peer's (the bc7enc tool,
// quality levels 2 and 4, one thread) on a 2048 x 2048 livery-like picture,
// a photograph and a carbon-weave picture: RGB PSNR of both, each decoded by
// the same independent decoder (Pillow), speed per thread and the ratios, and
// our 8-thread scaling. compare-bc7 beside this file fetches the peer and the
// photograph and runs it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "app/app_state.h"
#include "bench_support.h"
#include "commands/commands.h"
#include "dds/bc7.h"
#include "dds/dds_file.h"
#include "settings/store.h"
#include "sync/state.h"
#include "texture/carbon_image.h"
#include "texture/image.h"
#include "texture/livery_image.h"

namespace {

using vk::bench::Clock;
using vk::bench::NullApp;
using vk::bench::seconds_since;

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

// The fastest of several runs: on a machine that other work keeps busy, the
// run least slowed down by it (used for ours and the peer's alike).
double fastest(const std::vector<double>& v) {
  return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

bool write_bytes(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

std::string read_bytes(const std::string& path) {
  std::string out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Runs a shell command; gives its standard output and error, or nothing when
// it fails.
std::optional<std::string> run(const std::string& cmd) {
  std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

std::string quote(const std::string& s) {
  return "'" + s + "'";
}

const char* kPillowDecode = R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
im.load()
open(sys.argv[2], 'wb').write(im.convert('RGBA').tobytes())
)";

// RGB PSNR of a DDS file against `source`, decoded by Pillow; -1 on failure.
// `alpha_off` gets the share of pixels whose alpha differs from the source's.
double pillow_rgb_psnr(const std::string& dir, const std::string& dds, const vk::Image& source,
                       double& alpha_off) {
  const std::string raw = dir + "/decoded.raw", script = dir + "/decode.py";
  if (!write_bytes(script, kPillowDecode) ||
      !run("/usr/bin/python3 " + quote(script) + " " + quote(dds) + " " + quote(raw)))
    return -1;
  const std::string px = read_bytes(raw);
  std::remove(raw.c_str());
  if (px.size() != source.pixels.size()) return -1;
  double se = 0, off = 0;
  for (std::size_t i = 0; i < px.size(); ++i) {
    if (i % 4 == 3) {
      off += std::uint8_t(px[i]) != source.pixels[i];
      continue;
    }
    const double d = double(std::uint8_t(px[i])) - double(source.pixels[i]);
    se += d * d;
  }
  alpha_off = off / (double(source.width) * source.height);
  const double mse = se / (3.0 * double(source.width) * source.height);
  return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct Row {
  double psnr = -1, mps = 0, cpu_mps = 0, alpha_off = 0;
};

// The 1, 5 and 15 minute load averages.
std::string load_average() {
  std::string l = read_bytes("/proc/loadavg");
  return l.substr(0, l.find(' ', l.find(' ', l.find(' ') + 1) + 1));
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Our encoder on one picture: PSNR, one-thread speed and the speed on `cores`
// threads (the fastest of `runs`).
Row ours(const std::string& dir, const std::string& name, const vk::Image& pic, int runs, int cores,
         double& rate_n) {
  const double mp = double(pic.width) * pic.height / 1e6;
  std::vector<double> t1, tn, c1;
  std::vector<std::uint8_t> blocks;
  for (int r = 0; r < runs; ++r) {
    {
      tbb::global_control gc(tbb::global_control::max_allowed_parallelism, 1);
      auto t0 = Clock::now();
      const double cpu0 = thread_cpu_seconds();
      blocks = vk::bc7_encode_image(pic);
      c1.push_back(thread_cpu_seconds() - cpu0);
      t1.push_back(seconds_since(t0));
    }
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, cores);
    auto t0 = Clock::now();
    auto again = vk::bc7_encode_image(pic);
    tn.push_back(seconds_since(t0));
    if (again != blocks)
      std::printf("  !! %s: bytes differ between 1 and %d threads\n", name.c_str(), cores);
  }
  const std::string dds = dir + "/" + name + "_ours.dds";
  std::string file = vk::dds_header(pic.width, pic.height, 1);
  file.append(reinterpret_cast<const char*>(blocks.data()), blocks.size());
  Row row;
  if (write_bytes(dds, file)) row.psnr = pillow_rgb_psnr(dir, dds, pic, row.alpha_off);
  std::remove(dds.c_str());
  row.mps = mp / fastest(t1);
  row.cpu_mps = mp / fastest(c1);
  rate_n = mp / fastest(tn);
  return row;
}

// The peer on one thread at a quality level: its own encoding time (without
// reading the PNG), the fastest of `runs`.
Row peer(const std::string& dir, const std::string& bin, const std::string& png,
         const std::string& name, const vk::Image& pic, int level, int runs) {
  const std::string dds = dir + "/" + name + "_peer.dds";
  std::vector<double> times;
  Row row;
  for (int r = 0; r < runs; ++r) {
    auto out = run("cd " + quote(dir) + " && OMP_NUM_THREADS=1 " + quote(bin) + " -g -u" +
                   std::to_string(level) + " " + quote(png) + " " + quote(dds));
    const char* key = "Total encoding time:";
    std::size_t at = out ? out->find(key) : std::string::npos;
    if (at == std::string::npos) {
      std::printf("  !! peer failed: %s\n", out ? out->c_str() : "could not run");
      return row;
    }
    times.push_back(std::atof(out->c_str() + at + std::strlen(key)));
  }
  row.psnr = pillow_rgb_psnr(dir, dds, pic, row.alpha_off);
  std::remove(dds.c_str());
  row.mps = double(pic.width) * pic.height / 1e6 / fastest(times);
  return row;
}

// The command generate_dds (force) on an ACC livery whose folder holds the
// two sources, with the levels 0 and 1: wall time on `threads` threads, and
// the bytes of the files it wrote (to compare thread counts).
struct E2e {
  double secs = -1;
  std::string files;
};

E2e generate_dds_once(vk::AppState& state, NullApp& app, const vk::LiveryState& item, int threads) {
  E2e r;
  // The livery as the sync left it (the command's refresh forgets the files
  // that the service does not list).
  vk::upsert_sync_item(*state.sync_state, app, item);
  const std::filesystem::path& folder = item.folder;
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
  vk::commands::Ctx ctx{state, app};
  auto t0 = Clock::now();
  auto reply = vk::commands::generate_dds(ctx, 1, true);
  r.secs = seconds_since(t0);
  if (!reply) {
    std::printf("  !! generate_dds failed: %s\n", vk::error_text(reply.error()).c_str());
    r.secs = -1;
    return r;
  }
  for (const char* name : {"decals_0.dds", "decals_1.dds", "sponsors_0.dds", "sponsors_1.dds"}) {
    const std::string bytes = read_bytes((folder / name).string());
    if (bytes.empty()) {
      std::printf("  !! %s was not written\n", name);
      r.secs = -1;
    }
    r.files += bytes;
  }
  const std::optional<vk::LiveryState> after = vk::get_sync_item(*state.sync_state, 1);
  for (const auto& d : after->dds_files)
    if (d.status != vk::DdsStatus::Generated) {
      std::printf("  !! %s ended %s\n", d.name.c_str(),
                  std::string(vk::dds_status_name(d.status)).c_str());
      r.secs = -1;
    }
  return r;
}

// generate_dds end to end on one thread and on `cores`; false on a failure.
bool end_to_end(const std::string& dir, const vk::Image& decals, const vk::Image& sponsors,
                int runs, int cores) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(dir) / "e2e";
  const fs::path folder = root / "acc" / "Liveries" / "two_sources";
  fs::create_directories(folder);
  for (auto [name, pic] :
       {std::pair{"decals.png", &decals}, std::pair{"sponsors.png", &sponsors}}) {
    auto png = vk::encode_png(*pic);
    if (!png || !write_bytes((folder / name).string(), *png)) return false;
  }
  vk::Settings s = vk::default_settings();
  s.generate_dds = true;
  s.dds_variants = "0,1";
  s.acc_documents_folder = (root / "acc").string();
  s.livery_folder = (root / "acc" / "Liveries").string();
  s.acc_cars_folder = (root / "acc" / "Cars").string();
  vk::AppState state;
  state.settings_path = root / "config" / "settings.ini";
  vk::KeyProtection keys;
  keys.key_folder = root / "keys";
  keys.use_secret_service = false;
  state.settings =
      std::make_shared<vk::SettingsStore>(state.settings_path, vk::IniDocument{}, s, keys);
  state.sync_state = std::make_shared<vk::SyncState>();
  vk::LiveryState item;
  item.id = 1;
  item.livery.id = 1;
  item.livery.game = vk::Game::Acc;
  item.livery.folder_name = "two_sources";
  item.folder = folder;
  for (const char* name : {"decals.png", "sponsors.png"}) {
    vk::FileState f;
    f.name = name;
    f.status = vk::FileStatus::Unchanged;
    f.local_path = folder / name;
    item.livery_files.push_back(std::move(f));
  }
  NullApp app;

  std::vector<double> t1, tn;
  bool ok = true;
  for (int r = 0; r < runs; ++r) {
    const E2e one = generate_dds_once(state, app, item, 1);
    const E2e all = generate_dds_once(state, app, item, cores);
    if (one.secs < 0 || all.secs < 0) return false;
    if (one.files != all.files) {
      std::printf("  !! the DDS files differ between 1 and %d threads\n", cores);
      ok = false;
    }
    t1.push_back(one.secs);
    tn.push_back(all.secs);
  }
  const double a = fastest(t1), b = fastest(tn);
  std::printf(
      "generate_dds end to end: livery with decals.png (livery-like picture) and\n"
      "sponsors.png (the photograph), both %ux%u, levels 0 and 1 (four DDS files),\n"
      "fastest of %d run(s)\n",
      decals.width, decals.height, runs);
  std::printf("  1 thread:   %7.3f s\n", a);
  std::printf("  %d threads: %7.3f s\n", cores, b);
  std::printf("  ratio: %.2fx (goal: at least 6x on 8 threads: %s); identical files: %s\n", a / b,
              a / b >= 6.0 ? "met" : "NOT met", ok ? "yes" : "NO");
  // Decoding a PNG runs on one thread: decals.png decodes while the pool
  // encodes level 0 of decals_0.dds band by band, and sponsors.png is read and
  // decoded on a thread of its own while decals.png is made.
  double first = 0, second = 0;
  for (auto [name, secs] : {std::pair{"decals.png", &first}, std::pair{"sponsors.png", &second}}) {
    auto t0 = Clock::now();
    const std::string png = read_bytes((folder / name).string());
    if (!vk::decode_png(png)) return false;
    *secs = seconds_since(t0);
  }
  std::printf(
      "  reading and decoding (one thread each, overlapping with the encoding): decals.png\n"
      "  %.3f s (%.0f%% of the one-thread time), sponsors.png %.3f s\n\n",
      first, 100 * first / a, second);
  fs::remove_all(root);
  return ok;
}

int compare(const std::string& peer_bin, const std::string& photo, const std::string& photo4k,
            int runs, int e2e_runs) {
  const int cores = int(std::thread::hardware_concurrency());
  char dir_template[] = "/tmp/bench_bc7_XXXXXX";
  const char* dir_c = ::mkdtemp(dir_template);
  if (!dir_c) return 1;
  const std::string dir = dir_c;
  struct Picture {
    std::string name, what;
    vk::Image image;
  };
  std::vector<Picture> pictures;
  pictures.push_back({"livery", "generated livery-like picture, seed 20240611",
                      vk::bench::make_livery_image(2048, 20240611)});
  if (!photo.empty()) {
    auto img = vk::read_png_file(photo);
    if (!img) {
      std::fprintf(stderr, "cannot read %s\n", photo.c_str());
      return 1;
    }
    pictures.push_back({"photo", photo, std::move(*img)});
  }
  pictures.push_back({"carbon", "generated carbon-weave picture (2/2 twill, fine noise), seed 7",
                      vk::bench::make_carbon_image(2048, 7)});
  std::printf("machine load: %s\n", load_average().c_str());
  if (e2e_runs > 0) {
    vk::Image sponsors;
    if (!photo4k.empty()) {
      auto img = vk::read_png_file(photo4k);
      if (img) sponsors = std::move(*img);
    }
    if (sponsors.empty()) sponsors = vk::bench::make_carbon_image(4096, 7);
    if (!end_to_end(dir, vk::bench::make_livery_image(4096, 20240611), sponsors, e2e_runs, cores))
      return 1;
    std::printf("machine load: %s\n", load_average().c_str());
  }
  if (runs == 0) {
    ::rmdir(dir.c_str());
    return 0;
  }
  std::printf("BC7, fastest of %d run(s) each; PSNR over RGB, every DDS decoded by Pillow\n", runs);
  std::printf("peer: %s (-u2 and -u4, OMP_NUM_THREADS=1, its own encoding time)\n\n",
              peer_bin.c_str());
  int status = 0;
  for (const Picture& p : pictures) {
    const std::string png = dir + "/" + p.name + ".png";
    auto bytes = vk::encode_png(p.image);
    if (!bytes || !write_bytes(png, *bytes)) return 1;
    double rate_n = 0;
    const Row o = ours(dir, p.name, p.image, runs, cores, rate_n);
    // "--peer -" measures ours alone (quick checks while tuning).
    const bool with_peer = peer_bin != "-";
    const Row u2 = with_peer ? peer(dir, peer_bin, png, p.name, p.image, 2, runs) : Row{};
    const Row u4 = with_peer ? peer(dir, peer_bin, png, p.name, p.image, 4, runs) : Row{};
    std::remove(png.c_str());
    std::printf("%s: %s, %ux%u\n", p.name.c_str(), p.what.c_str(), p.image.width, p.image.height);
    std::printf("  %-10s %8s %14s %16s\n", "encoder", "RGB dB", "MP/s (1 thr)", "alpha off (px)");
    std::printf("  %-10s %8.2f %14.3f %15.2f%%   (%.3f MP/s by its thread's CPU time)\n", "ours",
                o.psnr, o.mps, 100 * o.alpha_off, o.cpu_mps);
    std::printf("  %-10s %8.2f %14.3f %15.2f%%\n", "peer -u2", u2.psnr, u2.mps, 100 * u2.alpha_off);
    std::printf("  %-10s %8.2f %14.3f %15.2f%%\n", "peer -u4", u4.psnr, u4.mps, 100 * u4.alpha_off);
    std::printf("  ours - peer -u4: %+.2f dB; ours / peer -u2 speed: %.2fx (ours / -u4: %.2fx)\n",
                o.psnr - u4.psnr, o.mps / u2.mps, o.mps / u4.mps);
    std::printf("  ours on %d threads: %.2f MP/s, %.2fx one thread\n", cores, rate_n,
                rate_n / o.mps);
    const bool met = o.psnr >= u2.psnr && o.mps >= u2.mps;
    std::printf(
        "  ours - peer -u2: %+.2f dB; goal (>= -u2 speed per thread at >= its RGB dB): %s\n\n",
        o.psnr - u2.psnr, met ? "met" : "NOT met");
    if (o.psnr < 0 || (with_peer && (u2.psnr < 0 || u4.psnr < 0))) status = 1;
  }
  std::printf("machine load: %s\n", load_average().c_str());
  ::rmdir(dir.c_str());
  return status;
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
  std::string peer_bin, photo, photo4k;
  int runs = 3, e2e_runs = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size") == 0) size = std::uint32_t(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--seed") == 0) seed = std::uint32_t(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--peer") == 0) peer_bin = argv[i + 1];
    if (std::strcmp(argv[i], "--photo") == 0) photo = argv[i + 1];
    if (std::strcmp(argv[i], "--photo4k") == 0) photo4k = argv[i + 1];
    // 0 leaves out the end-to-end timing.
    if (std::strcmp(argv[i], "--e2e-runs") == 0) e2e_runs = std::max(0, std::atoi(argv[i + 1]));
    // 0 leaves out the encoder comparison.
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(0, std::atoi(argv[i + 1]));
  }
  if (!peer_bin.empty()) return compare(peer_bin, photo, photo4k, runs, e2e_runs);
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
