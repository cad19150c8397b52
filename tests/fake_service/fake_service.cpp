/*
 * Runs an HTTP or HTTPS server inside the test process that plays the web service the program
 * talks to. Tests fill it with JSON records, files and raw replies through the setters or
 * load_fixtures, and attach a Fault to a path to delay, hold, redirect, cut or drip its reply. A
 * request goes through Impl::handle, which logs it, counts it as in flight, applies the fault,
 * asks route for the normal reply and sends that whole or in pieces. Worker threads and the test
 * share this state under one mutex, and one condition variable announces requests, releases and
 * the shutdown.
 */
#include "fake_service.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tls_ca.h"

namespace vk::test {

using json = nlohmann::json;

namespace {

// tolower is undefined for negative values other than EOF, hence the cast for chars of 0x80 and
// above.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The search goes on behind the inserted text, so a replacement that contains `what` is not
// replaced again. `what` must not be empty: an empty string is found at each position and the loop
// would not end.
std::string replace_all(std::string s, std::string_view what, std::string_view with) {
  std::size_t at = 0;
  while ((at = s.find(what, at)) != std::string::npos) {
    s.replace(at, what.size(), with);
    at += with.size();
  }
  return s;
}

// Ill-formed UTF-8 in a record becomes U+FFFD; the default handler of the library would throw
// while a request is being answered.
std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Built with positional braces in route, so the order of the members matters.
struct Raw {
  std::string body;
  std::string content_type;
  int status = 200;
};

bool valid_game(const std::string& g) {
  return g == "acc" || g == "ac-evo";
}

}  // namespace

// The high half of each byte comes first, so 0x0A becomes "0a". The 16 bytes of MD5 give 32
// digits.
std::string md5_hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_md5(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 0xF]);
  }
  return hex;
}

// handle stores header names in lower case, so lowering the name asked for makes the lookup
// independent of case.
bool FakeRequest::has_header(std::string_view name) const {
  return headers.count(lower(std::string(name))) != 0;
}

// Gives an empty string for a missing header; has_header tells that apart from a header with an
// empty value.
std::string FakeRequest::header(std::string_view name) const {
  auto it = headers.find(lower(std::string(name)));
  return it == headers.end() ? std::string() : it->second;
}

struct FakeService::Impl {
  FakeServiceOptions options;
  std::unique_ptr<TestCa> ca;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  // Guards the fields below. It is mutable so that const queries can lock it, and it is not
  // recursive, so code that holds it must not call a method that locks.
  mutable std::mutex m;
  // Shared by waiters with different conditions, which is why changes wake all of them and each
  // checks its own.
  mutable std::condition_variable cv;
  bool stopping = false;
  // A held reply waits for this number to change. A release therefore frees those waiting at that
  // moment, while a request held later waits for the next release.
  std::uint64_t release_generation = 0;

  std::string api_key;
  json user = json{
      {"id", 1}, {"name", "tester"}, {"displayName", "Test User"}, {"autoFollowCollections", ""}};
  json news = json::array();
  std::map<std::string, json> cars;                      // game word -> array
  std::map<std::string, std::vector<json>> collections;  // game word -> records
  // An id without an entry answers 404, an entry with an empty array answers []. The ids are
  // shared by the games.
  std::map<std::int64_t, json> liveries;                 // collection id -> array
  std::map<std::string, Raw> files;                      // path -> bytes
  std::map<std::string, Raw> raw;
  // One fault per path, used by handle and counted down there.
  std::map<std::string, Fault> faults;
  std::vector<FakeRequest> log;
  std::size_t in_flight = 0;
  // The highest value in_flight has reached, for tests that check how many requests a client sends
  // at once.
  std::size_t max_in_flight = 0;

  // Takes no lock, because handle calls it while holding the mutex. It is usable once the
  // constructor has set the port.
  std::string base_url() const {
    return std::string(options.tls ? "https" : "http") + "://" + options.host + ":" +
           std::to_string(port);
  }

  void enter() {
    std::lock_guard lock(m);
    ++in_flight;
    max_in_flight = std::max(max_in_flight, in_flight);
    cv.notify_all();
  }
  // Locks the mutex itself, so the caller must have let go of it.
  void leave() {
    std::lock_guard lock(m);
    if (in_flight > 0) --in_flight;
    cv.notify_all();
  }

