// The requests to the livery service and downloads of its files.
//
// Every function here blocks the calling thread until the exchange is over.
// Nothing is retried and nothing is logged; the caller reports the outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/config.h"
#include "api/records.h"
#include "http/client.h"
#include "i18n/error.h"
#include "platform/fs.h"

namespace vk {

// A GET request on the shared client. Authorization (basic auth) is added only
// when the configuration has a credential and the URL is the base URL or
// continues it with "/" (byte-exact comparison).
HttpRequest new_get_request(const ApiClient& client, std::string url);
// Accept: application/json in place of the default "*/*".
HttpRequest accept_json(HttpRequest request);
// "Api-Key" exactly as given. A key holding a control character (other than
// tab) makes sending fail with "builder error"; nothing is sent.
HttpRequest with_api_key(HttpRequest request, std::string key);

// Reads a whole reply body; an error of kind Json becomes "backend.error.response".
template <class T>
using BodyReader = std::function<Result<T>(std::string_view body)>;

// The reply body of a JSON GET as text, after the status check: a transport
// failure is Http, a status outside 200..299 is Status with `url` as passed
// (the body is not read). A body past `json_max_bytes` is cut off and fails
// as Http, so an endless reply never fills the memory.
Result<std::string> get_json_body(const ApiClient& client, const std::string& url,
                                  const std::optional<std::string>& key);

// "backend.error.response" {url, error, preview}: `preview` is the first 200
// characters of the body with invalid UTF-8 replaced.
AppError response_error(const std::string& url, const std::string& error, std::string_view body);

// A JSON GET read by `reader` (one of the parse_* functions of records.h, or a
// caller's own that reports unreadable bodies as kind Json).
template <class T>
Result<T> get_json(const ApiClient& client, const std::string& url,
                   const std::optional<std::string>& key, const BodyReader<T>& reader) {
  auto body = get_json_body(client, url, key);
  if (!body) return std::move(body).error();
  auto parsed = reader(*body);
  if (!parsed) {
    const AppError& e = parsed.error();
    if (e.kind == ErrorKind::Json) return response_error(url, e.detail, *body);
    return std::move(parsed).error();
  }
  return parsed;
}

// The five requests of the service.
Result<CurrentUser> fetch_current_user(const ApiClient& client, const std::string& api_key);
Result<std::vector<NewsPost>> fetch_news(const ApiClient& client);
Result<std::vector<Car>> fetch_cars(const ApiClient& client, Game game);
Result<std::vector<Collection>> fetch_followed_collections(const ApiClient& client, Game game,
                                                           const std::string& api_key);
Result<std::vector<Livery>> fetch_collection_liveries(const ApiClient& client, Game game,
                                                      std::int64_t collection_id,
                                                      const std::string& api_key);

// How download_to_part leaves its part file.
struct PartDownload {
  // Synced: on the disk when handed back. Unsynced: left to the system's
  // write-back (already started); the caller fsyncs it before relying on it.
  platform::Durability durability = platform::Durability::Synced;
  // Receives the MD5 of the bytes written, 32 lower-case hex digits. Without
  // it and without `expected_md5`, no digest is computed.
  std::string* md5 = nullptr;
};

// Streams the body of a plain GET (no JSON Accept, no key, no total limit) into
// a part file of this process beside `destination` (platform::PartFile) while computing its MD5
// (when asked for), and checks it against `expected_md5` when given (ASCII case ignored;
// "backend.error.checksum" {expected, actual} otherwise). The status is checked before the part
// file exists; every later failure removes the part file. The destination itself is never touched.
// Gives the part file, which the caller moves or removes. A body past its announced length (or past
// the client's cap when none is announced) and a download stopped by `abort_downloads` fail like a
// cut download.
Result<std::filesystem::path> download_to_part(const ApiClient& client, const std::string& url,
                                               const std::filesystem::path& destination,
                                               const std::optional<std::string>& expected_md5,
                                               PartDownload options = {});

// The same download, checked against `expected_sha256` when given (SHA-256, ASCII
// case ignored, "backend.error.checksum" otherwise), then the part file renamed
// onto the destination (replacing a file there). On failure no part file remains
// and an existing destination is as it was.
Status download_to_file(const ApiClient& client, const std::string& url,
                        const std::filesystem::path& destination,
                        const std::optional<std::string>& expected_sha256 = std::nullopt);

}  // namespace vk
