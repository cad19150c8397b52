// The shared HTTP client against the fake service on loopback: what goes out,
// redirects and their credentials, proxies from the environment, time limits.
#include "http/client.h"
#include "build_commit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "fake_service.h"

namespace vk {
namespace {

using test::FakeService;
using test::FakeServiceOptions;
using test::Fault;

// Puts an empty ProxyEnv in place of a missing one, so that a proxy set on the machine running the
// tests cannot divert the requests. A test of the environment itself has to call
// HttpClient::create directly, since a client made here does not look at the variables.
std::shared_ptr<HttpClient> make_client(HttpOptions options = {}) {
  if (!options.proxy) options.proxy = ProxyEnv{};
  auto client = HttpClient::create(std::move(options));
  EXPECT_TRUE(client.ok());
  return *client;
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // The old value is remembered before setenv runs; the other way round, getenv would return the
  // new value and the destructor would restore that one.
  void set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  // A variable that was not set before is unset again rather than set to an empty string, because
  // code that reads the environment can tell the two apart.
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // The first call for a name stores its value and later calls return early, so a test may change
  // one variable several times. HTTP_PROXY cleared by clear_proxy_env and then set again still
  // goes back to what it was before the clearing.
  void remember(const char* name) {
    for (auto& [n, v] : saved_) {
      if (n == name) return;
    }
    // The text is copied into a std::string, since a later setenv or unsetenv may invalidate the
    // pointer that getenv returned.
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Both spellings have to go: a lower-case variable left over from the machine would win over the
// upper-case one that a test sets.
void clear_proxy_env(EnvGuard& env) {
  for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    env.unset(n);
  }
}

// The answer for /a sets a cookie for the path /, and the request for /b then goes to the same
// origin. A client that stored cookies would send it there, so the missing Cookie header on the
// second request is the real check.
TEST(HttpClientRequest, SendsOurUserAgentAcceptAndNoEncodingOrCookies) {
  FakeService svc;
  svc.set_raw("/a", "first");
  Fault cookie;
  cookie.headers = {{"Set-Cookie", "session=abc; Path=/"}};
  svc.set_fault("/a", cookie);
  svc.set_raw("/b", "second");
  auto client = make_client();

  auto first = client->fetch(get(svc.base_url() + "/a"));
  ASSERT_TRUE(first.ok()) << error_text(first.error());
  EXPECT_EQ(first->body, "first");
  EXPECT_EQ(first->head.status, 200);
  auto second = client->fetch(get(svc.base_url() + "/b"));
  ASSERT_TRUE(second.ok());

  auto log = svc.requests();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& r : log) {
    EXPECT_EQ(r.header("User-Agent"),
              std::string("velmora-korrivane-client ") + VK_VERSION + " " + VK_COMMIT);
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_FALSE(r.has_header("Accept-Encoding"));
    EXPECT_FALSE(r.has_header("Cookie"));
    EXPECT_FALSE(r.has_header("api-key"));
    EXPECT_FALSE(r.has_header("Authorization"));
  }
  EXPECT_EQ(default_user_agent(),
            std::string("velmora-korrivane-client ") + VK_VERSION + " " + VK_COMMIT);
}

// The port the service sees as remote belongs to the client's end of the TCP connection, so two
// requests with the same port came over one connection. The first fetch has returned before the
// thread starts, which leaves its connection idle and free for the second.
TEST(HttpClientRequest, ReusesConnectionsAcrossThreads) {
  FakeService svc;
  svc.set_raw("/x", "x");
  auto client = make_client();
  ASSERT_TRUE(client->fetch(get(svc.base_url() + "/x")).ok());
  std::thread other([&] { ASSERT_TRUE(client->fetch(get(svc.base_url() + "/x")).ok()); });
  other.join();
  auto log = svc.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].remote_port, log[1].remote_port);
}

// The descriptor of this process's TCP socket bound to local port `port`, when there is one.
std::optional<std::string> socket_descriptor_with_local_port(int port) {
  // The socket tables print the port as four upper-case hex digits after a colon, so port 8080 is
  // looked for as ":1F90". That takes five characters and the closing NUL.
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
  std::string inode;
  // An IPv6 socket is listed in tcp6 even when it carries IPv4 traffic, so both tables are read.
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
      // The inode is the tenth field of a row. The nine before it are read just to get there, and
      // their order must match the kernel's columns.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> node;
      // Comparing the last five characters works for the short IPv4 and the long IPv6 addresses
      // alike. The serving end of the same connection has this port in its remote column, so a
      // match on the local column picks the client's end.
      if (local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) inode = node;
    }
  }
  if (inode.empty()) return std::nullopt;
  std::error_code ec;
  // Entries in /proc/self/fd are symbolic links, and a socket's link reads "socket:[inode]". With
  // the error code passed, a link that cannot be read yields an empty path, which matches nothing,
  // instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    if (std::filesystem::read_symlink(e.path(), ec).string() == "socket:[" + inode + "]")
      return e.path().filename().string();
  }
  return std::nullopt;
}

