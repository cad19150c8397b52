// Endpoint configuration, the service's requests and downloads, against the
// fake service on loopback with real files in temporary folders.
#include "api/requests.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "api/config.h"
#include "fake_service.h"
#include "support/process_tags.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

using test::FakeService;
using test::FakeServiceOptions;
using test::Fault;

// Puts a default ProxyEnv in place of an unset proxy before the options are moved into
// HttpClient::create, while a caller's own proxy setting is kept. The base and credentials pass
// through build_api_config, so tests hand in the same raw texts a user would type.
ApiClient client_for(const std::string& base, std::string basic_auth = "",
                     HttpOptions options = {}) {
  if (!options.proxy) options.proxy = ProxyEnv{};
  auto http = HttpClient::create(std::move(options));
  EXPECT_TRUE(http.ok());
  ApiClient c{*http, std::make_shared<ApiConfigStore>(build_api_config(base, basic_auth))};
  return c;
}

TEST(ApiConfigTest, BuildFromSettingsTexts) {
  struct Case {
    const char* url;
    const char* auth;
    std::string base;
    // Stays nullopt where the text yields no credentials at all, which differs from a BasicAuth
    // with an empty user or password.
    std::optional<BasicAuth> basic;
  };
  const std::string def(kDefaultApiBaseUrl);
  // The URL loses its outer blanks, including ones outside ASCII, and then its trailing slashes;
  // if nothing is left, as with "///", the default base applies. Credentials are trimmed as a
  // whole and split at the first colon, so "u:p:q" gives "u" and "p:q", while "  u : p  " keeps
  // the blanks next to the colon. Text without a colon gives no credentials.
  const Case cases[] = {
      {"https://api.test///", "", "https://api.test", std::nullopt},
      {"  https://api.test/v1/ \t", "", "https://api.test/v1", std::nullopt},
      {"", "", def, std::nullopt},
      {"   ", "", def, std::nullopt},
      {"///", "", def, std::nullopt},
      {"\xC2\xA0https://x\xE3\x80\x80", "", "https://x", std::nullopt},
      {"", "u:p:q", def, BasicAuth{"u", "p:q"}},
      {"", "u:", def, BasicAuth{"u", ""}},
      {"", ":p", def, BasicAuth{"", "p"}},
      {"", "nocolon", def, std::nullopt},
      {"", "  u : p  ", def, BasicAuth{"u ", " p"}},
  };
  for (const auto& c : cases) {
    ApiConfig got = build_api_config(c.url, c.auth);
    EXPECT_EQ(got.base_url, c.base) << c.url;
    EXPECT_EQ(got.basic_auth, c.basic) << c.auth;
  }
  // With position 0, rfind can match at the very start alone, so this is a prefix test. The
  // default must not end in a slash because request paths bring their own leading one.
  EXPECT_EQ(kDefaultApiBaseUrl.rfind("https://", 0), 0u);
  EXPECT_NE(kDefaultApiBaseUrl.back(), '/');
}

TEST(ApiConfigTest, SetLogsOnlyARealChange) {
  ApiConfigStore store;
  test::LogCapture logs;
  // Empty texts build the default configuration, which equals what a fresh store already holds, so
  // nothing is logged.
  set_api_config(store, build_api_config("", ""));
  EXPECT_FALSE(logs.contains("Using the API at"));
  set_api_config(store, build_api_config("http://127.0.0.1:9", ""));
  EXPECT_TRUE(logs.contains("Using the API at http://127.0.0.1:9"));
  EXPECT_EQ(logs.count(log::Level::Warn), 1u);
  // The trailing slash is gone by the time the configurations are compared, so this equals the
  // stored one and the warning count stays at 1.
  set_api_config(store, build_api_config("http://127.0.0.1:9/", ""));
  EXPECT_EQ(logs.count(log::Level::Warn), 1u);
  // New credentials count as a change even though the base URL is the same.
  set_api_config(store, build_api_config("http://127.0.0.1:9/", "a:b"));
  EXPECT_EQ(logs.count(log::Level::Warn), 2u);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(store.get().basic_auth, (BasicAuth{"a", "b"}));
}

