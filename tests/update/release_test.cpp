// The release manifest reader, the version comparison and the manifest fetch against a fake
// update host with TLS on loopback.
#include "update/release.h"

#include <gtest/gtest.h>

#include "fake_service.h"
#include "http/client.h"
#include "support/temp_dir.h"
#include "update/version.h"

namespace vk::update {
namespace {

using test::FakeService;
using test::FakeServiceOptions;

// Runs the reader over a table of bodies. A row with a wanted release must parse to exactly that
// value, and a row without one must fail as a Json error whose text contains the given part.
TEST(ReleaseReader, ReadsBothFormsAndRefusesWhatBreaksTheRules) {
  struct Case {
    std::string body;
    std::optional<Release> want;  // none: the body must fail
    std::string error = "";       // part of the error text
  };
  Release files;
  files.version = "2.0.0";
  files.files = {{"velmora-korrivane", "https://h/a", std::nullopt},
                 {"x.so", "https://h/b", std::nullopt}};
  // In the array form the position decides the field: version, commit, description, archive,
  // installer, files. A shorter array leaves the remaining fields at their defaults, as here after
  // the commit.
  Release array_form;
  array_form.version = "1.2.0";
  array_form.commit = "abc";
  Release with_installer;
  with_installer.installer = "https://h/i";
  with_installer.archive = "https://h/z";
  const std::string digest(64, 'a');
  // A digest can be given for an entry and for the installer, in the object form. The array form
  // of an entry holds just name and path, and a third element is refused.
  Release with_digests;
  with_digests.files = {{"a", "https://h/a", digest}};
  with_digests.installer_sha256 = digest;

  // Repeated names matter only where the reader knows the field: "version" twice at the top level
  // fails, while the same inside the unknown member "x" passes. A repeat counts even when both
  // values are null. For files, an entry may lack name or path and then gets empty texts.
  const Case cases[] = {
      {"{}", Release{}},
      {" \t\r\n{}\n ", Release{}},
      {R"({"version":"2.0.0","files":[{"name":"velmora-korrivane","path":"https://h/a"},["x.so","https://h/b"]]})",
       files},
      {R"(["1.2.0","abc"])", array_form},
      {R"({"installer":"https://h/i","archive":"https://h/z","x":{"version":1,"version":2}})",
       with_installer},
      {R"({"installer":null,"archive":null})", Release{}},
      // Unknown members are skipped whatever they hold, repeated field names included.
      {R"({"x":{"name":"a","name":"b","path":"p","path":"q","sha256":"1","sha256":"2"}})",
       Release{}},
      {R"({"x":[{"name":"a","name":"b"}],"y":[[{"path":1,"path":2}]]})", Release{}},
      {R"({"x":{"files":[{"name":"a","name":"b"}]},"z":{"files":{"name":"a","name":"b"}}})",
       Release{}},
      {R"({"files":[{"x":{"name":"a","name":"b"},"name":"n"}]})",
       Release{.files = {{"n", "", std::nullopt}}}},
      {R"({"x":{"version":1},"x":{"version":2},"files":[{"y":1,"y":2}]})",
       Release{.files = {{"", "", std::nullopt}}}},
      {R"({"files":[{"name":"a","path":"https://h/a","sha256":")" + digest +
           R"("}],"installer_sha256":")" + digest + "\"}",
       with_digests},
      {R"({"version":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"version":"1","version":"2"})", std::nullopt, "duplicate field `version`"},
      {R"({"files":[{"name":"a","name":"b"}]})", std::nullopt, "duplicate field `name`"},
      {R"(["1","c","d",null,null,[{"path":"a","path":"b"}]])", std::nullopt,
       "duplicate field `path`"},
      {R"({"files":[{"sha256":null,"sha256":null}]})", std::nullopt, "duplicate field `sha256`"},
      {R"({"installer_sha256":null,"installer_sha256":null})", std::nullopt,
       "duplicate field `installer_sha256`"},
      {R"([[], "c", "d", null, null, [["a","b"]]])", std::nullopt, "expected a string"},
      {R"(["1","2","3",null,null,[],"extra"])", std::nullopt, "invalid length 7"},
      {R"({"files":[["a","b","c"]]})", std::nullopt, "invalid length 3"},
      {R"({"files":{}})", std::nullopt, "expected a sequence"},
      {R"({"files":[7]})", std::nullopt, "expected struct ReleaseFile"},
      {R"("1.0.0")", std::nullopt, "expected struct Release"},
      {R"({"commit":5})", std::nullopt, "invalid type: number 5"},
      {R"({"files":[{"name":"a","sha256":"xyz"}]})", std::nullopt, "64 hexadecimal digits"},
      {"\xEF\xBB\xBF{}", std::nullopt, "byte-order mark"},
      {"{} x", std::nullopt, "line 1 column"},
      {"{}\n{}", std::nullopt, "line 2 column"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = read_release(c.body);
    // An empty optional marks the rows that must fail, so success and failure share one table.
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().detail;
      EXPECT_EQ(*got, *c.want) << c.body;
    } else {
      ASSERT_FALSE(got.ok()) << c.body;
      EXPECT_EQ(got.error().kind, ErrorKind::Json) << c.body;
      EXPECT_NE(got.error().detail.find(c.error), std::string::npos)
          << c.body << ": " << got.error().detail;
    }
  }
}

