// A temporary world for the safekeeping tests: game areas, a backups folder and
// a private Trash (XDG_DATA_HOME points into the temporary folder).
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "livery_store/meta.h"
#include "safekeep/context.h"
#include "safekeep/manifest.h"
#include "support/other_file_system.h"
#include "support/temp_dir.h"

namespace vk::test {

// The livery reference from the folder's velmora.toml, as the sync context fills it.
inline void read_livery_ref_for_test(const std::filesystem::path& folder, LiveryRef& ref) {
  auto meta = read_livery_meta(folder);
  // Without readable meta or a livery in it, `ref` stays exactly as the caller passed it.
  if (!meta || !meta->livery) return;
  ref.id = static_cast<std::int64_t>(meta->livery->id);
  ref.title = meta->livery->title;
  ref.game = meta->livery->game;
}

// Each test gets its own folder tree, and XDG_DATA_HOME is changed for the whole process between
// SetUp and TearDown, so child processes forked by a test inherit it.
class SafekeepWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied before setenv, which may invalidate the pointer getenv gave.
    old_xdg_ = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    had_xdg_ = std::getenv("XDG_DATA_HOME") != nullptr;
    ::setenv("XDG_DATA_HOME", (tmp_ / "xdg").c_str(), 1);
    // Only the game areas are created; backups() and trash() are mere paths until something writes
    // there.
    std::filesystem::create_directories(acc_liveries());
    std::filesystem::create_directories(acc_cars());
    std::filesystem::create_directories(evo_liveries());
    std::filesystem::create_directories(evo_saved());
  }
  void TearDown() override {
    if (had_xdg_)
      ::setenv("XDG_DATA_HOME", old_xdg_.c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }

  std::filesystem::path root() const { return tmp_.path(); }
  std::filesystem::path acc_liveries() const { return tmp_ / "acc/Customs/Liveries"; }
  std::filesystem::path acc_cars() const { return tmp_ / "acc/Customs/Cars"; }
  std::filesystem::path evo_liveries() const { return tmp_ / "ACE/ExternalLiveries"; }
  std::filesystem::path evo_saved() const { return tmp_ / "ACE/SavedCars"; }
  std::filesystem::path backups() const { return tmp_ / "backups"; }
  // Must match the value SetUp sets: the home Trash is $XDG_DATA_HOME/Trash.
  std::filesystem::path trash() const { return tmp_ / "xdg/Trash"; }

  // Without `with_saved_cars` the context has no saved-cars area, though SetUp still creates that
  // folder.
  SafekeepContext context(FileBackup mode, std::optional<std::int64_t> now = std::nullopt,
                          bool with_saved_cars = true) const {
    return make_safekeep_context(
        mode, backups(),
        safekeep_areas(acc_liveries(), acc_cars(), evo_liveries(),
                       with_saved_cars ? std::optional(evo_saved()) : std::nullopt),
        read_livery_ref_for_test, now);
  }

  std::vector<BackupArea> areas() const {
    return safekeep_areas(acc_liveries(), acc_cars(), evo_liveries(), evo_saved());
  }

  // Destroyed after TearDown has run, so the variable no longer points here by then.
  TempDir tmp_;
  std::string old_xdg_;
  // Tells an unset variable from an empty one, as `old_xdg_` is "" for both.
  bool had_xdg_ = false;
};

using vk::test::OtherFileSystem;

// Runs a shell command line, gives its standard output.
inline std::string run_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  // Appending by count keeps NUL bytes: 5000 bytes of output come as 4096 and 904, then a read of
  // 0 ends the loop.
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace vk::test
