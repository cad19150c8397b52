#include "api/requests.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "api/text.h"
#include "i18n/message.h"
#include "platform/fs.h"

namespace vk {

namespace {

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// Collects a JSON reply after its status passed.
class JsonBodyHandler : public HttpHandler {
 public:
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

// Streams a body into the part file while feeding the digest. The part file is
// opened only once the head shows a success status.
class PartFileHandler : public HttpHandler {
 public:
  PartFileHandler(const std::string& url, std::filesystem::path part, const EVP_MD* digest)
      : url_(url), part_(std::move(part)), digest_(digest), md_(EVP_MD_CTX_new()) {}
  ~PartFileHandler() override { close_file(); }

  Status on_head(const HttpResponseHead& head) override {
    if (!is_success(head.status)) {
      return AppError::of_status(static_cast<std::uint16_t>(head.status), url_);
    }
    touched = true;
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) return AppError::io_path(errno, part_);
    if (!md_ || EVP_DigestInit_ex(md_.get(), digest_, nullptr) != 1) {
      return AppError::io("could not start the digest");
    }
    return ok_status();
  }

  Status on_body(std::string_view piece) override {
    if (fd_ < 0) return AppError::io("the part file is not open");
    EVP_DigestUpdate(md_.get(), piece.data(), piece.size());
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return AppError::io_path(errno, part_);
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_status();
  }

  // Closes the part file; gives the close's own failure.
  Status finish() {
    if (fd_ < 0) return AppError::io("the part file is not open");
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return AppError::io_path(errno, part_);
    return ok_status();
  }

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

  void close_file() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  bool touched = false;  // the part file was (to be) created

 private:
  const std::string& url_;
  std::filesystem::path part_;
  const EVP_MD* digest_;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md_;
  int fd_ = -1;
};

bool checksums_match(std::string_view expected, std::string_view actual) {
  if (expected.size() != actual.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    char a = expected[i];
    char b = actual[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool key_missing(const std::string& key) {
  return api_text::trim_unicode(key).empty();
}

}  // namespace

HttpRequest new_get_request(const ApiClient& client, std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.https_only = client.https_only;
  ApiConfig config = client.api_config->get();
  if (config.basic_auth) {
    const std::string& base = config.base_url;
    const std::string& u = request.url;
    bool under_base =
        u.compare(0, base.size(), base) == 0 && (u.size() == base.size() || u[base.size()] == '/');
    if (under_base) {
      request.set_header(
          "Authorization",
          "Basic " + base64(config.basic_auth->user + ":" + config.basic_auth->password),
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
  if (key) request = with_api_key(std::move(request), *key);
  JsonBodyHandler handler(url);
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
    end += b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    ++chars;
  }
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
  if (user.id < 1) return AppError::of_key("backend.error.invalidApiKey");
  return user;
}

Result<std::vector<NewsPost>> fetch_news(const ApiClient& client) {
  return get_json<std::vector<NewsPost>>(client, api_url(client, "/api/v2/news"), std::nullopt,
                                         parse_news_list);
}

Result<std::vector<Car>> fetch_cars(const ApiClient& client, Game game) {
  const std::string path = VK_TRY(game_path("/api/v2/game/{game}/cars", game));
  return get_json<std::vector<Car>>(client, api_url(client, path), std::nullopt, parse_car_list);
}

Result<std::vector<Collection>> fetch_followed_collections(const ApiClient& client, Game game,
                                                           const std::string& api_key) {
  const std::string path =
      VK_TRY(game_path("/api/v2/game/{game}/livery-collections/followed", game));
  const std::string url = api_url(client, path);
  if (key_missing(api_key)) return AppError::of_key("backend.error.noApiKey");
  return get_json<std::vector<Collection>>(client, url, api_key, parse_collection_list);
}

Result<std::vector<Livery>> fetch_collection_liveries(const ApiClient& client, Game game,
                                                      std::int64_t collection_id,
                                                      const std::string& api_key) {
  std::string path =
      VK_TRY(game_path("/api/v2/game/{game}/livery-collection/{collectionId}/liveries", game));
  const std::string slot = "{collectionId}";
  path.replace(path.find(slot), slot.size(), std::to_string(collection_id));
  const std::string url = api_url(client, path);
  if (key_missing(api_key)) return AppError::of_key("backend.error.noApiKey");
  return get_json<std::vector<Livery>>(client, url, api_key, parse_livery_list);
}

namespace {

// The download into the part file with a digest of `kind`, checked when `expected` is given.
Result<std::filesystem::path> download_checked(const ApiClient& client, const std::string& url,
                                               const std::filesystem::path& destination,
                                               const EVP_MD* kind,
                                               const std::optional<std::string>& expected) {
  const std::filesystem::path part = platform::part_path(destination);
  PartFileHandler handler(url, part, kind);
  auto fail = [&](AppError e) -> AppError {
    handler.close_file();
    if (handler.touched) ::unlink(part.c_str());
    return e;
  };

  auto head = client.http_client->send(new_get_request(client, url), handler);
  if (!head) return fail(std::move(head).error());
  Status closed = handler.finish();
  if (!closed) return fail(std::move(closed).error());
  if (expected) {
    std::string actual = handler.digest_hex();
    if (!checksums_match(*expected, actual)) {
      return fail(AppError::of(
          Message("backend.error.checksum").text("expected", *expected).text("actual", actual)));
    }
  }
  return part;
}

}  // namespace

Result<std::filesystem::path> download_to_part(const ApiClient& client, const std::string& url,
                                               const std::filesystem::path& destination,
                                               const std::optional<std::string>& expected_md5) {
  return download_checked(client, url, destination, EVP_md5(), expected_md5);
}

Status download_to_file(const ApiClient& client, const std::string& url,
                        const std::filesystem::path& destination,
                        const std::optional<std::string>& expected_sha256) {
  auto part = VK_TRY(download_checked(client, url, destination, EVP_sha256(), expected_sha256));
  if (::rename(part.c_str(), destination.c_str()) != 0) {
    int err = errno;
    ::unlink(part.c_str());
    return AppError::io_path(err, destination);
  }
  return ok_status();
}

}  // namespace vk
