/*
 * Names the DDS files made from a PNG source, sizes their levels and decides which levels to make.
 * resolve_dds_variants tries the user's setting first, then ACC's texCap, then level 1, so its
 * result is never empty.
 */
#include "dds/variants.h"

#include <fmt/format.h>

#include <algorithm>

#include "dds/menu_settings.h"
#include "logging/log.h"
#include "settings/store.h"

namespace vk {

namespace {
constexpr std::string_view kLogTarget = "velmora_korrivane_lib::dds";
}

std::string variant_debug_text(Variant v) {
  return fmt::format("Variant({})", v.level);
}

std::string dds_source_file_name(std::string_view source) {
  return fmt::format("{}.png", source);
}

std::string dds_file_name(std::string_view source, Variant v) {
  return fmt::format("{}_{}.dds", source, v.level);
}

std::uint32_t variant_side(std::uint32_t side, Variant v) {
  // Small sides can shift down to 0, hence the floor: at level 2, 2048 gives 512 and 1 stays 1.
  return std::max<std::uint32_t>(1, side >> v.level);
}

std::vector<Variant> resolve_dds_variants(std::string_view dds_variants_setting,
                                          const std::filesystem::path& acc_documents_folder) {
  if (auto levels = parse_dds_variants(dds_variants_setting); levels && !levels->empty()) {
    std::vector<Variant> out;
    // Levels outside 0 to 2 are dropped, then sorting puts equal ones side by side for unique: 2,
    // 0, 2, 7 becomes 0, 2.
    for (int l : *levels)
      if (l >= 0 && l <= 2) out.push_back(Variant{std::uint8_t(l)});
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    if (!out.empty()) return out;
  }
  // Automatic: ACC's own texture setting; a file that cannot be read counts as
  // no setting.
  std::optional<std::int64_t> tex_cap;
  if (auto menu = read_menu_settings(acc_documents_folder)) tex_cap = menu->tex_cap;
  // The range is checked before narrowing, since 256 would turn into level 0.
  if (tex_cap && *tex_cap >= 0 && *tex_cap <= 2) return {Variant{std::uint8_t(*tex_cap)}};
  const Variant fallback{1};
  log::warn(kLogTarget, "texCap {} not usable for auto dds generation, using {}",
            tex_cap ? fmt::format("Some({})", *tex_cap) : std::string("None"),
            variant_debug_text(fallback));
  return {fallback};
}

}  // namespace vk
