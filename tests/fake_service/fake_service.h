// A fake livery service on loopback for tests and local trials.
//
// Serves the five API paths from records held in memory, file bodies at their
// own paths, and answers any path with faults switched on per path: a status,
// a delay, a body cut mid-way, a stalled body, a broken body, redirects, and
// holding a reply until the test releases it. Every request is logged with its
// headers. Optional TLS with a certificate authority made at start.
//
//   FakeService svc;                       // http://127.0.0.1:<free port>
//   svc.set_api_key("k");
//   svc.set_current_user({{"id", 7}, {"name", "ann"}});
//   auto col = svc.add_collection("acc", {{"id", 3}, {"title", "Team"}});
//   auto file = svc.add_file("/files/1/decals.png", bytes);  // a File record, md5 and url set
//   svc.add_livery(3, {{"id", 1}, {"folder_name", "l1"}, {"files", {file}}});
//   svc.set_fault("/api/v2/news", {.status = 500});
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vk::test {

// One request as the fake received it.
struct FakeRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::string remote_addr;
  int remote_port = 0;  // the same port on two requests: one connection, reused
  std::multimap<std::string, std::string> headers;  // names in lower case

  bool has_header(std::string_view name) const;
  // The first value of a header ("" when absent); the name in any case.
  std::string header(std::string_view name) const;
};

// What a path answers instead of its normal reply. Fields combine: a delay
// first, then the redirect, status or body, sent as `cut_after`, `stall_after`
// or `drip` say.
struct Fault {
  int status = 0;                                            // 0: the normal status
  std::optional<std::string> body;                           // replaces the normal body
  std::string content_type;                                  // "" keeps the normal one
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
  std::chrono::milliseconds delay{0};                        // before the head is sent
  std::string redirect_to;  // a full URL or a path: answers `redirect_status` with Location
  int redirect_status = 302;
  // Announces the full length, sends this many bytes and closes the connection.
  std::optional<std::size_t> cut_after;
  // Sends this many bytes, then nothing more until the fake stops (or release_holds).
  std::optional<std::size_t> stall_after;
  // Sends the body in pieces of `drip_bytes` with this pause between them.
  std::chrono::milliseconds drip{0};
  std::size_t drip_bytes = 1024;
  // Sends the body over and over, without an announced length, until the
  // client goes away or the fake stops (drip applies).
  bool endless = false;
  // Waits (counted in flight) until release_holds() before answering.
  bool hold = false;
  // How many requests it applies to before it switches itself off (-1: all).
  int times = -1;
};

struct FakeServiceOptions {
  std::string host = "127.0.0.1";  // any loopback address, e.g. 127.0.0.2
  int port = 0;                    // 0: a free port
  bool tls = false;                // https with a CA made at start (see ca_file)
  std::string api_key = "test-api-key";
};

class FakeService {
 public:
  explicit FakeService(FakeServiceOptions options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:<port>" (https with TLS), no trailing "/".
  std::string base_url() const;
  std::string host() const;
  int port() const;
  // With TLS: the PEM file of the test CA that signed the server certificate.
  std::filesystem::path ca_file() const;

  // ---- data ----
  // The key the keyed paths accept ("Api-Key"). A wrong or missing key gets
  // 401 on the collection paths and a guest user (id 0) on /api/v2/userme.
  void set_api_key(std::string key);
  void set_current_user(nlohmann::json user);
  void set_news(nlohmann::json posts);  // an array
  void add_news(nlohmann::json post);
  // `game` is the path word: "acc" or "ac-evo".
  void set_cars(const std::string& game, nlohmann::json cars);
  // Adds a followed collection of a game; gives it back.
  nlohmann::json add_collection(const std::string& game, nlohmann::json collection);
  void remove_collection(const std::string& game, std::int64_t collection_id);
  // Adds a livery to a collection (created empty when unknown to any game).
  void add_livery(std::int64_t collection_id, nlohmann::json livery);
  // Replaces the liveries of a collection.
  void set_liveries(std::int64_t collection_id, nlohmann::json liveries);
  // Serves `bytes` at `path` (which begins with "/") and gives a File record:
  // id, name (the last path component unless given), checksums.md5, url,
  // filename, lastChange, role, path.
  nlohmann::json add_file(const std::string& path, std::string bytes, std::string role = "texture",
                          std::string name = "");
  void remove_file(const std::string& path);
  // Serves any body at a path (GET), e.g. a release manifest.
  void set_raw(const std::string& path, std::string body,
               std::string content_type = "application/json", int status = 200);
  // Reads fixtures: a JSON file, or a folder holding "service.json" (file
  // bodies named there relative to the folder). "{base_url}" in any text of
  // the fixtures is replaced by base_url(). Gives false with `error` set on failure.
  bool load_fixtures(const std::filesystem::path& path, std::string* error = nullptr);

  // ---- faults ----
  void set_fault(const std::string& path, Fault fault);
  void clear_fault(const std::string& path);
  void clear_faults();
  // Lets every held reply go and un-stalls stalled bodies (they then end cut).
  void release_holds();

  // ---- observation ----
  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests_to(const std::string& path) const;
  std::size_t request_count(const std::string& path) const;
  void clear_requests();
  // Replies under way (between the request's arrival and the end of its body).
  std::size_t in_flight() const;
  std::size_t max_in_flight() const;
  void reset_max_in_flight();
  // Waits until at least `n` replies are in flight; false on timeout.
  bool wait_in_flight(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A forward proxy on loopback: CONNECT is tunnelled, an absolute-form request
// is forwarded (one request per connection). Records each request line.
class FakeProxy {
 public:
  FakeProxy();
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;
  std::string url() const;  // "http://127.0.0.1:<port>"
  int port() const;
  std::vector<std::string> request_lines() const;
  std::size_t count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The MD5 of bytes as 32 lower-case hex digits.
std::string md5_hex(std::string_view bytes);

}  // namespace vk::test
