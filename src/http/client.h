// The one shared HTTP client of the process: blocking requests on the calling
// thread, connections reused across threads, HTTP/1.1, no cookies, no
// compression, TLS verified against the system's certificate store.
//
// Redirects are followed here rather than by the transfer library, so that the
// headers marked as credentials ("Api-Key", Authorization) never reach another
// origin and a request carrying them never goes from https to http. Proxies
// come from HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY (either case),
// read by us.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "i18n/error.h"

namespace vk {

struct HttpHeader {
  std::string name;
  std::string value;
  bool sensitive = false;  // never shown in diagnostic output
};

// A GET request under construction.
struct HttpRequest {
  std::string url;
  std::vector<HttpHeader> headers;
  // Limit for the whole exchange, body included; none by default.
  std::optional<std::chrono::milliseconds> total_timeout;
  // A body longer than this fails like a cut body; none by default.
  std::optional<std::uint64_t> max_body_bytes;
  // Asked while the exchange runs (at least once a second, also while no data
  // comes); true ends it like a cut body.
  std::function<bool()> abort;
  // Only https, for the first address and every redirect (other schemes fail as builder or
  // redirect errors).
  bool https_only = false;

  // Sets a header, replacing one of the same name (names compare without case).
  HttpRequest& set_header(std::string name, std::string value, bool sensitive = false);
  const HttpHeader* find_header(std::string_view name) const;
};

struct HttpResponseHead {
  long status = 0;
  std::string url;  // the address that answered, after redirects
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(std::string_view name) const;
};

// Proxy settings as the environment gives them.
struct ProxyEnv {
  std::string http;      // http_proxy / HTTP_PROXY
  std::string https;     // https_proxy / HTTPS_PROXY
  std::string all;       // all_proxy / ALL_PROXY
  std::string no_proxy;  // no_proxy / NO_PROXY

  // Reads the variables; the lower-case name wins when both are set.
  static ProxyEnv from_environment();
  // The proxy for a URL of this scheme and host ("" for none).
  std::string proxy_for(std::string_view scheme, std::string_view host) const;
  // Whether NO_PROXY exempts this host.
  bool bypass(std::string_view host) const;
};

struct HttpOptions {
  std::string user_agent;  // empty: default_user_agent()
  std::chrono::milliseconds connect_timeout{15'000};
  // No data for this long (before the head or between two pieces of the body) fails.
  std::chrono::seconds read_timeout{60};
  std::chrono::seconds idle_connection_timeout{90};
  std::chrono::seconds keepalive_idle{15};
  int max_redirects = 10;
  // A body that announces no length fails like a cut body once it grows past
  // this (a body with a length ends where its length says).
  std::uint64_t max_unannounced_body_bytes = std::uint64_t{1} << 30;
  // A CA bundle to trust instead of the system's store (tests); empty: the system's.
  std::string ca_file;
  // Proxies; unset: read from the environment when the client is built.
  std::optional<ProxyEnv> proxy;
};

// "velmora-korrivane-client <version> <commit>".
std::string default_user_agent();

// Receives the final response (never the body of a redirect).
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // The head of the final response. An error stops the exchange before any of
  // the body is read; send returns that error unchanged.
  virtual Status on_head(const HttpResponseHead& head) = 0;
  // Each piece of the body, in order. An error stops the exchange; send
  // returns it unchanged.
  virtual Status on_body(std::string_view piece) = 0;
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};

class HttpClient {
 public:
  // Fails only when the transfer library cannot be set up.
  static Result<std::shared_ptr<HttpClient>> create(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and streams the final response into `handler`.
  // Transport failures (a body past its limit or stopped by `abort` included) are of kind Http with
  // the detail "builder error", "error sending request for url (…)", "error following redirect for
  // url (…)" or "request or response body error for url (…)". Nothing is retried.
  Result<HttpResponseHead> send(const HttpRequest& request, HttpHandler& handler) const;
  // The whole response in memory, whatever its status.
  Result<HttpResponse> fetch(const HttpRequest& request) const;

  const HttpOptions& options() const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vk