// Each {game} placeholder in the template is replaced, not just the first. Game::Other has no path
// name, so it gives an error whose text nests the game's own message. The last check shows the
// base and path joined with a single slash although the base was given with one at its end.
TEST(ApiConfigTest, GamePathsAndUrls) {
  EXPECT_EQ(*game_path("/api/v2/game/{game}/cars", Game::Acc), "/api/v2/game/acc/cars");
  EXPECT_EQ(*game_path("/{game}/{game}", Game::AcEvo), "/ac-evo/ac-evo");
  auto other = game_path("/api/v2/game/{game}/cars", Game::Other);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(to_message(other.error()),
            Message("backend.error.noEndpoints").nested("game", Message("backend.otherGame")));
  ApiClient c = client_for("http://h/base/");
  EXPECT_EQ(api_url(c, "/api/v2/news"), "http://h/base/api/v2/news");
}

TEST(ApiRequestBuild, BasicAuthOnlyUnderTheBase) {
  ApiClient c = client_for("https://svc.test/api", "user:pa:ss");
  // The scheme name followed by the Base64 form of "user:pa:ss"; the colon inside the password
  // survives.
  const std::string expected = "Basic dXNlcjpwYTpzcw==";
  struct Case {
    const char* url;
    bool auth;
  };
  const Case cases[] = {
      {"https://svc.test/api", true},
      {"https://svc.test/api/v2/news", true},
      {"https://svc.test/api/files/x.png", true},
      {"https://svc.test/apiv2", false},
      {"https://svc.test/apis/v2", false},
      {"https://other.test/api/v2", false},
      {"HTTPS://svc.test/api/v2", false},
      {"https://svc.test", false},
  };
  for (const auto& k : cases) {
    HttpRequest r = new_get_request(c, k.url);
    const HttpHeader* h = r.find_header("Authorization");
    EXPECT_EQ(h != nullptr, k.auth) << k.url;
    if (h != nullptr) {
      EXPECT_EQ(h->value, expected);
      // The header must be marked sensitive as well as carry the right value.
      EXPECT_TRUE(h->sensitive);
    }
  }
  // The key goes into the header exactly as given, blanks included; with_api_key does no trimming.
  HttpRequest keyed = with_api_key(accept_json(new_get_request(c, "https://x")), " k ");
  EXPECT_EQ(keyed.find_header("Api-Key")->value, " k ");
  EXPECT_EQ(keyed.find_header("Accept")->value, "application/json");
  EXPECT_EQ(client_for("https://svc.test/api").api_config->get().basic_auth, std::nullopt);
}

class ApiAgainstFake : public ::testing::Test {
 protected:
  // Each test gets its own service with one user, two news items in descending id order, one Acc
  // car and one AcEvo collection holding one livery. The collection's record spells its game
  // "ac_evo", while the service path uses "ac-evo".
  void SetUp() override {
    svc.set_api_key("the-key");
    svc.set_current_user({{"id", 42}, {"name", "ann"}, {"displayName", "Ann"}});
    svc.set_news(nlohmann::json::array({{{"id", 2}, {"title", "b"}}, {{"id", 1}, {"title", "a"}}}));
    svc.set_cars("acc", nlohmann::json::array({{{"id", 1}, {"game_id", 7}}}));
    svc.add_collection("ac-evo", {{"id", 11}, {"title", "Evo team"}, {"game", "ac_evo"}});
    svc.add_livery(11, {{"id", 5}, {"folder_name", "five"}});
  }
  FakeService svc;
};

