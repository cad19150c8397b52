#include "update/release.h"

#include <array>
#include <optional>
#include <span>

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

using Fault = StrictJsonOptions::Fault;
using Place = std::span<const StrictJsonOptions::Step>;

Fault invalid_type(std::size_t at, const ojson& v, std::string_view expected) {
  return Fault{at, "invalid type: " + kind_of(v) + ", expected " + std::string(expected)};
}

Fault too_long(std::size_t at, std::size_t n, std::string_view what) {
  return Fault{at, "invalid length " + std::to_string(n) + ", expected " + std::string(what)};
}

// The faults below name the end of the value, those of a record's kind or length its
// beginning.
std::optional<Fault> read_text(const ojson& v, std::size_t end, std::string& out) {
  if (!v.is_string()) return invalid_type(end, v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<Fault> read_optional_text(const ojson& v, std::size_t end,
                                        std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  std::string text;
  if (auto fault = read_text(v, end, text)) return fault;
  out = std::move(text);
  return std::nullopt;
}

std::optional<Fault> read_digest(const ojson& v, std::size_t end, std::optional<std::string>& out) {
  if (auto fault = read_optional_text(v, end, out)) return fault;
  if (!out) return std::nullopt;
  bool ok = out->size() == 64;
  for (char c : *out)
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  if (!ok)
    return Fault{
        end, "invalid value: string \"" + *out + "\", expected a SHA-256 of 64 hexadecimal digits"};
  return std::nullopt;
}

// The index of the field a step names among `names`: a member by its name, an element by its
// position (which may lie past the fields). None for a member of another name.
template <std::size_t N>
std::optional<std::size_t> field_of(const StrictJsonOptions::Step& step,
                                    const std::array<std::string_view, N>& names) {
  if (step.element) return step.index;
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == step.key) return i;
  return std::nullopt;
}

// An element of the release's `files` list (in either form of the release).
bool is_file_place(Place place) {
  return place.size() == 2 && field_of(place[0], kReleaseFields) == 5 && place[1].element;
}

// Which repeated member names fail: the fields of the release and of an element of its
// `files`. Members of anything else (the values of unknown keys) are skipped whatever they
// hold, repeated names included.
bool refuses_repeat(Place place, std::string_view name) {
  if (place.empty()) return among(kReleaseFields, name) || name == kInstallerSha256;
  if (is_file_place(place)) return among(kFileFields, name) || name == kSha256;
  return false;
}

// Reads a manifest value by value as the strict reader completes them, so that every fault
// names its place in the text.
class ReleaseReader {
 public:
  Release release;

  std::optional<Fault> check(Place place, const ojson& v, std::size_t begin, std::size_t end) {
    if (place.empty()) {
      if (v.is_object() || v.is_array()) return std::nullopt;
      return invalid_type(begin, v, "struct Release");
    }
    const auto field = field_of(place[0], kReleaseFields);
    if (place.size() == 1) {
      if (field) return release_field(*field, place[0].element, v, begin, end);
      if (place[0].key == kInstallerSha256) return read_digest(v, end, release.installer_sha256);
      return std::nullopt;  // an unknown member, skipped
    }
    if (!is_file_place(place.first(2))) return std::nullopt;
    if (place.size() == 2) {  // one element of `files`, its fields read below
      if (!v.is_object() && !v.is_array()) return invalid_type(begin, v, "struct ReleaseFile");
      release.files.push_back(std::move(file_));
      file_ = ReleaseFile{};
      return std::nullopt;
    }
    if (place.size() == 3) {
      const StrictJsonOptions::Step& step = place[2];
      if (step.element && step.index >= kFileFields.size())
        return too_long(begin, step.index + 1, "struct ReleaseFile with 2 elements");
      if (const auto f = field_of(step, kFileFields))
        return read_text(v, end, *f == 0 ? file_.name : file_.path);
      if (step.key == kSha256) return read_digest(v, end, file_.sha256);
    }
    return std::nullopt;
  }

 private:
  std::optional<Fault> release_field(std::size_t i, bool element, const ojson& v, std::size_t begin,
                                     std::size_t end) {
    switch (i) {
      case 0:
        return read_text(v, end, release.version);
      case 1:
        return read_text(v, end, release.commit);
      case 2:
        return read_text(v, end, release.description);
      case 3:
        return read_optional_text(v, end, release.archive);
      case 4:
        return read_optional_text(v, end, release.installer);
      case 5:
        // The elements were read as they completed.
        if (!v.is_array()) return invalid_type(end, v, "a sequence");
        return std::nullopt;
      default:
        if (element) return too_long(begin, i + 1, "struct Release with 6 elements");
        return std::nullopt;
    }
  }

  ReleaseFile file_;  // the element of `files` being read
};

}  // namespace

std::string_view built_in_manifest_root() {
  return VK_UPDATE_ROOT;
}

std::string manifest_url(std::string_view root, bool pre_release) {
  return std::string(root) + (pre_release ? "/dev.json" : "/current.json");
}

// The field rules over the strict JSON reader, which itself checks the syntax, the
// byte-order mark and the text after the value.
Result<Release> read_release(std::string_view body) {
  ReleaseReader reader;
  StrictJsonOptions options;
  options.refuse_repeat_at = refuses_repeat;
  options.check_value_at = [&reader](Place place, const ojson& v, std::size_t begin,
                                     std::size_t end) {
    return reader.check(place, v, begin, end);
  };
  VK_TRY(parse_strict_json(body, options));
  return std::move(reader.release);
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
