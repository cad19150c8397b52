/*
 * Sends HTTP GET requests through libcurl and hands the response to an HttpHandler piece by piece.
 * HttpClient::send checks the request, then loops over hops: each hop gets a new easy handle and a
 * new HopState, which the header, write and progress callbacks update while the transfer runs.
 * Redirects are followed by that loop and not by libcurl, so that scheme, credentials and proxy
 * are decided again for each hop. Connections, DNS results and TLS sessions live in a share object
 * owned by the client and guarded by its mutexes, so they outlast the easy handles. fetch is send
 * with a handler that gathers the body in memory.
 */
#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "base/text.h"
#include "base/version.h"
#include "platform/socket.h"

namespace vk {

namespace {

// libcurl makes its sockets without close-on-exec; ours are, so a program started while a
// connection is open (or kept for reuse) does not hold it.
curl_socket_t open_connection_socket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = platform::open_socket(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Headers whose values prove who the caller is; they stay with the origin
// they were set for.
bool is_credential_header(std::string_view name) {
  return text::ascii_iequals(name, "Api-Key") || text::ascii_iequals(name, "Authorization");
}

// Accepts visible ASCII without separators. send joins name and value with a colon, so a colon
// inside the name would move the place where the value starts.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
        std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Refuses control characters except tab, above all CR and LF, which would end the line and start
// another header. Bytes from 128 up pass.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

std::string getenv_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The lower-case variable wins; one that is set but empty counts as unset, so the upper-case one
// is then tried.
std::string env_either(const char* lower_name, const char* upper_name) {
  std::string v = getenv_text(lower_name);
  if (!v.empty()) return v;
  return getenv_text(upper_name);
}

// The parts of a URL we decide on.
struct UrlParts {
  std::string url;     // normalised by the URL parser
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  std::string port;    // the effective port
};

// Owns one URL handle. Pass it by reference, as parts_of does: a copy would free the same handle
// twice. curl_url can return null, so callers test h before use.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    // A part that is absent or can't be read comes back as an empty string, which parts_of relies
    // on for its own checks.
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

std::optional<UrlParts> parts_of(const CurlUrl& u) {
  UrlParts p;
  p.url = u.get(CURLUPART_URL);
  p.scheme = text::ascii_lower(u.get(CURLUPART_SCHEME));
  p.host = text::ascii_lower(u.get(CURLUPART_HOST));
  // IPv6 hosts come with brackets; `[::1]` is kept as `::1`, the form that ProxyEnv::bypass
  // compares.
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
    p.host = p.host.substr(1, p.host.size() - 2);
  }
  // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, so an https URL without
  // a port and one with 443 count as the same origin.
  p.port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (p.url.empty() || p.host.empty()) return std::nullopt;
  return p;
}

// Parses an absolute http or https URL.
std::optional<UrlParts> parse_url(const std::string& url) {
  if (url.empty()) return std::nullopt;
  // Blanks and control characters are refused here instead of being left to the URL parser.
  for (unsigned char c : url) {
    if (c <= 32 || c == 127) return std::nullopt;
  }
  CurlUrl u;
  if (u.h == nullptr) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto p = parts_of(u);
  if (!p || (p->scheme != "http" && p->scheme != "https")) return std::nullopt;
  return p;
}

// Resolves a Location against the URL that sent it.
std::optional<UrlParts> resolve_location(const std::string& base, const std::string& location) {
  // Unlike in parse_url a space is let through, because CURLU_URLENCODE below turns it into an
  // escape.
  for (unsigned char c : location) {
    if (c < 32 || c == 127) return std::nullopt;
  }
  CurlUrl u;
  if (u.h == nullptr) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Setting a URL on a handle that already holds one resolves it as relative: with a base path of
  // /a/b, the location `c` gives /a/c. An absolute location replaces the base.
  if (curl_url_set(u.h, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return std::nullopt;
  }
  auto p = parts_of(u);
  if (!p || (p->scheme != "http" && p->scheme != "https")) return std::nullopt;
  return p;
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
  // Plain comparison is enough because parts_of has lowered scheme and host and filled in the
  // effective port.
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// The four errors tell how far an exchange got: nothing sent, no complete final head, a redirect
// not followed, or a body cut short after the head was passed on.
AppError builder_error() {
  return AppError::http("builder error");
}
AppError sending_error(const std::string& url) {
  return AppError::http("error sending request for url (" + url + ")");
}
AppError redirect_error(const std::string& url) {
  return AppError::http("error following redirect for url (" + url + ")");
}
AppError body_error(const std::string& url) {
  return AppError::http("request or response body error for url (" + url + ")");
}

bool is_redirect_status(long status) {
  // Other 3xx codes, such as 304, are final answers and go to the handler.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Pieces of a body arrive in reads of up to this size: fewer, larger writes
// into the part file.
constexpr long kReceiveBufferBytes = 512 * 1024;

// curl_global_init runs once per process; the flag keeps its outcome, so a later create sees an
// earlier failure too.
std::once_flag g_curl_init_once;
bool g_curl_init_ok = false;

// What one hop of an exchange sees.
struct HopState {
  HttpHandler* handler = nullptr;
  bool follow_redirects = true;
  HttpResponseHead head;
  // The read limit, measured by us: libcurl's own low-speed check averages
  // over several seconds and so reacts late.
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
  std::chrono::milliseconds read_timeout{60'000};
  // Body bytes taken so far and the most this body may have (set with the head).
  std::uint64_t received = 0;
  std::optional<std::uint64_t> max_body;
  // Tighter limit for a body whose length the head doesn't announce; header_callback merges it
  // into max_body.
  std::optional<std::uint64_t> max_unannounced;
  // Points at the request's own function, which stays alive for the whole of send; the function
  // may be empty.
  const std::function<bool()>* abort = nullptr;
  bool head_done = false;    // the final head was handed to the handler
  bool is_redirect = false;  // this hop's response is a redirect; its body is dropped
  std::optional<AppError> handler_error;
};

// libcurl calls this once per header line, with the status line first and a blank line at the end
// of a head. Returning anything but n makes libcurl stop the transfer with an error.
size_t header_callback(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<HopState*>(user);
  const size_t n = size * count;
  st->last_data = std::chrono::steady_clock::now();
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (also after an interim 1xx response).
    st->head.headers.clear();
    st->head.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // Takes the three characters after the first space: `HTTP/1.1 206 Partial Content` gives
      // 206. Text that is no number gives 0.
      st->head.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    }
    return n;
  }
  std::string_view trimmed = trim_ascii(line);
  if (trimmed.empty()) {
    // The blank line after an interim 1xx head ends nothing for us; the final head is still to
    // come and will clear these headers.
    if (st->head.status >= 100 && st->head.status < 200) return n;
    // A redirect status without a Location can't be followed, so it falls through and reaches the
    // handler as a final answer.
    if (st->follow_redirects && is_redirect_status(st->head.status) &&
        st->head.header("Location")) {
      st->is_redirect = true;
      return n;
    }
    st->head_done = true;
    const auto encoding = st->head.header("Transfer-Encoding");
    // A chunked body has no length known ahead, so Content-Length doesn't count beside it.
    const bool announced =
        st->head.header("Content-Length").has_value() &&
        !(encoding && text::ascii_lower(*encoding).find("chunked") != std::string::npos);
    // The smaller limit wins: with max_body at 10 MB and max_unannounced at 1 MB, a body of
    // unknown length may have 1 MB. With no max_body, max_unannounced stands alone.
    if (!announced && st->max_unannounced)
      st->max_body =
          st->max_body ? std::min(*st->max_body, *st->max_unannounced) : *st->max_unannounced;
    Status ok = st->handler->on_head(st->head);
    // The handler's own error is kept in the state, because libcurl would report just a generic
    // write failure; send looks at it first.
    if (!ok) {
      st->handler_error = std::move(ok).error();
      return 0;
    }
    return n;
  }
  // Splits at the first colon, so values that contain colons, such as a URL in Location, stay
  // whole. A line without a colon is ignored.
  auto colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    st->head.headers.emplace_back(std::string(trim_ascii(trimmed.substr(0, colon))),
                                  std::string(trim_ascii(trimmed.substr(colon + 1))));
  }
  return n;
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<HopState*>(user);
  const size_t n = size * count;
  st->last_data = std::chrono::steady_clock::now();
  // The body of a redirect is reported as taken, so that the transfer ends normally and the hop
  // isn't mistaken for a failure.
  if (st->is_redirect) return n;
  if (!st->head_done) return n;  // not expected: a body without a head
  st->received += n;
  // Tested before the piece is handed on, so the handler never gets more than max_body bytes; a
  // body of exactly that size passes. No handler_error is set, so send answers with body_error.
  if (st->max_body && st->received > *st->max_body) return 0;  // ends like a cut body
  Status ok = st->handler->on_body(std::string_view(data, n));
  if (!ok) {
    st->handler_error = std::move(ok).error();
    return 0;
  }
  return n;
}

// libcurl calls this regularly, also while no data moves, which is what lets a stalled transfer be
// ended. Returning 1 stops it. last_data starts when the hop's state is made, so the wait for a
// connection and for the first header line counts against read_timeout too.
int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<HopState*>(user);
  if (st->abort != nullptr && *st->abort && (*st->abort)()) return 1;
  return std::chrono::steady_clock::now() - st->last_data > st->read_timeout ? 1 : 0;
}

// Backs fetch: accepts any head and appends each piece to the body. It has no size limit of its
// own; write_callback applies the request's.
class CollectHandler : public HttpHandler {
 public:
  Status on_head(const HttpResponseHead&) override { return ok_status(); }
  Status on_body(std::string_view piece) override {
    body.append(piece);
    return ok_status();
  }
  std::string body;
};

}  // namespace

// ---- request and head helpers ----

HttpRequest& HttpRequest::set_header(std::string name, std::string value, bool sensitive) {
  // Removes every header of that name in any letter case, so the name ends up in the list once.
  // The comparison has to come before name is moved from below.
  headers.erase(
      std::remove_if(headers.begin(), headers.end(),
                     [&](const HttpHeader& h) { return text::ascii_iequals(h.name, name); }),
      headers.end());
  headers.push_back(HttpHeader{std::move(name), std::move(value), sensitive});
  return *this;
}

// The pointer leads into the headers vector, so a later set_header may leave it dangling.
const HttpHeader* HttpRequest::find_header(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::ascii_iequals(h.name, name)) return &h;
  }
  return nullptr;
}

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  // With repeated headers the first one wins; the value is returned as a copy.
  for (const auto& [k, v] : headers) {
    if (text::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string default_user_agent() {
  return "velmora-korrivane-client " + std::string(app_version()) + " " + std::string(app_commit());
}

// ---- proxies ----

ProxyEnv ProxyEnv::from_environment() {
  ProxyEnv env;
  env.http = env_either("http_proxy", "HTTP_PROXY");
  env.https = env_either("https_proxy", "HTTPS_PROXY");
  env.all = env_either("all_proxy", "ALL_PROXY");
  env.no_proxy = env_either("no_proxy", "NO_PROXY");
  return env;
}

// Matches the host against the comma-separated no_proxy list. An entry covers the host itself and
// the names below it: `lab`, `.lab` and `*.lab` each match `lab` and `pc.lab`, but not `mylab`.
bool ProxyEnv::bypass(std::string_view host_in) const {
  std::string host = text::ascii_lower(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view entry = trim_ascii(rest.substr(0, comma));
    // Moves past the comma before the entry is judged, so that each `continue` below still makes
    // progress.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string e = text::ascii_lower(entry);
    // A bracketed entry is an IPv6 address with an optional port: `[::1]:8080` becomes `::1`.
    // Without brackets, exactly one colon means a port follows, while `::1` has more and is left
    // whole.
    if (!e.empty() && e.front() == '[') {
      auto close = e.find(']');
      if (close != std::string::npos) e = e.substr(1, close - 1);
    } else if (std::count(e.begin(), e.end(), ':') == 1) {
      e = e.substr(0, e.find(':'));  // "host:port": the port is not told apart
    }
    if (e.rfind("*.", 0) == 0) e = e.substr(1);
    if (!e.empty() && e.front() == '.') e = e.substr(1);
    if (e.empty()) continue;
    if (host == e) return true;
    // The character before the matching end must be a dot, which is what keeps `mylab` from
    // matching `lab`. The size test comes first so that the subtractions can't wrap around.
    if (host.size() > e.size() && host.compare(host.size() - e.size(), e.size(), e) == 0 &&
        host[host.size() - e.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// An empty result means a direct connection. The bypass list is asked first, then the scheme's own
// proxy, then the one for all schemes.
std::string ProxyEnv::proxy_for(std::string_view scheme, std::string_view host) const {
  if (bypass(host)) return {};
  if (scheme == "https" && !https.empty()) return https;
  if (scheme == "http" && !http.empty()) return http;
  return all;
}

// ---- the client ----

struct HttpClient::Impl {
  HttpOptions options;
  ProxyEnv proxy;
  CURLSH* share = nullptr;
  // One mutex for each kind of data libcurl may lock. The share holds this object's address as its
  // user data, so Impl has to stay where it was allocated.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Impl() {
    // Runs before the members are destroyed, so the mutexes still exist when the cleanup calls
    // lock and unlock.
    if (share != nullptr) curl_share_cleanup(share);
  }

  // The access kind is ignored: readers lock exclusively as well, which lets unlock work without
  // knowing it.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->locks[static_cast<std::size_t>(data) % self->locks.size()].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->locks[static_cast<std::size_t>(data) % self->locks.size()].unlock();
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr needs the complete Impl type to delete it.
HttpClient::~HttpClient() = default;

const HttpOptions& HttpClient::options() const {
  return impl_->options;
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpOptions options) {
  std::call_once(g_curl_init_once,
                 [] { g_curl_init_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!g_curl_init_ok) return AppError::http("could not set up the transfer library");
  auto impl = std::make_unique<Impl>();
  // The default agent and the proxy choice are settled before options is moved from. Proxy
  // variables are read once here, so later changes to the environment don't reach this client.
  if (options.user_agent.empty()) options.user_agent = default_user_agent();
  impl->proxy = options.proxy ? *options.proxy : ProxyEnv::from_environment();
  impl->options = std::move(options);
  impl->share = curl_share_init();
  if (impl->share == nullptr) return AppError::http("could not set up the connection pool");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  // The address stays valid when the unique_ptr is moved into the client below, as the object
  // itself doesn't move.
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Result<HttpResponse> HttpClient::fetch(const HttpRequest& request) const {
  CollectHandler collect;
  auto head = send(request, collect);
  // On failure the body gathered so far is dropped with the handler.
  if (!head) return std::move(head).error();
  return HttpResponse{std::move(*head), std::move(collect.body)};
}

// Runs the exchange to its final response, on the calling thread. The handler sees on_head for the
// final response and not for redirects that are followed; an error after that point means it may
// already hold part of a body.
Result<HttpResponseHead> HttpClient::send(const HttpRequest& request, HttpHandler& handler) const {
  const HttpOptions& opt = impl_->options;

  // Everything that can be checked before sending is checked here, so that a
  // bad request sends nothing.
  auto first = parse_url(request.url);
  if (!first || (request.https_only && first->scheme != "https")) return builder_error();
  for (const auto& h : request.headers) {
    if (!valid_header_name(h.name) || !valid_header_value(h.value)) return builder_error();
  }

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  // One deadline for the whole exchange: each hop gets what the earlier ones left over.
  if (request.total_timeout) deadline = Clock::now() + *request.total_timeout;

  // A copy, since a redirect to another origin removes headers and the caller's request is const.
  std::vector<HttpHeader> headers = request.headers;
  // Taken once from the original request, so the step from https to http stays refused even after
  // the credentials were dropped on an earlier hop.
  const bool had_credentials = std::any_of(
      headers.begin(), headers.end(), [](const auto& h) { return is_credential_header(h.name); });
  UrlParts hop = *first;
  int redirects = 0;

  for (;;) {
    // A new handle per hop starts with no options left from the last one; connections are still
    // reused through the share.
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return sending_error(hop.url);
    // Frees the header list and the handle on each way out of the loop body. libcurl doesn't copy
    // the list, so it has to live until the transfer is over.
    struct EasyGuard {
      CURL* e;
      curl_slist* list = nullptr;
      ~EasyGuard() {
        curl_slist_free_all(list);
        curl_easy_cleanup(e);
      }
    } guard{easy};

    // Header lines; "Name;" is how an empty value is sent.
    if (std::none_of(headers.begin(), headers.end(),
                     [](const auto& h) { return text::ascii_iequals(h.name, "Accept"); })) {
      guard.list = curl_slist_append(guard.list, "Accept: */*");
    }
    for (const auto& h : headers) {
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      guard.list = curl_slist_append(guard.list, line.c_str());
    }

    // Fresh for each hop, so that byte counts, flags and headers of a redirect don't carry over.
    HopState st;
    st.handler = &handler;
    st.follow_redirects = true;
    st.max_body = request.max_body_bytes;
    st.max_unannounced = opt.max_unannounced_body_bytes;
    st.abort = &request.abort;
    st.read_timeout = opt.read_timeout;

    // Asked again per hop, as a redirect can change scheme and host.
    const std::string proxy = impl_->proxy.proxy_for(hop.scheme, hop.host);

    curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
    // Keeps libcurl from using signals for timeouts, which doesn't work well with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_connection_socket);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    const char* protocols = request.https_only ? "https" : "http,https";
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // Off so that redirects come back to the loop below, which checks them before anything is sent
    // on.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, opt.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, guard.list);
    // At least 1, because 0 would select libcurl's own default timeout.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, opt.connect_timeout.count())));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<long long>(1, opt.read_timeout.count())));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opt.keepalive_idle.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opt.keepalive_idle.count()));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(opt.idle_connection_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate names the host; together with the peer check above, a failure
    // of either ends the hop before the request is sent.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opt.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, opt.ca_file.c_str());
    // The proxy is ours to choose: an empty text keeps libcurl from reading the
    // environment itself.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    // ProxyEnv::bypass has already applied the exceptions; the empty text stops libcurl from
    // applying no_proxy from the environment again.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    // Without this, the proxy's answer to CONNECT would reach header_callback and be taken for the
    // final head.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &header_callback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_callback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &st);
    // The progress callback runs only when this is 0; the abort function and the read limit both
    // depend on it.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &progress_callback);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &st);
    if (deadline) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      // Has to be caught here, since a timeout of 0 means no limit to libcurl.
      if (left <= 0) return sending_error(hop.url);
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }

    CURLcode rc = curl_easy_perform(easy);
    // Comes before rc, because a callback that returned 0 also makes rc a failure, with a less
    // exact cause.
    if (st.handler_error) return std::move(*st.handler_error);
    if (rc != CURLE_OK) {
      // Also the result when the body passes its limit, or when the read limit, the deadline or
      // the abort function ends the transfer after the head.
      if (st.head_done) return body_error(hop.url);
      return sending_error(hop.url);
    }
    if (!st.is_redirect) {
      if (!st.head_done) return sending_error(hop.url);
      // The URL of the last hop, which differs from the request's after a redirect.
      st.head.url = hop.url;
      return std::move(st.head);
    }

    // A redirect: decide where the next hop goes and what it carries.
    if (++redirects > opt.max_redirects) return redirect_error(hop.url);
    // The dereference relies on header_callback, which sets is_redirect only when a Location is
    // present.
    auto next = resolve_location(hop.url, *st.head.header("Location"));
    if (!next || (request.https_only && next->scheme != "https")) return redirect_error(hop.url);
    if (had_credentials && hop.scheme == "https" && next->scheme == "http") {
      return redirect_error(hop.url);
    }
    // Dropped credentials aren't put back, even if a later redirect returns to the first origin.
    if (!same_origin(hop, *next)) {
      headers.erase(std::remove_if(headers.begin(), headers.end(),
                                   [](const auto& h) { return is_credential_header(h.name); }),
                    headers.end());
    }
    // Last, because the checks and errors above still need the URL that sent the redirect.
    hop = std::move(*next);
  }
}

}  // namespace vk