  // A request without the header is refused whatever the key is, so a missing header does not pass
  // as an empty one.
  bool key_ok(const httplib::Request& req) const {
    return req.has_header("Api-Key") && req.get_header_value("Api-Key") == api_key;
  }

  // The normal reply of a path; called under the lock.
  Raw route(const httplib::Request& req) const {
    const std::string& p = req.path;
    const std::string json_type = "application/json";
    // Files and raw replies are looked up before the built-in paths, so a test can replace an API
    // reply by storing a raw one under its path. A file wins over a raw reply.
    if (auto it = files.find(p); it != files.end()) return it->second;
    if (auto it = raw.find(p); it != raw.end()) return it->second;
    if (p == "/api/v2/userme") {
      // A wrong or missing key is not an error here: the reply is still 200 but describes a user
      // with id 0. The collection paths below answer 401 instead.
      if (key_ok(req)) return {dump(user), json_type, 200};
      return {
          dump(json{{"id", 0}, {"name", ""}, {"displayName", ""}, {"autoFollowCollections", ""}}),
          json_type, 200};
    }
    if (p == "/api/v2/news") return {dump(news), json_type, 200};
    const std::string prefix = "/api/v2/game/";
    // For /api/v2/game/acc/cars the rest is "acc/cars", which splits into the game "acc" and the
    // tail "/cars". Without a second slash the tail is empty and the request ends in the 404 at
    // the bottom.
    if (p.rfind(prefix, 0) == 0) {
      std::string rest = p.substr(prefix.size());
      auto slash = rest.find('/');
      std::string game = rest.substr(0, slash);
      std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
      if (!valid_game(game)) return {R"({"error":"not found"})", json_type, 404};
      if (tail == "/cars") {
        auto it = cars.find(game);
        return {it == cars.end() ? "[]" : dump(it->second), json_type, 200};
      }
      if (tail == "/livery-collections/followed") {
        if (!key_ok(req)) return {R"({"error":"unauthorized"})", json_type, 401};
        json list = json::array();
        if (auto it = collections.find(game); it != collections.end()) {
          for (const auto& c : it->second) list.push_back(c);
        }
        return {dump(list), json_type, 200};
      }
      const std::string col = "/livery-collection/";
      if (tail.rfind(col, 0) == 0) {
        std::string r = tail.substr(col.size());
        auto s = r.find('/');
        if (s != std::string::npos && r.substr(s) == "/liveries") {
          if (!key_ok(req)) return {R"({"error":"unauthorized"})", json_type, 401};
          // stoll throws when the id does not start with a number or does not fit; such a path
          // falls through to the 404.
          try {
            std::int64_t id = std::stoll(r.substr(0, s));
            if (auto it = liveries.find(id); it != liveries.end()) {
              return {dump(it->second), json_type, 200};
            }
          } catch (...) {
          }
          return {R"({"error":"not found"})", json_type, 404};
        }
      }
    }
    return {R"({"error":"not found"})", json_type, 404};
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(m);
    FakeRequest record;
    record.method = req.method;
    record.path = req.path;
    record.target = req.target;
    record.remote_addr = req.remote_addr;
    record.remote_port = req.remote_port;
    for (const auto& [k, v] : req.headers) record.headers.emplace(lower(k), v);
    // Logged before a fault can delay or hold the reply, so a test can see a request that is still
    // waiting.
    log.push_back(std::move(record));

    std::optional<Fault> fault;
    if (auto it = faults.find(req.path); it != faults.end()) {
      // Copied, because the entry may be erased in the next line and the lock is released during
      // the waits. With times = 2 the first request leaves 1, the second removes the entry and the
      // third gets the normal reply. A count of 0 stays until it is cleared.
      fault = it->second;
      if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
    }
    ++in_flight;
    max_in_flight = std::max(max_in_flight, in_flight);
    cv.notify_all();
    // Whether `leave` is still owed by this handler (a body provider takes it over).
    bool owe_leave = true;
    // Ends the in-flight count on each way out of this function. It is declared after the lock and
    // so destroyed before it; it has to unlock first because leave() takes the same mutex.
    struct Leave {
      Impl* self;
      bool* owe;
      std::unique_lock<std::mutex>* lock;
      ~Leave() {
        if (lock->owns_lock()) lock->unlock();
        if (*owe) self->leave();
      }
    } leave_guard{this, &owe_leave, &lock};

    Fault f = fault.value_or(Fault{});
    // Waiting releases the mutex, so other requests go on meanwhile, and a shutdown cuts the delay
    // short.
    if (f.delay.count() > 0) {
      cv.wait_for(lock, f.delay, [&] { return stopping; });
    }
    if (f.hold) {
      // Read under the lock, so a release between this line and the wait cannot be missed.
      std::uint64_t gen = release_generation;
      cv.wait(lock, [&] { return stopping || release_generation != gen; });
    }
    // Checked after the waits, since a shutdown may be what ended them.
    if (stopping) {
      res.status = 503;
      return;
    }
    for (const auto& [k, v] : f.headers) res.set_header(k, v);
    if (!f.redirect_to.empty()) {
      std::string to = f.redirect_to;
      // A target on this server can be given as a path: /files/a.png becomes the base URL followed
      // by /files/a.png. Other targets are sent as they are.
      if (!to.empty() && to.front() == '/') to = base_url() + to;
      res.status = f.redirect_status;
      res.set_header("Location", to);
      res.set_content("", "text/plain");
      return;
    }

    // Looked up after the waits, so data changed while the request was held is in the reply. The
    // fault then overrides just the parts it sets; a status of 0 keeps the normal one.
    Raw reply = route(req);
    if (f.status != 0) reply.status = f.status;
    if (f.body) reply.body = *f.body;
    if (!f.content_type.empty()) reply.content_type = f.content_type;
    // Lets stored bodies refer to this server although its port may be known just at run time.
    reply.body = replace_all(std::move(reply.body), "{base_url}", base_url());
    res.status = reply.status;
    // The callbacks below lock the mutex themselves when they pause or finish.
    lock.unlock();

    if (f.endless) {
      // Shared with the callbacks, which run after this function has returned. An empty body is
      // replaced by filler, since repeating needs at least one byte.
      auto body = std::make_shared<std::string>(reply.body.empty() ? std::string(65536, 'x')
                                                                   : std::move(reply.body));
      // From here the completion callback calls leave(), so the request counts as in flight for as
      // long as data is being sent.
      owe_leave = false;
      res.set_chunked_content_provider(
          reply.content_type,
          [this, body, f, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
            // Pauses between pieces but not before the first one.
            if (f.drip.count() > 0 && sent > 0) {
              std::unique_lock l(m);
              cv.wait_for(l, f.drip, [&] { return stopping; });
            }
            {
              std::lock_guard l(m);
              if (stopping) return false;
            }
            const std::size_t piece =
                f.drip.count() > 0 ? std::min(f.drip_bytes, body->size()) : body->size();
            // Repeats the body from its start without crossing its end in one write. With 10 bytes
            // and pieces of 4 the writes take 4, 4 and 2 bytes, then begin again at 0.
            const std::size_t at = sent % body->size();
            const std::size_t n = std::min(piece, body->size() - at);
            sent += n;
            return sink.write(body->data() + at, n);
          },
          [this](bool) { leave(); });
      return;
    }
    const bool streamed =
        f.cut_after.has_value() || f.stall_after.has_value() || f.drip.count() > 0;
    // A small plain body is handed over whole, and the request stops counting as in flight when
    // this function returns.
    if (!streamed && reply.body.size() < 64 * 1024) {
      res.set_content(reply.body, reply.content_type);
      return;
    }
    // Stream the body; the reply stays in flight until its last byte is out.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    const std::size_t total = body->size();
    owe_leave = false;
    // The full length is announced even when the fault stops earlier. With 100 bytes and cut_after
    // = 40 the client is promised 100, gets 40 and then sees the connection close.
    res.set_content_provider(
        total, reply.content_type,
        [this, body, f](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          std::size_t limit = body->size();
          if (f.cut_after) limit = std::min(limit, *f.cut_after);
          if (f.stall_after) limit = std::min(limit, *f.stall_after);
          if (offset >= limit) {
            // A stall keeps the connection open and silent until release_holds() or the shutdown.
            // The body is not continued afterwards. If a cut is set as well, the connection closes
            // without the wait.
            if (f.stall_after && !f.cut_after) {
              std::unique_lock l(m);
              std::uint64_t gen = release_generation;
              cv.wait(l, [&] { return stopping || release_generation != gen; });
            }
            return false;  // closes the connection: the body ends short
          }
          // Without a drip the pieces are at most 64 KiB, and no piece reaches past the limit.
          std::size_t piece =
              std::min<std::size_t>(limit - offset, f.drip.count() > 0 ? f.drip_bytes : 64 * 1024);
          if (f.drip.count() > 0 && offset > 0) {
            std::unique_lock l(m);
            cv.wait_for(l, f.drip, [&] { return stopping; });
            if (stopping) return false;
          }
          return sink.write(body->data() + offset, piece);
        },
        [this](bool) { leave(); });
  }
};

