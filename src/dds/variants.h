// DDS levels: which sizes of a PNG source get a DDS file, and their names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

// A DDS level: 0 full size, 1 half, 2 quarter; also the number of right shifts
// of each side of the source.
struct Variant {
  std::uint8_t level = 0;
  bool operator==(const Variant&) const = default;
  auto operator<=>(const Variant&) const = default;
};

// The two PNG sources, in the order they are handled.
inline constexpr std::string_view kDdsSources[] = {"decals", "sponsors"};

// "Variant(1)"
std::string variant_debug_text(Variant v);
// "<source>.png"
std::string dds_source_file_name(std::string_view source);
// "<source>_<level>.dds"
std::string dds_file_name(std::string_view source, Variant v);
// The size of a level: each side shifted right by the level, at least 1.
std::uint32_t variant_side(std::uint32_t side, Variant v);

// One output of one PNG source.
struct DdsTarget {
  Variant variant;
  std::filesystem::path path;
};

// The levels to generate: from the setting `ddsVariants` when it names a valid
// level, else from ACC's `texCap` (level 1 with a warning when that is not
// usable). Never empty, ascending, without duplicates.
std::vector<Variant> resolve_dds_variants(std::string_view dds_variants_setting,
                                          const std::filesystem::path& acc_documents_folder);

}  // namespace vk