// A connection kept for reuse is close-on-exec: no program we start holds it.
TEST(HttpClientRequest, AKeptConnectionIsClosedOnExec) {
  FakeService svc;
  svc.set_raw("/x", "x");
  auto client = make_client();
  ASSERT_TRUE(client->fetch(get(svc.base_url() + "/x")).ok());
  auto log = svc.requests();
  ASSERT_EQ(log.size(), 1u);
  auto fd = socket_descriptor_with_local_port(log[0].remote_port);
  ASSERT_TRUE(fd) << "the kept connection from port " << log[0].remote_port;
  std::ifstream info("/proc/self/fdinfo/" + *fd);
  std::string key, flags;
  // Reads word by word up to the "flags:" label. If the label is absent the stream fails, the read
  // after the loop leaves flags empty, and the assertion reports it before stoul could throw on an
  // empty string.
  while (info >> key && key != "flags:") {
  }
  info >> flags;
  ASSERT_FALSE(flags.empty());
  // The kernel prints these flags in octal, hence base 8. On x86 Linux a value of 02000002 is
  // O_CLOEXEC together with O_RDWR.
  EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << "flags " << flags;
}

// The header cases use the URL of a running service, so a request that got out would show in its
// log. The empty log after the loop proves that the refusal came before sending.
TEST(HttpClientRequest, RefusesWhatCannotBeSentBeforeSending) {
  FakeService svc;
  svc.set_raw("/x", "x");
  auto client = make_client();
  struct Case {
    const char* what;
    HttpRequest request;
  };
  HttpRequest lf = get(svc.base_url() + "/x");
  lf.set_header("api-key", "abc\ndef");
  HttpRequest cr = get(svc.base_url() + "/x");
  cr.set_header("api-key", "abc\rX-Injected: 1");
  HttpRequest nul = get(svc.base_url() + "/x");
  // The length of 4 is needed to carry the NUL and the c after it. Built from the bare literal,
  // the string would end at "ab", a valid value that would be sent.
  nul.set_header("api-key", std::string("ab\0c", 4));
  HttpRequest del = get(svc.base_url() + "/x");
  del.set_header("api-key", "ab\x7f");
  const Case cases[] = {
      {"line feed in a header", lf},
      {"carriage return in a header", cr},
      {"NUL in a header", nul},
      {"DEL in a header", del},
      {"file URL", get("file:///etc/passwd")},
      {"ftp URL", get("ftp://127.0.0.1/x")},
      {"empty URL", get("")},
      {"not a URL", get("not a url")},
      {"relative URL", get("/x")},
  };
  for (const auto& c : cases) {
    auto r = client->fetch(c.request);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind, ErrorKind::Http) << c.what;
    EXPECT_EQ(r.error().detail, "builder error") << c.what;
  }
  EXPECT_EQ(svc.requests().size(), 0u);

  // A tab is allowed in a header value.
  HttpRequest tab = get(svc.base_url() + "/x");
  // HTTP permits the tab inside a field value although it is a control character, so a check that
  // refused everything below the space would be too strict.
  tab.set_header("api-key", "a\tb");
  EXPECT_TRUE(client->fetch(tab).ok());
}

TEST(HttpClientRequest, ConnectionRefusedIsASendingError) {
  int port = 0;
  {
    // The service lives just long enough to supply a port number. It is destroyed at the end of
    // the block, before the fetch, so nothing listens there when the client connects.
    FakeService gone;
    port = gone.port();
  }
  auto client = make_client();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto r = client->fetch(get(url));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Http);
  EXPECT_EQ(r.error().detail, "error sending request for url (" + url + ")");
}

// ---- redirects ----