TEST_F(ApiAgainstFake, KeyOnlyOnTheKeyedPathsAndAuthOnlyUnderTheBase) {
  ApiClient c = client_for(svc.base_url(), "u:p");
  ASSERT_TRUE(fetch_current_user(c, "the-key").ok());
  ASSERT_TRUE(fetch_news(c).ok());
  ASSERT_TRUE(fetch_cars(c, Game::Acc).ok());
  auto cols = fetch_followed_collections(c, Game::AcEvo, "the-key");
  ASSERT_TRUE(cols.ok()) << error_text(cols.error());
  ASSERT_EQ(cols->size(), 1u);
  EXPECT_EQ((*cols)[0].title, "Evo team");
  auto livs = fetch_collection_liveries(c, Game::AcEvo, 11, "the-key");
  ASSERT_TRUE(livs.ok()) << error_text(livs.error());
  ASSERT_EQ(livs->size(), 1u);
  EXPECT_EQ((*livs)[0].folder_name, "five");

  // Serves both as the list of expected paths and as the rule for which of them carry the key. A
  // new fetch added above needs an entry here, or the size check fails.
  const std::map<std::string, bool> keyed = {
      {"/api/v2/userme", true},
      {"/api/v2/news", false},
      {"/api/v2/game/acc/cars", false},
      {"/api/v2/game/ac-evo/livery-collections/followed", true},
      {"/api/v2/game/ac-evo/livery-collection/11/liveries", true},
  };
  auto log = svc.requests();
  ASSERT_EQ(log.size(), keyed.size());
  for (const auto& r : log) {
    ASSERT_TRUE(keyed.count(r.path)) << r.path;
    EXPECT_EQ(r.has_header("api-key"), keyed.at(r.path)) << r.path;
    if (keyed.at(r.path)) {
      EXPECT_EQ(r.header("api-key"), "the-key");
    }
    EXPECT_EQ(r.header("Accept"), "application/json");
    // Base64 of "u:p". It is expected on the unkeyed requests too, since they all lie under the
    // base.
    EXPECT_EQ(r.header("Authorization"), "Basic dTpw");
    EXPECT_FALSE(r.has_header("Accept-Encoding"));
  }

  // The same credential does not go to another origin.
  FakeServiceOptions other;
  // A second loopback address makes this a different origin on the same machine. The client still
  // holds "u:p", so a missing Authorization header shows that the URL decided, not a lack of
  // credentials.
  other.host = "127.0.0.2";
  FakeService elsewhere(other);
  elsewhere.add_file("/f.bin", "abc");
  test::TempDir dir;
  ASSERT_TRUE(download_to_file(c, elsewhere.base_url() + "/f.bin", dir / "f.bin").ok());
  EXPECT_FALSE(elsewhere.requests()[0].has_header("Authorization"));
  EXPECT_FALSE(elsewhere.requests()[0].has_header("api-key"));
}

TEST_F(ApiAgainstFake, KeyRulesAndInvalidUsers) {
  ApiClient c = client_for(svc.base_url());
  for (const char* blank : {"", "   ", "\t\xC2\xA0"}) {
    // A blank key, even one made of a tab and a non-ASCII blank, is turned down before any request
    // is made; the empty request log after the loop proves it.
    auto r = fetch_current_user(c, blank);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_key("backend.error.noApiKey"));
    auto f = fetch_followed_collections(c, Game::Acc, blank);
    EXPECT_TRUE(f.error().is_key("backend.error.noApiKey"));
    auto l = fetch_collection_liveries(c, Game::Acc, 1, blank);
    EXPECT_TRUE(l.error().is_key("backend.error.noApiKey"));
  }
  EXPECT_EQ(svc.requests().size(), 0u);

  // This key is not blank, so it passes the first check, but a line break cannot stand in a header
  // value. Building the request fails, and again nothing reaches the service.
  auto lf = fetch_current_user(c, "the-key\n");
  ASSERT_FALSE(lf.ok());
  EXPECT_EQ(to_message(lf.error()), Message("backend.error.http").text("detail", "builder error"));
  EXPECT_EQ(svc.requests().size(), 0u);

  // A successful reply is not enough: the user's id must be above zero. 0 and -5 are reported as
  // an invalid key, and 1, tried below, is accepted.
  for (int id : {0, -5}) {
    svc.set_current_user({{"id", id}});
    auto r = fetch_current_user(c, "the-key");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_key("backend.error.invalidApiKey")) << id;
  }
  svc.set_current_user({{"id", 1}});
  EXPECT_TRUE(fetch_current_user(c, "the-key").ok());
  // The fake answers a wrong key with a guest.
  EXPECT_TRUE(fetch_current_user(c, "wrong").error().is_key("backend.error.invalidApiKey"));

  // Fails on the game itself, since no path can be formed for Game::Other.
  auto cars = fetch_cars(c, Game::Other);
  ASSERT_FALSE(cars.ok());
  EXPECT_TRUE(cars.error().is_key("backend.error.noEndpoints"));
  EXPECT_EQ(svc.request_count("/api/v2/user"), 0u);
}

