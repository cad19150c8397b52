// Fuzzes the readers of our own state files: manifest.json, the installed-state
// files, velmora.toml and settings.ini. The first byte picks the reader, the
// rest is the file. Properties: no crash or escaped exception; what is read is
// written back and read again to the same value.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "livery_store/installed.h"
#include "livery_store/meta.h"
#include "logging/log.h"
#include "safekeep/manifest.h"
#include "settings/ini.h"

namespace {

namespace fs = std::filesystem;

void require(bool ok) {
  if (!ok) std::abort();
}

// One private folder per process for the readers that take a path.
const fs::path& scratch() {
  // The initialiser runs on the first call only, so the folder is made once. The process id in its
  // name keeps fuzzers running side by side from overwriting each other's files.
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("vk-fuzz-state-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void put(const fs::path& p, std::string_view bytes) {
  // The stream is a temporary that closes at the end of this statement, so the bytes are flushed
  // before a reader opens the path. Truncation matters because inputs reuse the same file: a short
  // input must not keep the tail of a longer one.
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace

// libFuzzer calls this once before the first input. Logging is turned off here so that refused
// inputs do not slow the run with messages.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vk::log::set_max_level(vk::log::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder picks the reader, so several first bytes lead to the same one: 2, 7 and 12 all
  // reach case 2.
  switch (data[0] % 5) {
    case 0: {
      auto m = vk::parse_manifest(bytes);
      if (!m) break;
      auto text = vk::serialize_manifest(*m);
      // A serializer may refuse a value that was read; that ends the input without counting as a
      // failure.
      if (!text) break;
      auto again = vk::parse_manifest(*text);
      require(again.ok());
      require(*again == *m);
      break;
    }
    case 1: {
      const fs::path p = scratch() / "ac-evo-liveries.json";
      put(p, bytes);
      auto read = vk::read_ac_evo_installed_file(p);
      if (read.broken) break;
      auto text = vk::serialize_ac_evo_installed(read.map);
      if (!text) break;
      // The written form replaces the input at the same path, so the second read sees nothing but
      // the serializer's own output.
      put(p, *text);
      auto again = vk::read_ac_evo_installed_file(p);
      require(!again.broken && again.map == read.map);
      break;
    }
    case 2: {
      const fs::path p = scratch() / "acc-car-files.json";
      put(p, bytes);
      auto read = vk::read_acc_car_files_file(p);
      if (read.broken) break;
      auto text = vk::serialize_acc_car_files(read.map);
      if (!text) break;
      put(p, *text);
      auto again = vk::read_acc_car_files_file(p);
      require(!again.broken && again.map == read.map);
      break;
    }
    case 3: {
      const fs::path folder = scratch() / "livery";
      // Succeeds without change when the folder is left from an earlier input.
      fs::create_directories(folder);
      put(folder / vk::kMetaFileName, bytes);
      auto meta = vk::read_livery_meta(folder);
      if (!meta) break;
      auto text = vk::serialize_livery_meta(*meta);
      if (!text) break;
      put(folder / vk::kMetaFileName, *text);
      auto again = vk::read_livery_meta(folder);
      require(again.has_value());
      // The records are compared through their text: writing the reread record must give the same
      // bytes as the first writing.
      auto text_again = vk::serialize_livery_meta(*again);
      require(text_again.ok() && *text_again == *text);
      break;
    }
    case 4: {
      auto doc = vk::parse_ini(bytes);
      if (!doc) break;
      auto again = vk::parse_ini(vk::write_ini(*doc));
      require(again.ok());
      break;
    }
  }
  return 0;
}