TEST(HttpClientRedirect, SameOriginKeepsCredentialsAndOtherOriginDropsThem) {
  FakeService a;
  FakeServiceOptions other_host;
  other_host.host = "127.0.0.2";
  FakeService b(other_host);
  FakeService c;  // same host as a, other port: another origin too
  b.set_raw("/end", "from b");
  c.set_raw("/end", "from c");
  a.set_raw("/end", "from a");

  Fault same;
  // A relative target, which the client has to resolve against the URL it has just requested;
  // head.url is later compared with the absolute result.
  same.redirect_to = "/end";
  a.set_fault("/same", same);
  Fault to_b;
  to_b.redirect_to = b.base_url() + "/end";
  a.set_fault("/to-b", to_b);
  Fault to_c;
  to_c.redirect_to = c.base_url() + "/end";
  // A 307 tells the client to repeat the request with the same method, and the credentials have to
  // be dropped all the same.
  to_c.redirect_status = 307;
  a.set_fault("/to-c", to_c);

  auto client = make_client();
  // Authorization is a standard credential header, while HTTP gives api-key no special meaning.
  // Dropping both at a change of origin therefore takes a rule of the client's own.
  auto with_creds = [](std::string url) {
    HttpRequest r = get(std::move(url));
    r.set_header("api-key", "secret-key");
    r.set_header("Authorization", "Basic dXNlcjpwYXNz", true);
    return r;
  };

  auto r1 = client->fetch(with_creds(a.base_url() + "/same"));
  ASSERT_TRUE(r1.ok()) << error_text(r1.error());
  EXPECT_EQ(r1->body, "from a");
  // After redirects head.url holds the URL that gave the final answer, not the one asked for.
  EXPECT_EQ(r1->head.url, a.base_url() + "/end");
  auto end_a = a.requests_to("/end");
  ASSERT_EQ(end_a.size(), 1u);
  EXPECT_EQ(end_a[0].header("api-key"), "secret-key");
  EXPECT_EQ(end_a[0].header("Authorization"), "Basic dXNlcjpwYXNz");

  // Each target must have received exactly one request without either header. The log of a then
  // shows that api-key did go out on the first hop, so the header was dropped at the redirect and
  // not lost earlier.
  for (auto* target : {&b, &c}) {
    std::string from = target == &b ? "/to-b" : "/to-c";
    auto r = client->fetch(with_creds(a.base_url() + from));
    ASSERT_TRUE(r.ok()) << error_text(r.error());
    auto got = target->requests_to("/end");
    ASSERT_EQ(got.size(), 1u) << from;
    EXPECT_FALSE(got[0].has_header("api-key")) << from;
    EXPECT_FALSE(got[0].has_header("Authorization")) << from;
    // The first hop still carried them.
    EXPECT_EQ(a.requests_to(from)[0].header("api-key"), "secret-key");
  }
}

// The hop has a body of its own, which must not turn up in front of "final". The loop points at
// itself, so it ends only through the client's limit on redirects.
TEST(HttpClientRedirect, RedirectBodiesAreNotDeliveredAndLoopsEnd) {
  FakeService svc;
  svc.set_raw("/end", "final");
  Fault hop;
  hop.redirect_to = "/end";
  hop.body = "redirect body";
  svc.set_fault("/hop", hop);
  Fault loop;
  loop.redirect_to = "/loop";
  svc.set_fault("/loop", loop);
  auto client = make_client();

  auto ok = client->fetch(get(svc.base_url() + "/hop"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->body, "final");

  auto looped = client->fetch(get(svc.base_url() + "/loop"));
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error().kind, ErrorKind::Http);
  // rfind with position 0 tries just the start of the string, so a result of 0 means "starts
  // with". The checks on error details below use the same form, as the rest of the text varies
  // with the URL or the cause.
  EXPECT_EQ(looped.error().detail.rfind("error following redirect for url (", 0), 0u);
  // The first request and ten redirects, no more.
  EXPECT_EQ(svc.request_count("/loop"), 11u);
}

TEST(HttpClientRedirect, NoDowngradeFromHttpsToHttpForACredentialedRequest) {
  FakeServiceOptions tls;
  tls.tls = true;
  FakeService secure(tls);
  FakeService plain;
  plain.set_raw("/end", "plain");
  Fault down;
  down.redirect_to = plain.base_url() + "/end";
  secure.set_fault("/down", down);

  HttpOptions options;
  // With the service's own CA file the client accepts its certificate; without it the TLS
  // handshake would fail and the redirect would never be seen.
  options.ca_file = secure.ca_file();
  auto client = make_client(options);

  HttpRequest keyed = get(secure.base_url() + "/down");
  keyed.set_header("api-key", "secret-key");
  auto refused = client->fetch(keyed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().detail.rfind("error following redirect", 0), 0u);
  // A credentialed request is not sent on with its headers removed, as happens between two http
  // origins. The whole fetch fails and the plain service is not asked at all.
  EXPECT_EQ(plain.requests().size(), 0u);

  // Without credentials the redirect is followed.
  auto followed = client->fetch(get(secure.base_url() + "/down"));
  ASSERT_TRUE(followed.ok()) << error_text(followed.error());
  EXPECT_EQ(followed->body, "plain");
}

