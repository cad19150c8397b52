// Version texts: Semantic Versioning 2.0.0 parsing and precedence, and the rule
// that decides whether a published release is newer than the running build.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/version.h"
#include "update/release.h"

namespace vk::update {

// The one version grammar lives with the build's own version (base/version.h).
using vk::parse_semver;
using vk::SemVer;

// The text prepared for comparing: Unicode white space trimmed at both ends, then every
// leading lower-case "v" removed (an upper-case "V" stays).
std::string_view prepare_version(std::string_view text);

// <0, 0 or >0 as `a` ranks below, equal to or above `b`: the standard's precedence (major,
// minor, patch, pre-release), then the build metadata identifier by identifier (digits-only
// identifiers by value and below others, at equal value more leading zeros above, others in
// ASCII order, more identifiers above fewer).
int compare_versions(const SemVer& a, const SemVer& b);

// Whether the fetched release is newer than the running build: false when the fetch failed
// or the release has no version; false when the running version does not parse; true when
// the release's version does not parse or ranks above; at full equality, true exactly when
// the release names a commit other than the running one.
bool is_newer_release(std::string_view running_version, std::string_view running_commit,
                      const Result<Release>& fetched);

}  // namespace vk::update