// Every fault names its place, the field rules' as much as the syntax's.
TEST(ReleaseReader, EveryFaultEndsWithItsLineAndColumn) {
  // Columns count from 1. A value of the wrong type where a text or sequence is expected is
  // reported just past its end: in the first row null covers columns 12 to 15 and the fault says
  // 16. Where a struct is expected, the column is the start of the value, as 11 for the 7. A
  // surplus array element is reported at its own start, 27 for "extra". A repeated field is
  // reported just past its name, 25 for the second "version".
  const struct {
    std::string body;
    std::string detail;
  } cases[] = {
      {R"({"version":null})", "invalid type: null, expected a string at line 1 column 16"},
      {"{\n  \"files\": [\n    {\"name\": null}\n  ]\n}",
       "invalid type: null, expected a string at line 3 column 18"},
      {"[\"1\", \"2\", \"3\", null, null, [[\"a\", 5]]]",
       "invalid type: number 5, expected a string at line 1 column 37"},
      {R"({"commit":true})", "invalid type: boolean `true`, expected a string at line 1 column 15"},
      {R"({"archive":7})", "invalid type: number 7, expected a string at line 1 column 13"},
      {R"({"files":{}})", "invalid type: map, expected a sequence at line 1 column 12"},
      {R"({"files":[7]})",
       "invalid type: number 7, expected struct ReleaseFile at line 1 column 11"},
      {R"("1.0.0")", "invalid type: string \"1.0.0\", expected struct Release at line 1 column 1"},
      {R"(["1","2","3",null,null,[],"extra"])",
       "invalid length 7, expected struct Release with 6 elements at line 1 column 27"},
      {R"({"files":[["a","b","c"]]})",
       "invalid length 3, expected struct ReleaseFile with 2 elements at line 1 column 20"},
      {R"({"version":"1","version":"2"})", "duplicate field `version` at line 1 column 25"},
      {R"({"files":[{"name":"a","sha256":"xyz"}]})",
       "invalid value: string \"xyz\", expected a SHA-256 of 64 hexadecimal digits at line 1 "
       "column 37"},
  };
  for (const auto& c : cases) {
    auto got = read_release(c.body);
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_EQ(got.error().kind, ErrorKind::Json) << c.body;
    // Compares the whole text, unlike the table above, so a change of wording or position shows up
    // here.
    EXPECT_EQ(got.error().detail, c.detail) << c.body;
  }
}

