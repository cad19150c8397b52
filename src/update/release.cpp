#include "update/release.h"

#include <array>

#include "api/requests.h"
#include "base/strict_json.h"
#include "i18n/message.h"

#ifndef VK_UPDATE_ROOT
#define VK_UPDATE_ROOT "https://update.velmora-korrivane.com"
#endif

namespace vk::update {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::array<std::string_view, 6> kReleaseFields = {"version", "commit",    "description",
                                                            "archive", "installer", "files"};
constexpr std::array<std::string_view, 2> kFileFields = {"name", "path"};
constexpr std::string_view kInstallerSha256 = "installer_sha256";
constexpr std::string_view kSha256 = "sha256";

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// The kind of a JSON value as the messages name it.
std::string kind_of(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null:
      return "null";
    case ojson::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case ojson::value_t::string:
      return "string \"" + v.get_ref<const std::string&>() + "\"";
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
    case ojson::value_t::number_float:
      return "number " + v.dump();
    case ojson::value_t::array:
      return "sequence";
    case ojson::value_t::object:
      return "map";
    default:
      return "value";
  }
}

AppError invalid_type(const ojson& v, std::string_view expected) {
  return AppError::json("invalid type: " + kind_of(v) + ", expected " + std::string(expected));
}

Result<std::string> read_text(const ojson& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<std::optional<std::string>> read_optional_text(const ojson& v) {
  if (v.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(VK_TRY(read_text(v)));
}

Result<std::optional<std::string>> read_digest(const ojson& v) {
  auto text = VK_TRY(read_optional_text(v));
  if (!text) return text;
  bool ok = text->size() == 64;
  for (char c : *text)
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  if (!ok)
    return AppError::json("invalid value: string \"" + *text +
                          "\", expected a SHA-256 of 64 hexadecimal digits");
  return text;
}

AppError too_long(std::size_t n, std::string_view what) {
  return AppError::json("invalid length " + std::to_string(n) + ", expected " + std::string(what));
}

Result<ReleaseFile> read_release_file(const ojson& v) {
  ReleaseFile f;
  if (v.is_array()) {
    if (v.size() > kFileFields.size())
      return too_long(v.size(), "struct ReleaseFile with 2 elements");
    if (v.size() > 0) f.name = VK_TRY(read_text(v[0]));
    if (v.size() > 1) f.path = VK_TRY(read_text(v[1]));
    return f;
  }
  if (!v.is_object()) return invalid_type(v, "struct ReleaseFile");
  for (const auto& [key, value] : v.items()) {
    if (key == "name")
      f.name = VK_TRY(read_text(value));
    else if (key == "path")
      f.path = VK_TRY(read_text(value));
    else if (key == kSha256)
      f.sha256 = VK_TRY(read_digest(value));
  }
  return f;
}

Result<std::vector<ReleaseFile>> read_release_files(const ojson& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<ReleaseFile> files;
  for (const auto& element : v) files.push_back(VK_TRY(read_release_file(element)));
  return files;
}

// Field `i` of a Release (field order) from its JSON value.
Status read_release_field(Release& r, std::size_t i, const ojson& v) {
  switch (i) {
    case 0:
      r.version = VK_TRY(read_text(v));
      break;
    case 1:
      r.commit = VK_TRY(read_text(v));
      break;
    case 2:
      r.description = VK_TRY(read_text(v));
      break;
    case 3:
      r.archive = VK_TRY(read_optional_text(v));
      break;
    case 4:
      r.installer = VK_TRY(read_optional_text(v));
      break;
    case 5:
      r.files = VK_TRY(read_release_files(v));
      break;
    default:
      break;
  }
  return ok_status();
}

// Which repeated member names fail. The members of the top-level object are at depth 1 and
// those of an element of `files` at depth 3, in either form. (A repeated "name" or "path" at
// depth 3 inside a skipped member also fails; such manifests are not written in practice.)
bool duplicate_fails(int depth, std::string_view, std::string_view name) {
  if (depth == 1) return among(kReleaseFields, name) || name == kInstallerSha256;
  if (depth == 3) return among(kFileFields, name) || name == kSha256;
  return false;
}

}  // namespace

std::string_view built_in_manifest_root() {
  return VK_UPDATE_ROOT;
}

std::string manifest_url(std::string_view root, bool pre_release) {
  return std::string(root) + (pre_release ? "/dev.json" : "/current.json");
}

// The field rules over the strict JSON reader; the reader itself checks the syntax, the
// byte-order mark, the text after the value and the repeated fields.
Result<Release> read_release(std::string_view body) {
  StrictJsonOptions options;
  options.refuse_repeat = duplicate_fails;
  const ojson root = VK_TRY(parse_strict_json(body, options));
  Release r;
  if (root.is_array()) {
    if (root.size() > kReleaseFields.size())
      return too_long(root.size(), "struct Release with 6 elements");
    for (std::size_t i = 0; i < root.size(); ++i) VK_CHECK(read_release_field(r, i, root[i]));
    return r;
  }
  if (!root.is_object()) return invalid_type(root, "struct Release");
  for (const auto& [key, value] : root.items()) {
    for (std::size_t i = 0; i < kReleaseFields.size(); ++i)
      if (key == kReleaseFields[i]) VK_CHECK(read_release_field(r, i, value));
    if (key == kInstallerSha256) r.installer_sha256 = VK_TRY(read_digest(value));
  }
  return r;
}

ojson release_to_json(const Release& release) {
  auto optional = [](const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(); };
  ojson files = ojson::array();
  for (const auto& f : release.files) {
    ojson entry = ojson::object();
    entry["name"] = f.name;
    entry["path"] = f.path;
    files.push_back(std::move(entry));
  }
  ojson out = ojson::object();
  out["version"] = release.version;
  out["commit"] = release.commit;
  out["description"] = release.description;
  out["archive"] = optional(release.archive);
  out["installer"] = optional(release.installer);
  out["files"] = std::move(files);
  return out;
}

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

AppError https_only_error(const std::string& url) {
  return AppError::of(Message("backend.error.httpsOnly").text("url", url));
}

Result<Release> fetch_release_manifest(const ApiClient& client, std::string_view root,
                                       bool pre_release) {
  const std::string url = manifest_url(root, pre_release);
  if (!is_https(url)) return https_only_error(url);
  ApiClient secure = client;
  secure.https_only = true;
  return get_json<Release>(secure, url, std::nullopt, read_release);
}

}  // namespace vk::update
