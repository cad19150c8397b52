#include "host.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <random>
#include <thread>

#include "app/dispatcher.h"
#include "app/page_channel.h"
#include "app/startup.h"
#include "app/task_pool.h"
#include "app/ui/ui_assets.h"
#include "http/client.h"
#include "platform/dirs.h"
#include "platform/embedded.h"
#include "platform/program.h"
#include "settings/store.h"
#include "support/serial_loop.h"

namespace vk::embedded {
const std::vector<File>& host_files();  // host_bridge.js
}

namespace vk::testhost {

namespace {

using nlohmann::json;

// Compact, so the result has no line breaks and fits one "data:" line of an event stream. Bytes
// that are not UTF-8, as a Linux path may hold, are replaced; the default would throw.
std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Gives 48 hex digits from 24 random bytes, characters that need no escaping in a URL, a cookie or
// a header. If OpenSSL cannot supply the bytes, the system's random device does.
std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 becomes "a" and then "7".
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// The lengths are compared first because CRYPTO_memcmp takes one length for both; its running time
// does not depend on where the contents differ.
bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool allowed_link_scheme(std::string_view url) {
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
    if (url.size() < scheme.size()) continue;
    bool match = true;
    for (size_t i = 0; i < scheme.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i]) match = false;
    }
    if (match) return true;
  }
  return false;
}

// One client of /events.
struct Subscriber {
  // Guards lines and greeted. broadcast() fills the queue from other threads while the stream of
  // this client empties it.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool greeted = false;
};

}  // namespace

// Declared ahead because Impl owns a HostHandle, and HostHandle in turn uses Impl's members.
class HostHandle;

// Members are destroyed from the last to the first, so the dispatcher goes before the handle and
// the state it refers to; keep that order when adding some.
struct TestHost::Impl {
  HostOptions options;
  std::string token;
  int port = 0;
  std::shared_ptr<AppState> state;
  std::unique_ptr<HostHandle> handle;
  std::unique_ptr<app::PageChannel> channel;
  std::unique_ptr<app::TaskPool> pool;
  std::unique_ptr<app::Dispatcher> dispatcher;
  std::unique_ptr<test::SerialLoop> executor;  // the window's main loop
  httplib::Server server;
  std::thread server_thread;

  // Guards recorded, dialog_answers and opener, which request threads and running commands both
  // use.
  mutable std::mutex record_mu;
  Recorded recorded;
  std::deque<json> dialog_answers;
  // The opener program that the handle runs after recording (empty: none, success).
  std::string opener;

  std::mutex fan_mu;  // drain and broadcast happen together, so order is kept
  // Guards the list of streams. Locks are taken in the order fan_mu, subs_mu, then a subscriber's
  // own mutex.
  std::mutex subs_mu;
  std::list<std::shared_ptr<Subscriber>> subs;
  std::atomic<bool> stopping{false};

  std::mutex wait_mu;
  std::condition_variable wait_cv;
  bool stopped = false;
  std::optional<int> exit_code;  // guarded by wait_mu

  // Can be called repeatedly: by stop(), by an exit and again by the destructor. The flag is set
  // before the server stops because an open event stream ends only when it sees it, and the
  // server's thread waits for its running requests.
  void stop_serving() {
    stopping = true;
    server.stop();
    std::lock_guard lock(wait_mu);
    stopped = true;
    wait_cv.notify_all();
  }

  void broadcast() {
    std::lock_guard fan(fan_mu);
    auto items = channel->drain();
    // Nothing left means that another thread's call has already sent these events.
    if (items.empty()) return;
    std::lock_guard lock(subs_mu);
    for (const auto& item : items) {
      // The payload is JSON text already and is put in as it is, which keeps the order of its
      // members. An empty one becomes null, and the blank line ends the event.
      std::string line = "data: {\"event\":" + dump(json(item.event)) +
                         ",\"payload\":" + (item.json.empty() ? std::string("null") : item.json) +
                         "}\n\n";
      // With no stream open the event is dropped; nothing is kept for later listeners.
      for (auto& sub : subs) {
        std::lock_guard sl(sub->mu);
        sub->lines.push_back(line);
        sub->cv.notify_all();
      }
    }
  }

  void setup_routes();
  bool guard(const httplib::Request& req, httplib::Response& res);
};

// Runs the opener program a test set, as the window runs xdg-open.
static Status open_with(const std::string& opener, const std::string& target) {
  // Without an opener the recording is all that happens, and opening counts as successful.
  if (opener.empty()) return ok_status();
  return platform::run_opener(opener, target);
}