FakeService::FakeService(FakeServiceOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.options = std::move(options);
  s.api_key = s.options.api_key;
  if (s.options.tls) {
    // A test CA issues the certificate for this host; clients get the CA through ca_file() to
    // accept it.
    s.ca = std::make_unique<TestCa>(s.options.host);
    s.server = std::make_unique<httplib::SSLServer>(s.ca->server_cert_file().c_str(),
                                                    s.ca->server_key_file().c_str());
  } else {
    s.server = std::make_unique<httplib::Server>();
  }
  // A held or stalled request keeps its worker, so the pool must be larger than the number of such
  // requests a test has open, or further ones would wait unseen. The server takes ownership of the
  // pool.
  s.server->new_task_queue = [] { return new httplib::ThreadPool(48); };
  s.server->set_keep_alive_max_count(1000);
  // Replies go out at once: without this a kept-alive connection waits about
  // 40 ms per request (Nagle's algorithm against the client's delayed ACK).
  s.server->set_tcp_nodelay(true);
  // An idle connection holds a worker until this runs out, also when stopping.
  s.server->set_keep_alive_timeout(1);
  s.server->set_read_timeout(5, 0);
  s.server->set_write_timeout(5, 0);
  // One pattern takes each GET path, so unknown paths are logged too and get the 404 of route. The
  // handler captures this, so the object must stay at its address while it serves.
  s.server->Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, res);
  });
  if (s.options.port == 0) {
    s.port = s.server->bind_to_any_port(s.options.host);
  } else {
    s.port = s.server->bind_to_port(s.options.host, s.options.port) ? s.options.port : -1;
  }
  // Thrown before the thread is started. Destroying a std::thread that is still joinable would end
  // the process.
  if (s.port <= 0) throw std::runtime_error("fake service: cannot listen on " + s.options.host);
  s.thread = std::thread([this] { impl_->server->listen_after_bind(); });
  // Accepting starts once listen_after_bind runs; connections made before
  // that wait in the listen queue, so nothing more is needed here.
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(impl_->m);
    // Set before stop(), because the server waits for its workers and a worker in a hold or stall
    // returns just after seeing this flag.
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  // stop() only acts on a running server; let the listening thread get there.
  for (int i = 0; i < 500 && !impl_->server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeService::base_url() const {
  return impl_->base_url();
}
std::string FakeService::host() const {
  return impl_->options.host;
}
int FakeService::port() const {
  return impl_->port;
}
// Empty without TLS.
std::filesystem::path FakeService::ca_file() const {
  return impl_->ca ? impl_->ca->ca_file() : std::filesystem::path();
}

// Takes effect with the next reply that is put together, including one for a request held at this
// moment. The other setters work the same way.
void FakeService::set_api_key(std::string key) {
  std::lock_guard lock(impl_->m);
  impl_->api_key = std::move(key);
}
void FakeService::set_current_user(json user) {
  std::lock_guard lock(impl_->m);
  impl_->user = std::move(user);
}
void FakeService::set_news(json posts) {
  std::lock_guard lock(impl_->m);
  impl_->news = std::move(posts);
}
void FakeService::add_news(json post) {
  std::lock_guard lock(impl_->m);
  impl_->news.push_back(std::move(post));
}
void FakeService::set_cars(const std::string& game, json cars) {
  std::lock_guard lock(impl_->m);
  impl_->cars[game] = std::move(cars);
}
json FakeService::add_collection(const std::string& game, json collection) {
  std::lock_guard lock(impl_->m);
  impl_->collections[game].push_back(collection);
  if (collection.contains("id") && collection["id"].is_number_integer()) {
    // Gives the collection an empty livery list, so its path answers [] and not 404. Liveries
    // added before the collection are kept.
    auto& l = impl_->liveries[collection["id"].get<std::int64_t>()];
    if (l.is_null()) l = json::array();
  }
  return collection;
}
void FakeService::remove_collection(const std::string& game, std::int64_t id) {
  std::lock_guard lock(impl_->m);
  auto& v = impl_->collections[game];
  v.erase(std::remove_if(v.begin(), v.end(),
                         [&](const json& c) {
                           return c.contains("id") && c["id"].is_number_integer() &&
                                  c["id"].get<std::int64_t>() == id;
                         }),
          v.end());
  // Liveries are stored by id alone, so they go even if the collection belonged to another game.
  impl_->liveries.erase(id);
}
void FakeService::add_livery(std::int64_t collection_id, json livery) {
  std::lock_guard lock(impl_->m);
  auto& l = impl_->liveries[collection_id];
  // operator[] makes a null entry for a new id, and it becomes an array here. The collection
  // itself need not exist yet.
  if (l.is_null()) l = json::array();
  l.push_back(std::move(livery));
}
void FakeService::set_liveries(std::int64_t collection_id, json liveries) {
  std::lock_guard lock(impl_->m);
  impl_->liveries[collection_id] = std::move(liveries);
}
json FakeService::add_file(const std::string& path, std::string bytes, std::string role,
                           std::string name) {
  // /files/a.png gives a.png. Without a slash rfind returns npos, which plus one is 0, so the
  // whole path is taken.
  std::string last = path.substr(path.rfind('/') + 1);
  if (name.empty()) name = last;
  // Built before the bytes are moved into the store below, because the checksum needs them.
  json record = {{"id", last},
                 {"name", name},
                 {"checksums", {{"md5", md5_hex(bytes)}}},
                 {"url", base_url() + path},
                 {"filename", last},
                 {"lastChange", "2024-01-01T00:00:00Z"},
                 {"role", role},
                 {"path", last}};
  std::lock_guard lock(impl_->m);
  impl_->files[path] = Raw{std::move(bytes), "application/octet-stream", 200};
  return record;
}
void FakeService::remove_file(const std::string& path) {
  std::lock_guard lock(impl_->m);
  impl_->files.erase(path);
}
void FakeService::set_raw(const std::string& path, std::string body, std::string content_type,
                          int status) {
  std::lock_guard lock(impl_->m);
  impl_->raw[path] = Raw{std::move(body), std::move(content_type), status};
}

void FakeService::set_fault(const std::string& path, Fault fault) {
  // Replaces an earlier fault together with its remaining count. A request already being answered
  // keeps its own copy, so clearing a fault does not free one that is held; release_holds() does.
  std::lock_guard lock(impl_->m);
  impl_->faults[path] = std::move(fault);
}
void FakeService::clear_fault(const std::string& path) {
  std::lock_guard lock(impl_->m);
  impl_->faults.erase(path);
}
void FakeService::clear_faults() {
  std::lock_guard lock(impl_->m);
  impl_->faults.clear();
}
void FakeService::release_holds() {
  std::lock_guard lock(impl_->m);
  // Frees held replies and stalled bodies alike, as both compare this number.
  ++impl_->release_generation;
  impl_->cv.notify_all();
}

std::vector<FakeRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->log;
}
std::vector<FakeRequest> FakeService::requests_to(const std::string& path) const {
  std::lock_guard lock(impl_->m);
  std::vector<FakeRequest> out;
  for (const auto& r : impl_->log) {
    // Compares the path without the query string; the full form is in target.
    if (r.path == path) out.push_back(r);
  }
  return out;
}
std::size_t FakeService::request_count(const std::string& path) const {
  return requests_to(path).size();
}
void FakeService::clear_requests() {
  std::lock_guard lock(impl_->m);
  impl_->log.clear();
}
std::size_t FakeService::in_flight() const {
  std::lock_guard lock(impl_->m);
  return impl_->in_flight;
}
std::size_t FakeService::max_in_flight() const {
  std::lock_guard lock(impl_->m);
  return impl_->max_in_flight;
}
void FakeService::reset_max_in_flight() {
  std::lock_guard lock(impl_->m);
  // Starts from the requests still running, not from 0, as those count towards the next maximum.
  impl_->max_in_flight = impl_->in_flight;
}
bool FakeService::wait_in_flight(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->m);
  // Returns true once at least n requests are in flight at the same time, and false if that does
  // not happen before the timeout.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->in_flight >= n; });
}

