/*
 * Builds GET requests for the service, runs them on the shared client and turns the outcome into a
 * value or an AppError. JSON calls go from a fetch_* function through get_json to get_json_body,
 * where JsonBodyHandler gathers the reply that a parse_* function then reads. Downloads go through
 * download_checked, where PartFileHandler writes each piece to a part file and feeds the digest.
 * Both handlers judge the status in on_head, before a body piece is taken. In a download the
 * digest is read and compared before the part file is kept, and a failure on the way discards it.
 */
#include "api/requests.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "base/text.h"
#include "i18n/message.h"
#include "platform/fs.h"

namespace vk {

namespace {

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// Collects a JSON reply after its status passed.
class JsonBodyHandler : public HttpHandler {
 public:
  // Stores a reference, not a copy: the string behind `url` must outlive the handler, as the
  // caller's parameter does in get_json_body.
  explicit JsonBodyHandler(const std::string& url) : url_(url) {}
  Status on_head(const HttpResponseHead& head) override {
    if (!is_success(head.status)) {
      return AppError::of_status(static_cast<std::uint16_t>(head.status), url_);
    }
    return ok_status();
  }
  Status on_body(std::string_view piece) override {
    body.append(piece);
    return ok_status();
  }
  std::string body;

 private:
  const std::string& url_;
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Streams a body into the part file while feeding the digest (when there is
// one). The part file is created only once the head shows a success status.
class PartFileHandler : public HttpHandler {
 public:
  // `url` is held by reference and must outlive the handler, while the destination is owned. The
  // digest context is allocated here even when `digest` is null; a failed allocation (null) is
  // reported by on_head, and only when a digest is wanted.
  PartFileHandler(const std::string& url, std::filesystem::path destination, const EVP_MD* digest)
      : url_(url), destination_(std::move(destination)), digest_(digest), md_(EVP_MD_CTX_new()) {}

  Status on_head(const HttpResponseHead& head) override {
    if (!is_success(head.status)) {
      return AppError::of_status(static_cast<std::uint16_t>(head.status), url_);
    }
    file_.reset();  // a head seen before (a retried request) leaves nothing behind
    file_ = VK_TRY(platform::PartFile::create(destination_));
    // Initialising again restarts the digest, so bytes of a body that came before this head do not
    // count towards the result.
    if (digest_ != nullptr && (!md_ || EVP_DigestInit_ex(md_.get(), digest_, nullptr) != 1)) {
      return AppError::io("could not start the digest");
    }
    return ok_status();
  }

  Status on_body(std::string_view piece) override {
    // The file exists only after on_head accepted a status, so a piece without such a head is
    // refused.
    if (!file_) return AppError::io("the part file is not open");
    if (digest_ != nullptr) EVP_DigestUpdate(md_.get(), piece.data(), piece.size());
    return file_->append(piece);
  }

  // Closes the part file (synced as asked), which stays for the caller.
  Result<std::filesystem::path> finish(platform::Durability durability) {
    if (!file_) return AppError::io("the part file is not open");
    return file_->keep(durability);
  }

  // Ends the digest, so call it once, after the last piece, and only when a digest was given and
  // on_head has started it. Each byte gives two lower-case digits, high half first: 0xA7 becomes
  // "a7", so the 16 bytes of an MD5 make 32 digits.
  std::string digest_hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_.get(), out, &len);
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
      hex.push_back(kHex[out[i] >> 4]);
      hex.push_back(kHex[out[i] & 0xF]);
    }
    return hex;
  }

  // Removes the part file unless it was kept.
  void discard() {
    // Without an accepted head there is no part file, and the call does nothing.
    if (file_) file_->discard();
  }

 private:
  const std::string& url_;
  std::filesystem::path destination_;
  const EVP_MD* digest_;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md_;
  std::optional<platform::PartFile> file_;
};

// A key made only of white space counts as missing. The trimmed text serves this test alone;
// requests carry the key as it was passed.
bool key_missing(const std::string& key) {
  return text::trim_unicode_space(key).empty();
}

}  // namespace

HttpRequest new_get_request(const ApiClient& client, std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.https_only = client.https_only;
  // A local copy, so the base URL and the credential used below belong to the same configuration
  // even if the store changes meanwhile.
  ApiConfig config = client.api_config->get();
  if (config.basic_auth) {
    const std::string& base = config.base_url;
    const std::string& u = request.url;
    // The character after the prefix decides: with base B, both "B" and "B/x" get the credential,
    // but "Bx" does not, since it may name another host. A URL shorter than the base already fails
    // the comparison, so the index stays in range.
    bool under_base =
        u.compare(0, base.size(), base) == 0 && (u.size() == base.size() || u[base.size()] == '/');
    if (under_base) {
      request.set_header(
          "Authorization",
          "Basic " + base64_encode(config.basic_auth->user + ":" + config.basic_auth->password),
          /*sensitive=*/true);
    }
  }
  return request;
}

HttpRequest accept_json(HttpRequest request) {
  request.set_header("Accept", "application/json");
  return request;
}

HttpRequest with_api_key(HttpRequest request, std::string key) {
  request.set_header("api-key", std::move(key));
  return request;
}

Result<std::string> get_json_body(const ApiClient& client, const std::string& url,
                                  const std::optional<std::string>& key) {
  HttpRequest request = accept_json(new_get_request(client, url));
  request.total_timeout = client.json_timeout;
  request.max_body_bytes = client.json_max_bytes;
  if (key) request = with_api_key(std::move(request), *key);
  JsonBodyHandler handler(url);
  // The client fills `handler` during the call. The head is needed only to tell success from
  // failure, because on_head has already turned a bad status into an error.
  auto head = client.http_client->send(request, handler);
  if (!head) return std::move(head).error();
  return std::move(handler.body);
}