// Stands in for the window towards the back end: the dispatcher gets it as its AppHandle, and what
// it records is read through TestHost::recorded() or /_recorded.
class HostHandle final : public AppHandle {
 public:
  explicit HostHandle(TestHost::Impl& host) : host_(host) {}
  void emit(std::string_view event, JsonText payload) override {
    // Only queues the event; start() gave the channel broadcast() as the callback that sends it
    // on.
    host_.channel->push_event(std::string(event), std::move(payload));
  }
  // The lock covers the recording and the copy of the opener's path, not the run itself. An opener
  // may stay in the foreground for long, and other requests need record_mu meanwhile.
  Status open_path(const std::filesystem::path& path) override {
    std::string opener;
    {
      std::lock_guard lock(host_.record_mu);
      host_.recorded.opened_paths.push_back(path.string());
      opener = host_.opener;
    }
    return open_with(opener, path.string());
  }
  Status open_url(const std::string& url) override {
    // Checked before the recording, so a refused link leaves no trace in opened_urls.
    if (!allowed_link_scheme(url))
      return AppError::raw("Only http, https, mailto and tel links are opened");
    std::string opener;
    {
      std::lock_guard lock(host_.record_mu);
      host_.recorded.opened_urls.push_back(url);
      opener = host_.opener;
    }
    return open_with(opener, url);
  }
  void restart() override {
    std::lock_guard lock(host_.record_mu);
    ++host_.recorded.restarts;
  }
  void exit(int code) override {
    {
      std::lock_guard lock(host_.record_mu);
      host_.recorded.exits.push_back(code);
    }
    // Without this option an exit is recorded and the host goes on serving, so a test can look at
    // the code afterwards.
    if (!host_.options.exit_ends_host) return;
    {
      std::lock_guard lock(host_.wait_mu);
      // The first exit decides the code; later ones are recorded but start no second shutdown.
      if (host_.exit_code) return;
      host_.exit_code = code;
    }
    // Like the program's event loop, the host ends a moment later, so the reply of the
    // command that asked still goes out.
    std::thread([&host = host_] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      host.stop_serving();
    }).detach();
  }
  std::optional<std::filesystem::path> log_dir() const override { return platform::app_log_dir(); }

 private:
  TestHost::Impl& host_;
};

json recorded_to_json(const Recorded& r) {
  json out = json::object();
  out["opened_paths"] = r.opened_paths;
  out["opened_urls"] = r.opened_urls;
  out["restarts"] = r.restarts;
  out["exits"] = r.exits;
  out["dialogs"] = r.dialogs;
  return out;
}

namespace {

// Returns the token from the Cookie header, or an empty string, which cannot equal the 48
// characters of a token. For "a=b; vk_host_token=abc" the part "a=b" is passed over, the next one
// is read from behind its blank, and "abc" comes back.
std::string cookie_token(const httplib::Request& req) {
  std::string cookies = req.get_header_value("Cookie");
  const std::string name = "vk_host_token=";
  size_t pos = 0;
  while (pos < cookies.size()) {
    size_t end = cookies.find(';', pos);
    if (end == std::string::npos) end = cookies.size();
    std::string part = cookies.substr(pos, end - pos);
    size_t start = part.find_first_not_of(' ');
    // The name must stand at the start of the part, so a longer cookie name that ends the same way
    // does not match.
    if (start != std::string::npos && part.compare(start, name.size(), name) == 0)
      return part.substr(start + name.size());
    pos = end + 1;
  }
  return {};
}

void refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(why + "\n", "text/plain; charset=utf-8");
}

// Wraps a reply whose text is JSON already, so it is joined in and not encoded again. A reply of
// kind None has no text and becomes {"ok":null}.
std::string envelope(const app::Reply& reply) {
  if (reply.kind == app::Reply::Kind::Err) return "{\"err\":" + reply.json + "}";
  return "{\"ok\":" + (reply.kind == app::Reply::Kind::None ? std::string("null") : reply.json) +
         "}";
}

std::string host_bridge(const std::string& token) {
  std::string script;
  for (const auto& f : embedded::host_files()) {
    if (f.name == "host_bridge.js") script = std::string(f.data);
  }
  const std::string marker = "__HOST_TOKEN__";
  auto at = script.find(marker);
  // Replaces the first marker with the token as a JSON string, quotes included, so the script must
  // use the marker without quotes of its own.
  if (at != std::string::npos) script.replace(at, marker.size(), dump(json(token)));
  return script;
}