// Fills the service from a JSON file, or from service.json in a folder. On a reported failure it
// returns false and leaves the reason in `error` if given; files stored before the failure stay.
bool FakeService::load_fixtures(const std::filesystem::path& path, std::string* error) {
  auto fail = [&](std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
  };
  std::filesystem::path file = path;
  std::filesystem::path folder = path.parent_path();
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    file = path / "service.json";
    folder = path;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot read " + file.string());
  std::stringstream ss;
  ss << in.rdbuf();
  json doc;
  try {
    // The placeholder is replaced before parsing, so URLs in records equal the keys of md5_of_url
    // below and can be matched.
    doc = json::parse(replace_all(ss.str(), "{base_url}", base_url()));
  } catch (const std::exception& e) {
    return fail(std::string("cannot parse ") + file.string() + ": " + e.what());
  }
  if (!doc.is_object()) return fail("fixtures must be a JSON object");

  // Files first, so that records naming them can get their checksums.
  std::map<std::string, std::string> md5_of_url;
  if (doc.contains("files") && doc["files"].is_object()) {
    for (auto& [p, spec] : doc["files"].items()) {
      std::string bytes;
      if (spec.is_string()) {
        bytes = spec.get<std::string>();
      } else if (spec.is_object() && spec.contains("file")) {
        // Relative names are looked up beside the fixture file. An entry of another form than the
        // ones handled here gives an empty file.
        std::ifstream f(folder / spec["file"].get<std::string>(), std::ios::binary);
        if (!f) return fail("cannot read the file of " + p);
        std::stringstream fs;
        fs << f.rdbuf();
        bytes = fs.str();
      } else if (spec.is_object() && spec.contains("text")) {
        bytes = spec["text"].get<std::string>();
      }
      // Hashed before the bytes are moved away.
      md5_of_url[base_url() + p] = md5_hex(bytes);
      std::lock_guard lock(impl_->m);
      impl_->files[p] = Raw{std::move(bytes), "application/octet-stream", 200};
    }
  }
  auto fill_md5 = [&](json& files) {
    if (!files.is_array()) return;
    for (auto& f : files) {
      // A checksum given in the fixture is kept, so a test can state a wrong one on purpose. URLs
      // that are not among the files stay without a checksum.
      if (!f.is_object() || f.contains("checksums") || !f.contains("url")) continue;
      auto it = md5_of_url.find(f["url"].get<std::string>());
      if (it != md5_of_url.end()) f["checksums"] = {{"md5", it->second}};
    }
  };

  if (doc.contains("api_key")) set_api_key(doc["api_key"].get<std::string>());
  if (doc.contains("user")) set_current_user(doc["user"]);
  if (doc.contains("news")) set_news(doc["news"]);
  if (doc.contains("cars") && doc["cars"].is_object()) {
    for (auto& [game, list] : doc["cars"].items()) set_cars(game, list);
  }
  if (doc.contains("collections") && doc["collections"].is_object()) {
    for (auto& [game, list] : doc["collections"].items()) {
      if (!list.is_array()) continue;
      // A copy, because the liveries are taken out of the record: the service lists collections
      // without them and serves them under a path of their own.
      for (json c : list) {
        json livs = c.contains("liveries") ? c["liveries"] : json::array();
        c.erase("liveries");
        add_collection(game, c);
        // Without a whole-number id there is no path to serve the liveries under, so they are
        // dropped.
        if (c.contains("id") && c["id"].is_number_integer()) {
          for (auto& l : livs) {
            if (l.is_object()) {
              if (l.contains("files")) fill_md5(l["files"]);
              if (l.contains("car_files")) fill_md5(l["car_files"]);
            }
          }
          set_liveries(c["id"].get<std::int64_t>(), livs);
        }
      }
    }
  }
  // Slow paths, e.g. {"/files/a.png": {"delay_ms": 2000}}: a run that takes
  // long enough to be watched and canceled.
  if (doc.contains("faults") && doc["faults"].is_object()) {
    for (auto& [p, spec] : doc["faults"].items()) {
      Fault fault;
      // Fixtures can set these three fields; the rest of the fault keeps its defaults.
      if (spec.contains("delay_ms"))
        fault.delay = std::chrono::milliseconds(spec["delay_ms"].get<int>());
      if (spec.contains("status")) fault.status = spec["status"].get<int>();
      if (spec.contains("times")) fault.times = spec["times"].get<int>();
      set_fault(p, fault);
    }
  }
  if (doc.contains("raw") && doc["raw"].is_object()) {
    for (auto& [p, body] : doc["raw"].items()) {
      // A string is sent as it stands, other JSON values as their text.
      set_raw(p, body.is_string() ? body.get<std::string>() : dump(body));
    }
  }
  return true;
}

}  // namespace vk::test