TEST(HttpClientTls, UntrustedCertificateFails) {
  FakeServiceOptions tls;
  tls.tls = true;
  FakeService secure(tls);
  secure.set_raw("/x", "x");
  auto client = make_client();  // the system's store does not know the test CA
  auto r = client->fetch(get(secure.base_url() + "/x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Http);
}

// ---- time limits ----

TEST(HttpClientTime, TotalLimitAndReadLimit) {
  FakeService svc;
  svc.set_raw("/slow-head", "late");
  Fault late;
  // The head comes after 1.5 s, which is beyond the read limit of 1 s set below.
  late.delay = std::chrono::milliseconds(1500);
  svc.set_fault("/slow-head", late);
  svc.set_raw("/drip", std::string(2000, 'd'));
  Fault drip;
  // 2000 bytes in pieces of 250 make 8 pieces, 150 ms apart: over a second in all, while no single
  // gap comes near the read limit.
  drip.drip = std::chrono::milliseconds(150);
  drip.drip_bytes = 250;
  svc.set_fault("/drip", drip);
  svc.set_raw("/stall", std::string(4000, 's'));
  Fault stall;
  // The first 1000 of 4000 bytes arrive and then nothing more, so the head is delivered and the
  // failure falls into the body.
  stall.stall_after = 1000;
  svc.set_fault("/stall", stall);

  HttpOptions options;
  options.read_timeout = std::chrono::seconds(1);
  auto client = make_client(options);

  // Total limit on the whole exchange.
  HttpRequest limited = get(svc.base_url() + "/drip");
  // After 400 ms just a few of the 8 pieces can have arrived. Their gaps are well within the read
  // limit, so it must be the total limit that ends this fetch.
  limited.total_timeout = std::chrono::milliseconds(400);
  auto cut_short = client->fetch(limited);
  ASSERT_FALSE(cut_short.ok());
  EXPECT_EQ(cut_short.error().kind, ErrorKind::Http);

  // Without a total limit a slow body that keeps coming completes (about 1 s
  // in all, longer than the read limit's window between pieces would allow
  // if it measured the whole).
  auto dripped = client->fetch(get(svc.base_url() + "/drip"));
  ASSERT_TRUE(dripped.ok()) << error_text(dripped.error());
  EXPECT_EQ(dripped->body.size(), 2000u);

  // No head within the read limit.
  auto head_late = client->fetch(get(svc.base_url() + "/slow-head"));
  ASSERT_FALSE(head_late.ok());
  // The wording tells where a limit struck: before the head it is an error sending the request,
  // and after the head, as with /stall below, a body error.
  EXPECT_EQ(head_late.error().detail.rfind("error sending request", 0), 0u);

  // A body that stops arriving.
  auto stalled = client->fetch(get(svc.base_url() + "/stall"));
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().detail.rfind("request or response body error", 0), 0u);
}

// ---- proxies ----

TEST(ProxyEnvTest, NoProxyMatching) {
  struct Case {
    const char* no_proxy;
    const char* host;
    bool bypass;
  };
  // An entry covers the host itself and its subdomains, with or without a leading dot, but only at
  // a label boundary: badexample.com ends in example.com and still goes through the proxy. Letter
  // case, spaces after a comma, a port in the entry and the brackets of an IPv6 host make no
  // difference.
  const Case cases[] = {
      {"", "example.com", false},
      {"*", "example.com", true},
      {"example.com", "example.com", true},
      {"example.com", "www.example.com", true},
      {".example.com", "www.example.com", true},
      {"example.com", "badexample.com", false},
      {"EXAMPLE.com", "example.COM", true},
      {"other.org, 127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1:8080", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"::1", "[::1]", true},
  };
  for (const auto& c : cases) {
    ProxyEnv env;
    env.no_proxy = c.no_proxy;
    EXPECT_EQ(env.bypass(c.host), c.bypass) << c.no_proxy << " / " << c.host;
  }
  // The initialisers stand in the order http, https, all, no_proxy. An empty string from proxy_for
  // means a direct connection, as the skip.me check shows.
  ProxyEnv env{"http://h:1", "http://s:2", "http://a:3", "skip.me"};
  EXPECT_EQ(env.proxy_for("http", "x"), "http://h:1");
  EXPECT_EQ(env.proxy_for("https", "x"), "http://s:2");
  EXPECT_EQ(env.proxy_for("https", "skip.me"), "");
  // The address for all schemes is a fallback, used where the scheme has no proxy of its own.
  ProxyEnv only_all{"", "", "http://a:3", ""};
  EXPECT_EQ(only_all.proxy_for("https", "x"), "http://a:3");
  EXPECT_EQ(only_all.proxy_for("http", "x"), "http://a:3");
}

TEST(ProxyEnvTest, ReadsBothCasesLowerWins) {
  EnvGuard env;
  // Without this, a lower-case http_proxy on the machine would hide the upper-case value set next.
  clear_proxy_env(env);
  env.set("HTTP_PROXY", "http://upper:1");
  env.set("HTTPS_PROXY", "http://upper:2");
  env.set("all_proxy", "http://lower:3");
  env.set("NO_PROXY", "a.b");
  ProxyEnv read = ProxyEnv::from_environment();
  EXPECT_EQ(read.http, "http://upper:1");
  EXPECT_EQ(read.https, "http://upper:2");
  EXPECT_EQ(read.all, "http://lower:3");
  EXPECT_EQ(read.no_proxy, "a.b");
  // Now both spellings are set with different values, which is what shows that the lower-case one
  // wins.
  env.set("https_proxy", "http://lower:4");
  EXPECT_EQ(ProxyEnv::from_environment().https, "http://lower:4");
}

TEST(HttpClientProxy, HttpsProxyFromEitherCaseIsUsedAndNoProxyBypassesIt) {
  FakeServiceOptions tls;
  tls.tls = true;
  FakeService secure(tls);
  secure.set_raw("/x", "through");
  for (const char* var : {"HTTPS_PROXY", "https_proxy"}) {
    // A new proxy and a new guard for each round: the count starts at zero, and the variable from
    // the round before is restored before the other spelling is tried.
    test::FakeProxy proxy;
    EnvGuard env;
    clear_proxy_env(env);
    env.set(var, proxy.url());

    HttpOptions options;
    options.ca_file = secure.ca_file();
    auto client = HttpClient::create(options);  // reads the environment
    ASSERT_TRUE(client.ok());
    auto r = (*client)->fetch(get(secure.base_url() + "/x"));
    ASSERT_TRUE(r.ok()) << var << ": " << error_text(r.error());
    EXPECT_EQ(r->body, "through");
    auto lines = proxy.request_lines();
    ASSERT_EQ(lines.size(), 1u) << var;
    // An https request goes through a proxy as a CONNECT tunnel to host and port. Just the start
    // of the line is compared, because the protocol version follows.
    EXPECT_EQ(lines[0].rfind("CONNECT 127.0.0.1:" + std::to_string(secure.port()), 0), 0u);

    env.set("NO_PROXY", "localhost,127.0.0.1");
    // The proxy settings are taken when a client is created, so the changed NO_PROXY needs a
    // second client. The proxy's count staying at 1 shows that this fetch went direct.
    auto direct_client = HttpClient::create(options);
    ASSERT_TRUE(direct_client.ok());
    auto direct = (*direct_client)->fetch(get(secure.base_url() + "/x"));
    ASSERT_TRUE(direct.ok()) << error_text(direct.error());
    EXPECT_EQ(proxy.count(), 1u) << var;
  }
}

TEST(HttpClientProxy, UpperCaseHttpProxyIsUsedForPlainHttp) {
  FakeService svc;
  svc.set_raw("/x", "plain through proxy");
  test::FakeProxy proxy;
  EnvGuard env;
  clear_proxy_env(env);
  env.set("HTTP_PROXY", proxy.url());
  auto client = HttpClient::create();
  ASSERT_TRUE(client.ok());
  auto r = (*client)->fetch(get(svc.base_url() + "/x"));
  ASSERT_TRUE(r.ok()) << error_text(r.error());
  EXPECT_EQ(r->body, "plain through proxy");
  ASSERT_EQ(proxy.count(), 1u);
  // For plain http the proxy gets the full URL in the request line instead of just the path, since
  // it has to learn from there which server to contact.
  EXPECT_EQ(proxy.request_lines()[0], "GET " + svc.base_url() + "/x HTTP/1.1");
}

}  // namespace
}  // namespace vk