// The page with the host's bridge script placed first in its head.
std::string with_host_bridge(std::string html) {
  const std::string tag = "<script src=\"/__host/bridge.js\"></script>";
  // The bound keeps the six characters of the tag inside the text. A page without a plain <head>
  // or <HEAD>, for instance one with attributes in the tag, gets the script in front of
  // everything.
  for (size_t i = 0; i + 6 <= html.size(); ++i) {
    if (html[i] == '<' &&
        (html.compare(i, 6, "<head>") == 0 || html.compare(i, 6, "<HEAD>") == 0)) {
      html.insert(i + 6, tag);
      return html;
    }
  }
  return tag + html;
}

}  // namespace

// Host and Origin must be the host's own; the token must come with the request.
bool TestHost::Impl::guard(const httplib::Request& req, httplib::Response& res) {
  std::string p = std::to_string(port);
  std::string host = req.get_header_value("Host");
  if (host != "127.0.0.1:" + p && host != "localhost:" + p) {
    refuse(res, 403, "Forbidden host");
    return false;
  }
  // Checked only when sent: plain page loads and clients that are no browser often have no Origin.
  // The value "null" counts as sent and is refused.
  if (req.has_header("Origin")) {
    std::string origin = req.get_header_value("Origin");
    if (origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) {
      refuse(res, 403, "Forbidden origin");
      return false;
    }
  }
  if (req.has_header("X-Token") && same_secret(req.get_header_value("X-Token"), token)) return true;
  // A page load, a script tag or an event stream cannot add a header, so reading requests may
  // bring the token in the cookie or the query. A POST needs the header.
  if (req.method == "GET" || req.method == "HEAD") {
    if (same_secret(cookie_token(req), token)) return true;
    if (req.has_param("token") && same_secret(req.get_param_value("token"), token)) {
      // The first load brings the token in its address; the cookie then covers the scripts, styles
      // and events that the page asks for.
      res.set_header("Set-Cookie",
                     "vk_host_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      return true;
    }
  }
  refuse(res, 403, "Missing or wrong token");
  return false;
}

void TestHost::Impl::setup_routes() {
  // Runs ahead of the routes, so an unknown path without the token gets 403, not 404. Handled
  // sends what guard() wrote into the response.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return guard(req, res) ? httplib::Server::HandlerResponse::Unhandled
                           : httplib::Server::HandlerResponse::Handled;
  });

  server.Post(R"(/invoke/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    // No body counts as an empty object. With exceptions switched off, bad JSON gives a discarded
    // value, which the next check catches.
    json args = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
    if (args.is_discarded()) {
      res.status = 400;
      res.set_content(envelope(app::Reply::err_text("The arguments are not JSON")),
                      "application/json");
      return;
    }
    // Shared, because the posted function and the reply callback both hold it, and the reply may
    // come after the posted function has returned.
    auto promise = std::make_shared<std::promise<app::Reply>>();
    auto future = promise->get_future();
    auto shared_args = std::make_shared<json>(std::move(args));
    // The request thread does not call the dispatcher itself: commands enter it through the
    // executor, as they would from the window's loop.
    executor->post([this, name, shared_args, promise] {
      dispatcher->invoke(name, std::move(*shared_args),
                         [promise](app::Reply reply) { promise->set_value(std::move(reply)); });
    });
    // Blocks this request until the command has replied, while other connections go on being
    // served.
    res.set_content(envelope(future.get()), "application/json");
  });

  server.Post(R"(/_emit/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    // The suites' payloads come from outside: read, then written anew by our own writer.
    using ordered = nlohmann::ordered_json;
    const ordered payload =
        req.body.empty() ? ordered(nullptr) : ordered::parse(req.body, nullptr, false);
    if (payload.is_discarded()) {
      refuse(res, 400, "The payload is not JSON");
      return;
    }
    // Uses the same path as the back end's own events, so both kinds keep their common order.
    handle->emit(std::string(req.matches[1]), JsonText::of(payload));
    res.set_content("{\"ok\":null}", "application/json");
  });

  server.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    // Entered in the list before the response begins, so events sent from here on wait in the
    // queue until the stream picks them up.
    auto sub = std::make_shared<Subscriber>();
    {
      std::lock_guard lock(subs_mu);
      subs.push_back(sub);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(sub->mu);
          // The first call writes a comment line, so the client sees an open stream before there
          // is any event.
          if (!sub->greeted) {
            sub->greeted = true;
            std::string hello = ": connected\n\n";
            if (!sink.write(hello.data(), hello.size())) return false;
          }
          // The wait releases the mutex, so broadcast() can add lines. The timeout also bounds how
          // long a stopping host goes unnoticed, as stop_serving() does not wake the streams.
          bool woke = sub->cv.wait_for(lock, std::chrono::milliseconds(500),
                                       [&] { return stopping.load() || !sub->lines.empty(); });
          if (stopping.load()) {
            sink.done();
            return true;
          }
          if (!woke) {
            // A comment now and then finds clients that went away.
            std::string ping = ": keep-alive\n\n";
            return sink.write(ping.data(), ping.size());
          }
          while (!sub->lines.empty()) {
            std::string line = std::move(sub->lines.front());
            sub->lines.pop_front();
            if (!sink.write(line.data(), line.size())) return false;
          }
          return sink.is_writable();
        },
        [this, sub](bool) {
          // Called when the stream ends, whichever side ended it; the shared pointer is found in
          // the list by identity.
          std::lock_guard lock(subs_mu);
          subs.remove(sub);
        });
  });

  server.Get("/_recorded", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(record_mu);
    res.set_content(dump(recorded_to_json(recorded)), "application/json");
  });

  server.Post("/_dialog_answer", [this](const httplib::Request& req, httplib::Response& res) {
    json answer = json::parse(req.body.empty() ? "null" : req.body, nullptr, false);
    if (answer.is_discarded()) {
      refuse(res, 400, "The answer is not JSON");
      return;
    }
    std::lock_guard lock(record_mu);
    // Answers are handed out in the order they were queued, one for each dialog.
    dialog_answers.push_back(answer);
    res.set_content("{\"ok\":null}", "application/json");
  });

  server.Post("/_opener", [this](const httplib::Request& req, httplib::Response& res) {
    json program = json::parse(req.body.empty() ? "null" : req.body, nullptr, false);
    // Text that is not JSON parses to a discarded value, which is neither a string nor null, so it
    // is refused here as well.
    if (!program.is_string() && !program.is_null()) {
      refuse(res, 400, "The opener is a path or null");
      return;
    }
    std::lock_guard lock(record_mu);
    // null takes a set opener away again, and from then on opening is only recorded.
    opener = program.is_string() ? program.get<std::string>() : std::string();
    res.set_content("{\"ok\":null}", "application/json");
  });

  server.Post("/_page/open_url", [this](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    // A body without a usable link gives an empty string; it matches no scheme, so the reply is
    // the same error as for a refused link.
    std::string url = body.is_object() && body.contains("url") && body["url"].is_string()
                          ? body["url"].get<std::string>()
                          : std::string();
    auto opened = handle->open_url(url);
    res.set_content(opened ? std::string("{\"ok\":null}")
                           : "{\"err\":" + write_message_json(to_message(opened.error())) + "}",
                    "application/json");
  });

  server.Post("/_page/dialog", [this](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) body = json::object();
    json answer = nullptr;
    {
      // Recording and taking the answer share one lock, so the first recorded dialog gets the
      // first queued answer even when two arrive together. With an empty queue the answer stays
      // null.
      std::lock_guard lock(record_mu);
      recorded.dialogs.push_back(
          json{{"mode", body.value("mode", "open")},
               {"options", body.contains("options") ? body["options"] : json::object()}});
      if (!dialog_answers.empty()) {
        answer = dialog_answers.front();
        dialog_answers.pop_front();
      }
    }
    res.set_content("{\"ok\":" + dump(answer) + "}", "application/json");
  });

  server.Get("/__host/bridge.js", [this](const httplib::Request&, httplib::Response& res) {
    // The script contains the token, which is new at each start of the host, so a stored copy
    // would stop working.
    res.set_header("Cache-Control", "no-store");
    res.set_content(host_bridge(token), "text/javascript; charset=utf-8");
  });

  // Matches any path, so it has to stay the last GET route: the server tries routes in the order
  // they were added, and this one would hide those after it.
  server.Get(R"(/(.*))", [](const httplib::Request& req, httplib::Response& res) {
    std::string path = req.matches[1];
    const embedded::File* file = app::find_ui_file(path);
    if (!file) {
      refuse(res, 404, "Not found");
      return;
    }
    std::string type(app::mime_type(file->name));
    res.set_header("Content-Security-Policy", app::build_shell_config().content_security_policy);
    if (file->name == "index.html") {
      res.set_header("Cache-Control", "no-store");
      res.set_content(with_host_bridge(std::string(file->data)), type.c_str());
    } else {
      // As the window serves them: as they are. A body given whole would be compressed for
      // every request of a browser that accepts it (brotli at its best quality: most of a
      // second of processor time for the bundle on each page load).
      const std::string_view data = file->data;
      res.set_content_provider(data.size(), type.c_str(),
                               [data](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(data.data() + offset, length);
                               });
    }
  });
}