TEST_F(ApiAgainstFake, GetJsonErrorMapping) {
  ApiClient c = client_for(svc.base_url());
  const std::string news = svc.base_url() + "/api/v2/news";

  // Refused connection.
  int dead_port = 0;
  {
    // Borrows a port number from a fake that is destroyed at the end of this block, so the
    // connection made below finds no listener.
    FakeService gone;
    dead_port = gone.port();
  }
  ApiClient dead = client_for("http://127.0.0.1:" + std::to_string(dead_port));
  auto refused = fetch_news(dead);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(to_message(refused.error()).key, "backend.error.http");

  // Status errors carry the URL as passed, also after a redirect.
  for (int status : {500, 404, 304}) {
    Fault f;
    // 304 is reported like 404 and 500, although it is no error status in HTTP: there is no body
    // to read news from.
    f.status = status;
    svc.set_fault("/api/v2/news", f);
    auto r = fetch_news(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(to_message(r.error()),
              Message("backend.error.status").number("status", status).text("url", news));
  }
  // The redirect is followed to a path the fake does not serve. The error then pairs the status of
  // the last reply, 404, with the URL first asked for.
  Fault moved;
  moved.redirect_to = "/nowhere";
  svc.set_fault("/api/v2/news", moved);
  auto after_redirect = fetch_news(c);
  ASSERT_FALSE(after_redirect.ok());
  EXPECT_EQ(after_redirect.error().url, news);
  EXPECT_EQ(after_redirect.error().status, 404);

  // Bodies that are not what was asked for.
  struct Case {
    std::string body;
    int status;
    std::string preview;
  };
  std::string long_text(1000, 'x');
  // Sprinkles letters through the run of x, for example 'a' at 0 and 'l' at 37 (37 % 26 = 11), so
  // a preview cut from the wrong place would not compare equal.
  for (int i = 0; i < 1000; i += 37) long_text[i] = 'a' + (i % 26);
  std::string bad_utf8 = "\xff\xfe not json";
  // Replies with a success status whose body is not a list of news: plain text, broken UTF-8,
  // nothing at all with 204, an object in place of the array, text after the array, and a list in
  // which one bad id spoils the whole. The last entry leaves its preview empty as a mark that the
  // loop works it out itself.
  const Case cases[] = {
      {long_text, 200, long_text.substr(0, 200)},
      {bad_utf8, 200, "\xEF\xBF\xBD\xEF\xBF\xBD not json"},
      {"", 204, ""},
      {R"({"id":1})", 200, R"({"id":1})"},
      {R"([{"id":1}] tail)", 200, R"([{"id":1}] tail)"},
      {R"([{"id":1},{"id":"x"}])", 200, R"([{"id":1},{"id":"x"}])"},
      {std::string(150, '\xC3') + std::string(300, 'y'), 200, ""},
  };
  for (const auto& k : cases) {
    Fault f;
    f.status = k.status;
    f.body = k.body;
    svc.set_fault("/api/v2/news", f);
    auto r = fetch_news(c);
    ASSERT_FALSE(r.ok()) << k.body;
    Message m = to_message(r.error());
    EXPECT_EQ(m.key, "backend.error.response") << k.body;
    EXPECT_EQ(m.params.at("url").text, news);
    const std::string& preview = m.params.at("preview").text;
    // An empty expectation is taken literally just when the body is empty as well; otherwise it
    // selects the computed text below.
    if (!k.preview.empty() || k.body.empty()) {
      EXPECT_EQ(preview, k.preview) << k.body;
    } else {
      // 150 broken bytes become 150 replacement characters, then 50 of the rest.
      std::string want;
      // The limit of 200 counts characters after replacement, not bytes: the expected preview is
      // 150 * 3 + 50 = 500 bytes long.
      for (int i = 0; i < 150; ++i) want += "\xEF\xBF\xBD";
      want += std::string(50, 'y');
      EXPECT_EQ(preview, want);
    }
    const std::string& error = m.params.at("error").text;
    // The position is required for valid JSON of the wrong shape too, not just for syntax errors.
    EXPECT_NE(error.find(" at line "), std::string::npos) << error;
    EXPECT_NE(error.find(" column "), std::string::npos) << error;
  }
  svc.clear_faults();
  auto ok = fetch_news(c);
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].id, 2);  // the service's order
  svc.set_news(nlohmann::json::array());
  // An empty list is a success, not a missing reply.
  EXPECT_TRUE(fetch_news(c)->empty());
}

