// Checks that an operation lost no user file. Before the operation it records
// the MD5 of every regular file under the given roots; afterwards each one must
// be found: in place, in a backup run (at the place its run's manifest lists,
// or anywhere in a run folder under the same name when the test allows an
// unlisted copy: a kill between the move and the record), or in the Trash
// (home trash or the top-directory trash of its file system). Removals that
// keep nothing on purpose (mode none, marker files, texture caches) are
// declared by the test.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vk::test {

// The lowercase hex MD5 of a file's bytes; empty when it cannot be read.
std::string file_md5(const std::filesystem::path& path);

class NothingLost {
 public:
  // Records every regular file under `roots` (links are not followed).
  // `backups` is the backups folder whose runs may hold kept items.
  NothingLost(std::vector<std::filesystem::path> roots, std::filesystem::path backups);

  // The file, or everything under the folder, may be gone without a trace.
  void allow_removed(const std::filesystem::path& path);
  // Every file for which `pred` holds may be gone (e.g. "*.texturemips").
  void allow_removed_if(std::function<bool(const std::filesystem::path&)> pred);
  // Kept copies may lie in a run folder without a manifest entry.
  void allow_unlisted_in_runs(bool allow = true) { allow_unlisted_ = allow; }

  std::size_t recorded() const { return files_.size(); }
  // One line per file that is found nowhere.
  std::vector<std::string> lost() const;
  // For EXPECT_TRUE(guard.check()).
  ::testing::AssertionResult check() const;

 private:
  bool found_in_runs(const std::filesystem::path& path, const std::string& md5) const;
  bool found_unlisted(const std::filesystem::path& path, const std::string& md5) const;
  bool found_in_trash(const std::filesystem::path& path, const std::string& md5) const;
  bool declared(const std::filesystem::path& path) const;

  std::filesystem::path backups_;
  std::map<std::filesystem::path, std::string> files_;
  std::vector<std::filesystem::path> allowed_;
  std::vector<std::function<bool(const std::filesystem::path&)>> allowed_if_;
  bool allow_unlisted_ = false;
};

}  // namespace vk::test