Result<std::unique_ptr<TestHost>> TestHost::start(HostOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->token = random_token();
  std::filesystem::path settings_path =
      impl->options.settings_path.empty() ? settings_file_path() : impl->options.settings_path;
  // VK_TRY passes a failure on to the caller; at this point nothing is listening and no thread of
  // the host has been started.
  impl->state = VK_TRY(app::build_app_state(impl->options.args, settings_path));
  // The two test variables: the update host's root and a CA bundle trusted besides the
  // system's (libcurl keeps the system's certificate folder when a bundle file is named).
  if (const char* root = std::getenv("VK_TEST_UPDATE_ROOT"); root && *root)
    impl->state->update_root = root;
  if (const char* ca = std::getenv("VK_TEST_CA_FILE"); ca && *ca) {
    HttpOptions http;
    http.ca_file = ca;
    impl->state->http_client = VK_TRY(HttpClient::create(std::move(http)));
  }
  // Stays valid when the pointer moves into the TestHost below, because the Impl itself keeps its
  // address.
  Impl* raw = impl.get();
  impl->channel = std::make_unique<app::PageChannel>([raw] { raw->broadcast(); });
  impl->handle = std::make_unique<HostHandle>(*impl);
  impl->pool = std::make_unique<app::TaskPool>();
  impl->dispatcher = std::make_unique<app::Dispatcher>(*impl->state, *impl->handle, *impl->pool);
  impl->executor = std::make_unique<test::SerialLoop>();
  // The routes must be in place before the server listens.
  impl->setup_routes();
  // Replies go out as headers and body in two writes: without this, the body waits for the
  // page's delayed acknowledgement of the headers (some 40 ms a request on a kept-alive
  // connection).
  impl->server.set_tcp_nodelay(true);
  // Zero or less asks for any free port. The port has to be stored before serving starts, since
  // guard() compares it with each Host header.
  if (impl->options.port > 0) {
    if (!impl->server.bind_to_port("127.0.0.1", impl->options.port))
      return AppError::raw("Could not listen on 127.0.0.1:" + std::to_string(impl->options.port));
    impl->port = impl->options.port;
  } else {
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) return AppError::raw("Could not listen on 127.0.0.1");
  }
  // listen_after_bind() returns only when the server stops, so it needs a thread of its own.
  impl->server_thread = std::thread([raw] { raw->server.listen_after_bind(); });
  // stop() is only safe once the server runs.
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<TestHost>(new TestHost(std::move(impl)));
}