TEST(ReleaseReader, WritesTheFieldsInOrderWithNullsForAbsentTexts) {
  Release r;
  r.version = "1.2.0";
  r.files = {{"a", "https://h/a", std::string(64, 'b')}};
  // Both digests are set here, yet the expected text has neither: the writer leaves them out.
  // Absent archive and installer appear as null instead of being dropped.
  r.installer_sha256 = std::string(64, 'c');
  EXPECT_EQ(release_to_json(r).dump(),
            R"({"version":"1.2.0","commit":"","description":"","archive":null,"installer":null,)"
            R"("files":[{"name":"a","path":"https://h/a"}]})");
}

// Each row gives the running version, the offered version and its commit, and whether the offer
// counts as newer.
TEST(VersionRule, DecidesLikeTheReleaseRule) {
  struct Case {
    const char* running;
    const char* remote;
    const char* commit;
    bool newer;
  };
  // Pre-release parts with letters compare as text, so pre10 is below pre4, while purely numeric
  // ones compare as numbers, so 10 is above 2. Numbers sort below words, and a longer list wins
  // when the rest is equal. Build metadata takes part too: "+b" beats none. Numbers may exceed 64
  // bits. Spaces and lower-case v's in front are stripped, but a capital V is not, so "V1.0.0"
  // cannot be parsed. In these rows an offer that cannot be parsed counts as newer, while an
  // unreadable running version gets no update.
  const Case cases[] = {
      {"1.1.0-pre4", "", "x", false},
      {"1.1.0-pre4", "1.1.0", "", true},
      {"1.1.0-pre4", "1.1.0-pre10", "", false},
      {"1.1.0-pre4", "1.1.0-pre4.1", "", true},
      {"1.1.0-pre4", "1.0.9", "", false},
      {"1.1.0-pre4", "1.1.0-pre4", "50f5e1cc", false},
      {"1.1.0-pre4", "1.1.0-pre4", "0badc0de", true},
      {"1.1.0-pre4", "1.1.0-pre4", "", false},
      {"1.1.0-pre4", "1.1.0-pre4+b", "", true},
      {"1.1.0-pre4+b", "1.1.0-pre4", "", false},
      {"1.0.0+1", "1.0.0+01", "", true},
      {"1.0.0+01", "1.0.0+1", "", false},
      {"1.0.0+2", "1.0.0+a", "", true},
      {"2.0.0", "  vv2.0.0 ", "", false},
      {"1.9.0", "\xC2\xA0v2.0.0\t", "", true},
      {"1.0.0", "latest", "", true},
      {"1.0.0", "V1", "", true},
      {"1.0.0", "V1.0.0", "", true},
      {"1.0.0", "01.0.0", "", true},
      {"1.0.0", "1.0.0-01", "", true},
      {"1.0.0", "1.0.0-rc.1", "", false},
      {"1.0.0-rc.1", "1.0.0-rc.1.1", "", true},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", "", false},
      {"1.0.0-2", "1.0.0-10", "", true},
      {"9.9.9", "10.0.0", "", true},
      {"18446744073709551616.0.0", "18446744073709551617.0.0", "", true},
      {"not a version", "9.0.0", "", false},
  };
  for (const auto& c : cases) {
    Release r;
    r.version = c.remote;
    r.commit = c.commit;
    // The running commit is the same for the whole table. It matters only when the versions are
    // equal: 50f5e1cc offers nothing new, 0badc0de does, and an offer without a commit does not.
    EXPECT_EQ(is_newer_release(c.running, "50f5e1cc", Result<Release>(r)), c.newer)
        << c.running << " vs " << c.remote << " " << c.commit;
  }
  // A manifest that could not be fetched must not announce an update.
  EXPECT_FALSE(is_newer_release("1.0.0", "", Result<Release>(AppError::of_key("x"))));
  Release empty;
  EXPECT_FALSE(is_newer_release("1.0.0", "", Result<Release>(empty)));
}

TEST(VersionRule, ParsesOnlyWhatTheGrammarAllows) {
  // A lone 0 is a valid number, and leading zeros are allowed in build metadata, as in "x.01".
  for (const char* good : {"0.0.0", "1.2.3-a.b-c.0+x.01", "10.20.30-rc.1+build.5"})
    EXPECT_TRUE(parse_semver(good)) << good;
  // Leading zeros are refused in the core numbers and in numeric pre-release parts, as "1.02.3"
  // and "1.2.3-00" show. Empty parts and letters outside ASCII are refused as well.
  for (const char* bad : {"1.2", "1.2.3.4", "1.2.3-", "1.2.3+", "1.2.3-a..b", "1.2.3-é", "1.02.3",
                          "1.2.3-00", "-1.2.3", "1.2.x", ""})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

// Builds a client that accepts the fake host's certificate through its CA file. The check inside
// is an EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
ApiClient client_trusting(const FakeService& svc) {
  HttpOptions options;
  options.ca_file = svc.ca_file().string();
  options.proxy = ProxyEnv{};
  auto http = HttpClient::create(std::move(options));
  EXPECT_TRUE(http.ok());
  return ApiClient{*http, std::make_shared<ApiConfigStore>(build_api_config(svc.base_url(), ""))};
}

TEST(ManifestFetch, FollowsTheChannelOverHttpsWithoutTheKey) {
  FakeService svc(FakeServiceOptions{.tls = true});
  svc.set_raw("/current.json", R"({"version":"1.0.0"})");
  svc.set_raw("/dev.json", R"({"version":"1.1.0-pre1"})");
  ApiClient client = client_trusting(svc);

  // The last argument picks the channel: false asks for /current.json and true for /dev.json below
  // the root. The two bodies carry different versions, so a mix-up is noticed.
  auto release = fetch_release_manifest(client, svc.base_url(), false);
  ASSERT_TRUE(release.ok()) << error_text(release.error());
  EXPECT_EQ(release->version, "1.0.0");
  auto pre = fetch_release_manifest(client, svc.base_url(), true);
  ASSERT_TRUE(pre.ok());
  EXPECT_EQ(pre->version, "1.1.0-pre1");
  // Covers both fetches made above, as the service records its requests.
  for (const auto& r : svc.requests()) {
    EXPECT_FALSE(r.has_header("Api-Key")) << r.path;
    EXPECT_EQ(r.header("Accept"), "application/json");
  }
  EXPECT_EQ(svc.request_count("/current.json"), 1u);
  EXPECT_EQ(svc.request_count("/dev.json"), 1u);
}

TEST(ManifestFetch, FailuresCarryTheirMessages) {
  FakeService svc(FakeServiceOptions{.tls = true});
  ApiClient client = client_trusting(svc);
  const std::string url = svc.base_url() + "/current.json";

  // Nothing is registered for /current.json yet, so the host answers 404. This step has to come
  // before the page is set below.
  auto missing = fetch_release_manifest(client, svc.base_url(), false);
  ASSERT_FALSE(missing.ok());
  Message m = to_message(missing.error());
  EXPECT_EQ(message_to_json(m).dump(),
            nlohmann::ordered_json(
                {{"key", "backend.error.status"}, {"params", {{"status", 404}, {"url", url}}}})
                .dump());

  // Builds a page of exactly 500 bytes, longer than the 200-byte preview, so the check below
  // proves that the preview is cut.
  std::string html = "<html>";
  while (html.size() < 500) html += "<p>not a manifest</p>";
  html.resize(500);
  svc.set_raw("/current.json", html, "text/html");
  auto broken = fetch_release_manifest(client, svc.base_url(), false);
  ASSERT_FALSE(broken.ok());
  auto j = message_to_json(to_message(broken.error()));
  EXPECT_EQ(j["key"], "backend.error.response");
  EXPECT_EQ(j["params"]["url"], url);
  EXPECT_EQ(j["params"]["preview"], html.substr(0, 200));
  // The reader's fault keeps its position on the way into the message parameters.
  EXPECT_NE(j["params"]["error"].get<std::string>().find(" at line 1 column "), std::string::npos);

  // Plain http, here or behind a redirect, is refused before anything is read.
  auto plain = fetch_release_manifest(client, "http://127.0.0.1:1", false);
  ASSERT_FALSE(plain.ok());
  EXPECT_TRUE(plain.error().is_key("backend.error.httpsOnly"));
  // This host runs without TLS and serves a valid manifest. If the redirect were followed, the
  // fetch would succeed, so the error and the request count of 0 together show that it stops
  // before contacting the target.
  FakeService http_host;
  http_host.set_raw("/current.json", R"({"version":"9.0.0"})");
  test::Fault to_http;
  to_http.redirect_to = http_host.base_url() + "/current.json";
  svc.set_fault("/current.json", to_http);
  auto redirected = fetch_release_manifest(client, svc.base_url(), false);
  ASSERT_FALSE(redirected.ok());
  EXPECT_EQ(redirected.error().kind, ErrorKind::Http);
  EXPECT_EQ(http_host.request_count("/current.json"), 0u);
}

}  // namespace
}  // namespace vk::update