TEST_F(ApiAgainstFake, JsonTimeLimitCoversTheWholeExchange) {
  ApiClient c = client_for(svc.base_url());
  // Shorter than the 800 ms delay set below, so the fetch must give up before the reply comes.
  c.json_timeout = std::chrono::milliseconds(300);
  Fault slow;
  slow.delay = std::chrono::milliseconds(800);
  svc.set_fault("/api/v2/news", slow);
  auto r = fetch_news(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(to_message(r.error()).key, "backend.error.http");

  // The same slowness on a download is fine while data keeps coming.
  const std::string bytes(3000, 'q');
  svc.add_file("/slow.bin", bytes);
  Fault drip;
  // 3000 bytes in pieces of 500, 100 ms apart, make six pieces and roughly 600 ms. That is twice
  // json_timeout, so the download would fail if that limit applied to it.
  drip.drip = std::chrono::milliseconds(100);
  drip.drip_bytes = 500;
  svc.set_fault("/slow.bin", drip);
  test::TempDir dir;
  ASSERT_TRUE(download_to_file(c, svc.base_url() + "/slow.bin", dir / "slow.bin").ok());
  EXPECT_EQ(test::read_file(dir / "slow.bin"), bytes);
}

TEST_F(ApiAgainstFake, EndlessJsonReplyFailsWithinBoundedMemory) {
  ApiClient c = client_for(svc.base_url());
  Fault endless;
  endless.endless = true;
  // An unfinished object padded with blanks. As the reply never ends, waiting for the complete
  // body before judging it would never return.
  endless.body = std::string(R"({"id":1,"title":"never ending",)") + std::string(65000, ' ');
  svc.set_fault("/api/v2/news", endless);
  auto r = fetch_news(c);
  ASSERT_FALSE(r.ok());
  // The failure comes from reading, not from parsing, so the key is the http one and not
  // backend.error.response.
  EXPECT_EQ(to_message(r.error()).key, "backend.error.http");
  // On Linux ru_maxrss is the peak of the whole process in KiB and never goes down, so memory used
  // by earlier tests in the same run counts too. The bound is 200 MiB.
  struct rusage usage {};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 200 * 1024) << "peak resident memory in KiB";

  // A reply within the bound still reads.
  svc.clear_faults();
  // A title of 1 MiB shows that the bound leaves room for large but finite replies.
  svc.set_news(nlohmann::json::array({{{"id", 1}, {"title", std::string(1 << 20, 'a')}}}));
  EXPECT_TRUE(fetch_news(c).ok());
}

// ---- downloads ----

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    body.resize(1 << 20);
    // Gives bytes 0, 16, 32, 49 and so on, so neighbours differ and a lost or shifted byte changes
    // the content. It includes zero bytes, which must not be taken for the end of a string.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 3);
    record = svc.add_file("/files/1/decals.png", body);
    HttpOptions o;
    // Short enough that the stalled download below fails quickly; the trickling ones send their
    // pieces far more often than this.
    o.read_timeout = std::chrono::seconds(1);
    // 4 MiB is four times the size of the test file, so the good download fits while an endless
    // one runs into the limit.
    o.max_unannounced_body_bytes = 4 << 20;
    client = client_for(svc.base_url(), "", o);
    dest = dir / "decals.png";
    // The bare part name, which downloads must leave alone. Their own part files are found through
    // own_parts_of.
    part = dir / "decals.png.part";
  }
  std::string url() const { return record["url"].get<std::string>(); }
  std::string md5() const { return record["checksums"]["md5"].get<std::string>(); }

  // Declared before the client and therefore destroyed after it, so the service is still there
  // while the client shuts down.
  FakeService svc;
  std::string body;
  nlohmann::json record;
  ApiClient client;
  test::TempDir dir;
  std::filesystem::path dest;
  std::filesystem::path part;
};