TestHost::TestHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The server's thread is joined before the executor and the pool go: a request still running waits
// for a reply that only these two can produce.
TestHost::~TestHost() {
  stop();
  if (impl_->server_thread.joinable()) impl_->server_thread.join();
  // The executor finishes what it has, then the tasks end before the state goes.
  impl_->executor.reset();
  impl_->pool.reset();
}

int TestHost::port() const {
  return impl_->port;
}
const std::string& TestHost::token() const {
  return impl_->token;
}
// Opening this address lets a browser in, because guard() turns the token in the query into a
// cookie.
std::string TestHost::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}
AppState& TestHost::state() {
  return *impl_->state;
}
AppHandle& TestHost::handle() {
  return *impl_->handle;
}
// A copy made under the lock, so the caller can read it while the host goes on recording.
Recorded TestHost::recorded() const {
  std::lock_guard lock(impl_->record_mu);
  return impl_->recorded;
}

void TestHost::wait() {
  std::unique_lock lock(impl_->wait_mu);
  // Returns at once if the host has stopped already, since the flag is looked at before waiting.
  impl_->wait_cv.wait(lock, [this] { return impl_->stopped; });
}

// Asks the server to end but does not join its thread; the destructor does that.
void TestHost::stop() {
  impl_->stop_serving();
}

// Empty until a command exits a host started with exit_ends_host; afterwards it holds the code of
// the first exit.
std::optional<int> TestHost::exit_code() const {
  std::lock_guard lock(impl_->wait_mu);
  return impl_->exit_code;
}

}  // namespace vk::testhost
