/*
 * Ranks version texts and decides from the rank whether a fetched release counts as newer than the
 * running build. is_newer_release prepares and parses both texts, then compare_versions goes
 * through the three numbers, the pre-release list and the build list and stops at the first
 * difference. Numbers stay digit strings all the way, so a long one cannot overflow an integer.
 */
#include "update/version.h"

#include "base/text.h"
#include "base/version.h"

namespace vk::update {

namespace {

// Two digit strings by value (any leading zeros).
int compare_numbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
  while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
  // With the zeros gone the longer string is the larger number: "10" beats "9" by length, where
  // text order would say the opposite.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compare_ascii(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// One identifier against another: digits only below the others, by value among themselves.
int compare_identifier(std::string_view a, std::string_view b, bool zeros_decide) {
  const bool na = text::is_ascii_digits(a), nb = text::is_ascii_digits(b);
  if (na && nb) {
    int c = compare_numbers(a, b);
    // Set for build lists, not for pre-release lists: "007" against "07" is 0 without it and 1
    // with it.
    if (c != 0 || !zeros_decide) return c;
    // Equal value: the one written with more leading zeros (the longer text) ranks above.
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
  }
  if (na != nb) return na ? -1 : 1;
  return compare_ascii(a, b);
}

int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b,
                  bool zeros_decide) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    int c = compare_identifier(a[i], b[i], zeros_decide);
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  // All shared places are equal, so the shorter list ranks below: "rc" comes before "rc.1".
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::string_view prepare_version(std::string_view text) {
  text = text::trim_unicode_space(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

int compare_versions(const SemVer& a, const SemVer& b) {
  for (auto part : {&SemVer::major, &SemVer::minor, &SemVer::patch}) {
    int c = compare_numbers(a.*part, b.*part);
    if (c != 0) return c;
  }
  // A version without a pre-release ranks above one with.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  int c = compare_lists(a.pre_release, b.pre_release, false);
  if (c != 0) return c;
  return compare_lists(a.build, b.build, true);
}

bool is_newer_release(std::string_view running_version, std::string_view running_commit,
                      const Result<Release>& fetched) {
  if (!fetched || fetched->version.empty()) return false;
  auto running = parse_semver(prepare_version(running_version));
  if (!running) return false;
  auto remote = parse_semver(prepare_version(fetched->version));
  if (!remote) return true;
  int c = compare_versions(*remote, *running);
  // A lower release ends here, so the commit counts only when even the build metadata is equal.
  if (c != 0) return c > 0;
  return !fetched->commit.empty() && fetched->commit != running_commit;
}

}  // namespace vk::update