TEST_F(Downloads, GoodDownloadLandsWholeWithItsDigest) {
  // A file already at the destination must be replaced, not kept or appended to.
  test::write_file(dest, "old");
  ASSERT_TRUE(download_to_file(client, url(), dest).ok());
  EXPECT_EQ(test::read_file(dest), body);
  EXPECT_TRUE(test::own_parts_of(dest).empty());
  EXPECT_EQ(test::md5_hex(test::read_file(dest)), md5());

  // Any letter case matches; the part file is handed back as it is.
  std::string upper = md5();
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // An older client's leftover at the bare part name is not ours to reuse.
  test::write_file(part, "leftover from an earlier attempt, longer than nothing");
  auto p = download_to_part(client, url(), dest, upper);
  ASSERT_TRUE(p.ok()) << error_text(p.error());
  // download_to_part stops before the rename: the path it returns is the one part file of its own,
  // and the caller decides what becomes of it.
  EXPECT_EQ(test::own_parts_of(dest), std::vector<std::filesystem::path>{*p});
  EXPECT_EQ(test::read_file(*p), body);
  EXPECT_EQ(test::read_file(part), "leftover from an earlier attempt, longer than nothing");

  // A plain GET: no key, no JSON Accept.
  for (const auto& r : svc.requests_to("/files/1/decals.png")) {
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_FALSE(r.has_header("api-key"));
  }

  // An empty body gives an empty file with the digest of nothing.
  svc.add_file("/empty", "");
  auto empty = download_to_part(client, svc.base_url() + "/empty", dir / "empty",
                                std::string("d41d8cd98f00b204e9800998ecf8427e"));
  ASSERT_TRUE(empty.ok()) << error_text(empty.error());
  EXPECT_EQ(std::filesystem::file_size(*empty), 0u);

  // Left to the write-back, with the digest handed back: the same bytes, and
  // the digest of what was written, with or without one to check.
  for (const std::optional<std::string>& expected :
       {std::optional<std::string>(md5()), std::optional<std::string>()}) {
    // Declared inside the loop so that it starts empty each time; a digest left from the first
    // round could otherwise hide a second round that never set it.
    std::string digest;
    auto unsynced = download_to_part(
        client, url(), dest, expected,
        PartDownload{.durability = platform::Durability::Unsynced, .md5 = &digest});
    ASSERT_TRUE(unsynced.ok()) << error_text(unsynced.error());
    EXPECT_EQ(test::read_file(*unsynced), body);
    EXPECT_EQ(digest, md5());
  }
}

TEST_F(Downloads, FailuresLeaveNoPartFileAndTheDestinationUntouched) {
  struct Case {
    const char* what;
    Fault fault;
    std::optional<std::string> expected_md5;
    std::string key;
  };
  Fault cut;
  // Half of 1 MiB, so the connection ends after 524288 bytes with the file plainly incomplete.
  cut.cut_after = body.size() / 2;
  Fault stall;
  // After 100,000 bytes nothing more comes, and the one-second read timeout has to end the wait.
  stall.stall_after = 100'000;
  Fault missing;
  missing.status = 404;
  Fault endless;
  endless.endless = true;
  // Pieces 5 ms apart never trip the read timeout, so the size limit must act: at 128 KiB each, 4
  // MiB is reached after 32 pieces, about 160 ms.
  Fault trickle = endless;  // never ends either, in small pieces
  trickle.drip = std::chrono::milliseconds(5);
  trickle.drip_bytes = 128 * 1024;
  // An expected digest that is present but empty is still compared and fails; it does not mean
  // that no check is wanted.
  const Case cases[] = {
      {"cut mid-way", cut, std::nullopt, "backend.error.http"},
      {"stalled", stall, std::nullopt, "backend.error.http"},
      {"endless", endless, std::nullopt, "backend.error.http"},
      {"endless trickle", trickle, std::nullopt, "backend.error.http"},
      {"not found", missing, std::nullopt, "backend.error.status"},
      {"wrong digest", Fault{}, std::string("0123456789abcdef0123456789abcdef"),
       "backend.error.checksum"},
      {"empty digest", Fault{}, std::string(""), "backend.error.checksum"},
      {"digest with a blank", Fault{}, std::nullopt, "backend.error.checksum"},
  };
  for (const auto& c : cases) {
    // Restores the old content for each case, so the "keep me" check below speaks for this
    // download and not an earlier one.
    test::write_file(dest, "keep me");
    std::filesystem::remove(part);
    svc.set_fault("/files/1/decals.png", c.fault);
    std::optional<std::string> expected = c.expected_md5;
    // The right digest behind a space must fail: the comparison ignores letter case but does not
    // trim.
    if (std::string(c.what) == "digest with a blank") expected = " " + md5();

    Status st;
    // download_to_file is called without a digest, so the checksum cases go through
    // download_to_part. If that succeeds by mistake, st stays at its default and the assertion
    // below reports it.
    if (expected) {
      auto r = download_to_part(client, url(), dest, expected);
      if (!r.ok()) st = r.error();
    } else {
      st = download_to_file(client, url(), dest);
    }
    ASSERT_FALSE(st.ok()) << c.what;
    Message m = to_message(st.error());
    EXPECT_EQ(m.key, c.key) << c.what;
    EXPECT_TRUE(test::own_parts_of(dest).empty()) << c.what;
    EXPECT_EQ(test::read_file(dest), "keep me") << c.what;
    if (c.key == "backend.error.checksum") {
      // The message repeats the expected digest as it was passed, leading blank included, next to
      // the digest of the bytes received.
      EXPECT_EQ(m.params.at("expected").text, *expected);
      EXPECT_EQ(m.params.at("actual").text, md5());
    }
    if (c.key == "backend.error.status") {
      EXPECT_EQ(m, Message("backend.error.status").number("status", 404).text("url", url()));
    }
    svc.clear_faults();
    svc.release_holds();
  }

  // A status failure does not touch a leftover part file.
  test::write_file(part, "leftover");
  svc.set_fault("/files/1/decals.png", missing);
  EXPECT_FALSE(download_to_file(client, url(), dest).ok());
  EXPECT_EQ(test::read_file(part), "leftover");
}

