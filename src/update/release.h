// The release manifest: where each channel's manifest lies on the update host,
// the records it describes, how they are read (strictly: a manifest that breaks
// the rules is unreadable as a whole) and written back to the page, and the
// fetch over https without the API key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/config.h"
#include "i18n/error.h"

namespace vk::update {

// The log target of everything in this module.
inline constexpr const char* kTarget = "velmora_korrivane_lib::update";

// The update host's root address this build was made with (no trailing "/"). It is also the
// download page. No setting or variable of the program changes it.
std::string_view built_in_manifest_root();

// "<root>/current.json" for the release channel, "<root>/dev.json" for the pre-release channel.
std::string manifest_url(std::string_view root, bool pre_release);

// One file of a release.
struct ReleaseFile {
  std::string name;  // file name in the program's folder
  std::string path;  // full download address
  // SHA-256 of the file as 64 hexadecimal digits, when the manifest gives one.
  std::optional<std::string> sha256;
  bool operator==(const ReleaseFile&) const = default;
};

// One release as the manifest describes it.
struct Release {
  std::string version;
  std::string commit;
  std::string description;
  std::optional<std::string> archive;
  std::optional<std::string> installer;  // download address of the installer
  std::vector<ReleaseFile> files;
  std::optional<std::string> installer_sha256;
  bool operator==(const Release&) const = default;
};

// Reads a manifest body. The body is one JSON value with only blanks, tabs, CR and LF around
// it (a byte-order mark fails), either an object or an array of the fields in order
// (version, commit, description, archive, installer, files; an element of files: name, path).
// Object keys match exactly; unknown keys are skipped with their values, whatever those hold
// (repeated names inside them included); a field given twice fails; missing fields take their
// defaults. Texts must be strings, archive and installer a string or null, files an array;
// sha256 and installer_sha256 (object form only) are null or 64 hexadecimal digits. Failures
// are Json errors whose detail ends in " at line L column C" (lines and columns from 1).
Result<Release> read_release(std::string_view body);

// The release as the page gets it: version, commit, description, archive, installer (null
// when absent), files (each name, path).
nlohmann::ordered_json release_to_json(const Release& release);

// True when `url` is an https address.
bool is_https(std::string_view url);
// "backend.error.httpsOnly" {url}.
AppError https_only_error(const std::string& url);

// Fetches and reads the manifest of a channel from `root`: an https GET with Accept
// "application/json" and no API key, redirects limited to https. Failures: Http (transport),
// Status (status outside 200..299), "backend.error.response" {url, error, preview} (an
// unreadable body), "backend.error.httpsOnly" (the address is not https).
Result<Release> fetch_release_manifest(const ApiClient& client, std::string_view root,
                                       bool pre_release);

}  // namespace vk::update