AppError response_error(const std::string& url, const std::string& error, std::string_view body) {
  // 200 characters take at most 800 bytes; a little more keeps the 200th whole.
  std::string text = sanitize_utf8(body.substr(0, std::min<std::size_t>(body.size(), 804)));
  std::size_t chars = 0;
  std::size_t end = 0;
  while (end < text.size() && chars < 200) {
    auto b = static_cast<unsigned char>(text[end]);
    // The first byte gives the length of the character: 0xC3 starts 2 bytes, 0xE2 starts 3, 0xF0
    // starts 4. This relies on sanitize_utf8 having run, since a stray continuation byte would
    // count as 4.
    end += b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    ++chars;
  }
  // `end` is a sum of announced lengths, so it is capped at the size; otherwise resize could pad
  // the preview with zero bytes.
  text.resize(std::min(end, text.size()));
  return AppError::of(Message("backend.error.response")
                          .text("url", url)
                          .text("error", error)
                          .text("preview", std::move(text)));
}

Result<CurrentUser> fetch_current_user(const ApiClient& client, const std::string& api_key) {
  const std::string url = api_url(client, "/api/v2/userme");
  if (key_missing(api_key)) return AppError::of_key("backend.error.noApiKey");
  auto user = VK_TRY(get_json<CurrentUser>(client, url, api_key, parse_current_user));
  // A reply that parses but has an id below 1 is taken as the answer to a key that is not valid.
  if (user.id < 1) return AppError::of_key("backend.error.invalidApiKey");
  return user;
}

Result<std::vector<NewsPost>> fetch_news(const ApiClient& client) {
  return get_json<std::vector<NewsPost>>(client, api_url(client, "/api/v2/news"), std::nullopt,
                                         parse_news_list);
}

Result<std::vector<Car>> fetch_cars(const ApiClient& client, Game game) {
  // The path is built first, so a game that game_path refuses ends the call before anything is
  // sent.
  const std::string path = VK_TRY(game_path("/api/v2/game/{game}/cars", game));
  return get_json<std::vector<Car>>(client, api_url(client, path), std::nullopt, parse_car_list);
}

Result<std::vector<Collection>> fetch_followed_collections(const ApiClient& client, Game game,
                                                           const std::string& api_key) {
  const std::string path =
      VK_TRY(game_path("/api/v2/game/{game}/livery-collections/followed", game));
  const std::string url = api_url(client, path);
  // Checked after the path: when the game is refused and the key is missing too, the caller gets
  // the error of game_path.
  if (key_missing(api_key)) return AppError::of_key("backend.error.noApiKey");
  return get_json<std::vector<Collection>>(client, url, api_key, parse_collection_list);
}

Result<std::vector<Livery>> fetch_collection_liveries(const ApiClient& client, Game game,
                                                      std::int64_t collection_id,
                                                      const std::string& api_key) {
  std::string path =
      VK_TRY(game_path("/api/v2/game/{game}/livery-collection/{collectionId}/liveries", game));
  const std::string slot = "{collectionId}";
  // game_path has to leave this slot in the text: if it were gone, find would give npos and
  // replace would throw std::out_of_range.
  path.replace(path.find(slot), slot.size(), std::to_string(collection_id));
  const std::string url = api_url(client, path);
  if (key_missing(api_key)) return AppError::of_key("backend.error.noApiKey");
  return get_json<std::vector<Livery>>(client, url, api_key, parse_livery_list);
}

namespace {

// The download into the part file with a digest of `kind` (none when null), checked when
// `expected` is given.
Result<std::filesystem::path> download_checked(const ApiClient& client, const std::string& url,
                                               const std::filesystem::path& destination,
                                               const EVP_MD* kind,
                                               const std::optional<std::string>& expected,
                                               const PartDownload& options) {
  // `expected` needs a non-null `kind`; with none, `actual` stays empty and could not match a real
  // digest. download_to_part keeps to this by choosing MD5 whenever an expected value is given.
  PartFileHandler handler(url, destination, kind);
  HttpRequest request = new_get_request(client, url);
  request.abort = client.abort_downloads;
  auto head = client.http_client->send(request, handler);
  if (!head) {
    handler.discard();
    return std::move(head).error();
  }
  const std::string actual = kind != nullptr ? handler.digest_hex() : std::string();
  if (expected && !text::ascii_iequals(*expected, actual)) {
    handler.discard();
    return AppError::of(
        Message("backend.error.checksum").text("expected", *expected).text("actual", actual));
  }
  auto part = handler.finish(options.durability);
  // The caller's string is written only when the part file was kept; on every failure it holds
  // what it held before.
  if (part && options.md5 != nullptr) *options.md5 = actual;
  return part;
}

}  // namespace

Result<std::filesystem::path> download_to_part(const ApiClient& client, const std::string& url,
                                               const std::filesystem::path& destination,
                                               const std::optional<std::string>& expected_md5,
                                               PartDownload options) {
  // Without a digest to check or to hand back, none is computed.
  const EVP_MD* kind = expected_md5 || options.md5 != nullptr ? EVP_md5() : nullptr;
  return download_checked(client, url, destination, kind, expected_md5, options);
}

Status download_to_file(const ApiClient& client, const std::string& url,
                        const std::filesystem::path& destination,
                        const std::optional<std::string>& expected_sha256) {
  // The empty options mean Durability::Synced, so the content is on the disk before the rename
  // puts it in place of an existing file.
  auto part = VK_TRY(download_checked(client, url, destination, EVP_sha256(), expected_sha256, {}));
  Status moved = platform::rename(part, destination);
  // The result of the removal is dropped on purpose: the caller gets the rename's error, which is
  // the one that explains the failure.
  if (!moved) (void)platform::remove_file(part);
  return moved;
}

}  // namespace vk