TEST_F(Downloads, AbortEndsATrickleLikeACutDownload) {
  Fault trickle;
  trickle.endless = true;
  trickle.drip = std::chrono::milliseconds(100);
  // Ten bytes every 100 ms stay clear of the one-second read timeout, and reaching 4 MiB would
  // take over eleven hours. That leaves the abort callback to end this download in time.
  trickle.drip_bytes = 10;
  svc.set_fault("/files/1/decals.png", trickle);
  test::write_file(dest, "keep me");
  // Atomic because the stopper thread writes it while the download reads it through the callback.
  // The callback refers to this local and the client outlives it, so no download may start once
  // the test body has ended.
  std::atomic<bool> stop{false};
  client.abort_downloads = [&] { return stop.load(); };
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = download_to_part(client, url(), dest, std::nullopt);
  // Joined before the first ASSERT, which may return from the test: destroying a thread that is
  // still joinable terminates the process.
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(to_message(r.error()).key, "backend.error.http");
  // The flag goes up after 300 ms; ten seconds is a wide margin for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(test::own_parts_of(dest).empty());
  EXPECT_EQ(test::read_file(dest), "keep me");
}

TEST_F(Downloads, BadUrlsAndDestinations) {
  // A URL from a record that is not http or https is refused before anything exists.
  for (const char* bad : {"file:///etc/passwd", "", "ftp://127.0.0.1/x", "::"}) {
    // None of these can become a request, so the error is the same "builder error" as for an
    // unusable key, and neither a part file nor the destination appears.
    auto st = download_to_file(client, bad, dest);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(to_message(st.error()),
              Message("backend.error.http").text("detail", "builder error"));
    EXPECT_TRUE(test::own_parts_of(dest).empty());
    EXPECT_FALSE(std::filesystem::exists(dest));
  }
  // A destination in a folder that does not exist.
  auto no_folder = download_to_file(client, url(), dir / "missing" / "x.png");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(to_message(no_folder.error()).key, "backend.error.io");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  // A destination that is a folder: the rename fails and the part file goes.
  std::filesystem::create_directory(dest);
  // The file inside shows that the folder keeps its content when the rename onto it fails.
  test::write_file(dest / "inside", "x");
  auto folder = download_to_file(client, url(), dest);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(to_message(folder.error()).key, "backend.error.io");
  EXPECT_TRUE(test::own_parts_of(dest).empty());
  EXPECT_EQ(test::read_file(dest / "inside"), "x");
}

TEST_F(Downloads, RunAtTheSameTimeOnOneClient) {
  Fault hold;
  // Replies are held back until release_holds, so no download can finish before all three have
  // started. This makes the overlap certain rather than a matter of timing.
  hold.hold = true;
  svc.set_fault("/files/1/decals.png", hold);
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread writes its own element
  // without a lock.
  std::vector<Status> results(3);
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // is shared by reference and outlives the joins.
    threads.emplace_back(
        [&, i] { results[i] = download_to_file(client, url(), dir / ("d" + std::to_string(i))); });
  }
  // An EXPECT rather than an ASSERT, since returning here would leave held replies and threads
  // that were never joined.
  EXPECT_TRUE(svc.wait_in_flight(3, std::chrono::seconds(5)));
  svc.release_holds();
  for (auto& t : threads) t.join();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(results[i].ok()) << error_text(results[i].error());
    EXPECT_EQ(test::read_file(dir / ("d" + std::to_string(i))), body);
  }
  EXPECT_EQ(svc.max_in_flight(), 3u);
}

}  // namespace
}  // namespace vk
