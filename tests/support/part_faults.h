// Part files that cannot be made: while a FailingParts lives, every part file
// of the given destinations fails to be created, as on a full or read-only
// folder. Per-process part names are fresh each time, so nothing planted at a
// name can stand in the way any more.
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/own_names.h"

namespace vk::test {

class FailingParts {
 public:
  // `stems`: the part stems to fail (platform::part_stem of a destination, or
  // the stem a writer names itself).
  explicit FailingParts(std::vector<std::filesystem::path> stems, int err = EACCES) {
    platform::set_part_create_hook(
        [stems = std::move(stems), err](const std::filesystem::path& part) {
          const std::string name = part.filename().string();
          const auto own = platform::parse_own_name(name);
          if (!own) return 0;
          for (const auto& s : stems)
            if (s.parent_path() == part.parent_path() && s.filename().string() == own->stem)
              return err;
          return 0;
        });
  }
  ~FailingParts() { platform::set_part_create_hook({}); }
  FailingParts(const FailingParts&) = delete;
  FailingParts& operator=(const FailingParts&) = delete;
};

}  // namespace vk::test
