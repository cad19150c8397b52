/*
 * Shows the embedded front end in one GTK window and joins it to the dispatcher. A page call
 * arrives as a JSON string in on_script_message and goes to the dispatcher, a pool task or a file
 * dialog; its answer goes back under the same id through the page channel. Events take that
 * channel too, and an idle callback on the main loop turns what is queued into one script for the
 * view. GTK and WebKit callbacks find the window through g_shell, so run_window sets it before it
 * connects them.
 */
#include "shell/window.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/page_channel.h"
#include "app/task_pool.h"
#include "app/ui/ui_assets.h"
#include "i18n/error.h"
#include "logging/log.h"
#include "platform/dirs.h"
#include "platform/embedded.h"
#include "platform/program.h"

namespace vk::embedded {
const std::vector<File>& shell_files();  // bridge.js
}

namespace vk::shell {

namespace {

using nlohmann::json;

constexpr const char* kTarget = "velmora_korrivane_lib::shell";

bool allowed_link_scheme(std::string_view url) {
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
    if (url.size() >= scheme.size() &&
        g_ascii_strncasecmp(url.data(), scheme.data(), scheme.size()) == 0)
      return true;
  }
  return false;
}

// Opens a URI with the system's default handler: GIO first, then xdg-open started with an
// argument vector (never through a shell), whose failing exit code is reported. It may wait
// a few seconds for xdg-open, so it runs on a worker, never on the main loop.
Status open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return ok_status();
  // The text is copied out here because clearing the error frees it; it is needed again if
  // xdg-open fails too, so that the caller sees both reasons.
  std::string gio_error = error ? error->message : "unknown error";
  g_clear_error(&error);
  Status opened = platform::run_opener("xdg-open", uri);
  if (opened) return ok_status();
  return AppError::raw(gio_error + "; " + error_text(opened.error()));
}

struct Shell;
Shell* g_shell = nullptr;  // the one window of the process; main thread only

// exit and restart only post an idle callback, so their callers touch no GTK state themselves.
// open_path and open_url run the opener on the calling thread and can block it.
class GtkAppHandle final : public AppHandle {
 public:
  explicit GtkAppHandle(Shell& shell) : shell_(shell) {}
  void emit(std::string_view event, JsonText payload) override;
  Status open_path(const std::filesystem::path& path) override {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    std::string text = uri;
    g_free(uri);
    g_object_unref(file);
    return open_uri(text);
  }
  // The scheme is tested before any handler is started, so a refused link has no effect beyond the
  // error.
  Status open_url(const std::string& url) override {
    if (!allowed_link_scheme(url))
      return AppError::raw("Only http, https, mailto and tel links are opened");
    return open_uri(url);
  }
  void restart() override;
  void exit(int code) override;
  std::optional<std::filesystem::path> log_dir() const override { return platform::app_log_dir(); }

 private:
  Shell& shell_;
};

// Members are built in the order they are declared, whatever the initialiser list says. The
// dispatcher takes references to the handle and the pool and so must stay below both.
struct Shell {
  explicit Shell(app::ShellStart& s)
      : start(s),
        channel([] { g_idle_add(&Shell::on_drain, nullptr); }),
        handle(*this),
        dispatcher(*s.state, handle, pool) {}

  // Held by reference: the caller's object must outlive the shell, and its state pointer must be
  // set before the shell is built.
  app::ShellStart& start;
  app::PageChannel channel;
  // Before the pool: the pool's end waits for its tasks, which may still use the handle.
  GtkAppHandle handle;
  app::TaskPool pool;
  app::Dispatcher dispatcher;
  GtkWidget* window = nullptr;
  // Null until run_window has made the view, and null again once the window is destroyed; on_drain
  // tests it before running a script.
  WebKitWebView* view = nullptr;
  int exit_code = 0;
  bool quitting = false;

  // Main loop: hands everything queued to the page in one script.
  static gboolean on_drain(gpointer) {
    // The queue is emptied before the view is tested, so items that come up while there is no view
    // are dropped, not kept for later.
    if (!g_shell) return G_SOURCE_REMOVE;
    auto items = g_shell->channel.drain();
    if (items.empty() || !g_shell->view) return G_SOURCE_REMOVE;
    std::string script = app::delivery_script(items);
    // The length is passed along, so WebKit need not look for a terminating NUL. With no callback
    // given, a script error in the page is not reported here.
    webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return G_SOURCE_REMOVE;
  }

  // The main loop is told to stop just once, but a later call still replaces the code: quit(0)
  // followed by quit(3) before run_window reads it ends with 3.
  void quit(int code) {
    exit_code = code;
    if (!quitting) {
      quitting = true;
      gtk_main_quit();
    }
  }
};

void GtkAppHandle::emit(std::string_view event, JsonText payload) {
  shell_.channel.push_event(std::string(event), std::move(payload));
}

// Lives on the heap because the idle callback runs after exit has returned.
struct ExitRequest {
  int code;
};

gboolean on_exit_request(gpointer data) {
  // Takes ownership first, so the request is freed even when there is no window to quit.
  std::unique_ptr<ExitRequest> req(static_cast<ExitRequest*>(data));
  if (g_shell) g_shell->quit(req->code);
  return G_SOURCE_REMOVE;
}

void GtkAppHandle::exit(int code) {
  g_idle_add(on_exit_request, new ExitRequest{code});
}

gboolean on_restart_request(gpointer) {
  if (!g_shell) return G_SOURCE_REMOVE;
  const auto& start = g_shell->start;
  std::vector<std::string> words;
  words.push_back(start.executable.string());
  for (const auto& a : start.arguments) words.push_back(a);
  std::vector<gchar*> argv;
  // The pointers lead into the strings of words, so words must be complete by now: growing it
  // later could move the strings and leave argv dangling.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  // The default flags do not search PATH, so the first word has to be a path to the program.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                     &error)) {
    log::error(kTarget, "Could not restart {}: {}", start.executable.string(),
               error ? error->message : "unknown error");
    g_clear_error(&error);
    // Without a successor running, the present window stays open; quit is reached only after a
    // successful spawn.
    return G_SOURCE_REMOVE;
  }
  g_shell->quit(0);
  return G_SOURCE_REMOVE;
}

void GtkAppHandle::restart() {
  g_idle_add(on_restart_request, nullptr);
}

// --- the app scheme ---

void on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // Unescaping gives null for a malformed escape such as "%zz"; the lookup then gets an empty
  // path.
  gchar* decoded = g_uri_unescape_string(raw_path ? raw_path : "", nullptr);
  std::string path = decoded ? decoded : "";
  g_free(decoded);
  const embedded::File* file = app::find_ui_file(path);
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string name(file->name);
  // The stream neither copies nor frees the bytes, hence the null destroy function; they must stay
  // in place until WebKit has read them, which can be after this function returns.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      file->data.data(), static_cast<gssize>(file->data.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->data.size()));
  // The type comes from the name of the file that was found, not from the path that was asked for.
  std::string type(app::mime_type(name));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (g_shell) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                g_shell->start.config.content_security_policy.c_str());
  }
  // The response takes over the headers here, so they are not released below, unlike the response
  // and the stream.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

bool is_app_uri(std::string_view uri) {
  std::string prefix = std::string(app::kAppScheme) + ":";
  return uri.size() >= prefix.size() &&
         g_ascii_strncasecmp(uri.data(), prefix.data(), prefix.size()) == 0;
}

// Navigation stays inside the app's own pages. A link that would leave them opens in the
// system's handler when it asks for a new window (target "_blank", or Ctrl or Shift held with
// the primary button, neither Meta nor Alt) and its scheme is http, https, mailto or tel.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves the decision to WebKit's default handling; the remaining type, a response
  // decision, takes that way.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = uri_c ? uri_c : "";
  // Holds for navigation in place only: an app address asked for in a new window goes on to the
  // tests below and is refused, as its scheme is not an allowed link scheme.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc"))
    return FALSE;
  guint mods = webkit_navigation_action_get_modifiers(action);
  guint button = webkit_navigation_action_get_mouse_button(action);
  bool user_link = webkit_navigation_action_is_user_gesture(action);
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                    (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  bool meta_or_alt = (mods & (GDK_META_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)) != 0;
  // Button 0 means that no mouse button was involved, as when a link is followed by keyboard, so
  // it counts like the primary button 1; a middle click, 2, is refused.
  if (user_link && new_window && !meta_or_alt && button <= 1 && allowed_link_scheme(uri) &&
      g_shell) {
    // The opener may stay in the foreground for seconds: a worker waits for it.
    Shell* shell = g_shell;
    shell->pool.submit([shell, uri] {
      auto opened = shell->handle.open_url(uri);
      if (!opened) log::warn(kTarget, "Could not open {}: {}", uri, error_text(opened.error()));
    });
  } else {
    // A plain click on an https link without a new window ends here as well.
    log::debug(kTarget, "Blocked navigation to {}", uri);
  }
  // Ignoring the decision stops the load in the view even when the link was handed to the system;
  // TRUE tells WebKit that the decision has been made.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// --- dialogs ---

struct DialogCall {
  std::uint64_t id;
  GtkFileChooserNative* chooser;
};

// Runs once the user closes the dialog. Accepting "/tmp/a.png" replies with that path as a JSON
// string; cancelling replies null, which still counts as success.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  json reply = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name) reply = std::string(name);
    g_free(name);
  }
  // File names on Linux need not be valid UTF-8. The replace handler swaps bad bytes for the
  // replacement character, where the default would throw out of a GTK callback.
  if (g_shell)
    g_shell->channel.push_reply(call->id, true,
                                reply.dump(-1, ' ', false, json::error_handler_t::replace));
  // Drops the reference received from gtk_file_chooser_native_new; no parent widget owns a native
  // dialog.
  g_object_unref(dialog);
}

// options must be a JSON object, as value() throws on other types; the caller passes an empty one
// instead. Any mode but "save" opens, and "directory" has no effect when saving.
void open_dialog(std::uint64_t id, const std::string& mode, const json& options) {
  bool save = mode == "save";
  bool directory = !save && options.value("directory", false);
  std::string title = options.contains("title") && options["title"].is_string()
                          ? options["title"].get<std::string>()
                          : std::string();
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), g_shell ? GTK_WINDOW(g_shell->window) : nullptr, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
    std::filesystem::path p = options["defaultPath"].get<std::string>();
    // When saving, the path is split: "/data/car.json" preselects the folder "/data" and the name
    // "car.json", while a bare "car.json" sets only the name. Otherwise the whole path is taken as
    // the folder.
    if (save) {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    } else {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    }
  }
  if (options.contains("filters") && options["filters"].is_array()) {
    for (const auto& f : options["filters"]) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      if (f.contains("name") && f["name"].is_string())
        gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
      if (f.contains("extensions") && f["extensions"].is_array()) {
        // Extensions come without a dot: "png" becomes the pattern "*.png".
        for (const auto& ext : f["extensions"]) {
          if (ext.is_string())
            gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
        }
      }
      gtk_file_chooser_add_filter(fc, filter);
    }
  }
  // Freed by on_dialog_response, which also sends the reply; showing the dialog does not wait for
  // the user.
  auto* call = new DialogCall{id, chooser};
  g_signal_connect(chooser, "response", G_CALLBACK(on_dialog_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// --- page calls ---

std::string message_error_json(const AppError& error) {
  return write_message_json(to_message(error));
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  if (!g_shell) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  gchar* text = jsc_value_to_string(value);
  // With exceptions off, bad JSON gives a discarded value, which fails the object test below. The
  // page has to post a string: a posted object would turn into "[object Object]" and be dropped.
  json message = json::parse(text ? text : "", nullptr, false);
  g_free(text);
  // Without a usable id no reply could be matched to the call, so it is only logged. An id of -1
  // or 1.5 is refused too.
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number_unsigned()) {
    log::warn(kTarget, "Ignoring a malformed page call");
    return;
  }
  std::uint64_t id = message["id"].get<std::uint64_t>();
  std::string kind = message.value("kind", "");
  Shell& shell = *g_shell;
  if (kind == "invoke") {
    std::string command = message.contains("command") && message["command"].is_string()
                              ? message["command"].get<std::string>()
                              : std::string();
    // Taken over, not copied: a copy of a deeply nested value would exhaust the stack.
    json args = message.contains("args") ? std::move(message["args"]) : json::object();
    // The callback keeps id by value so that it does not rely on this frame; shell refers to the
    // one Shell of the process, not to a local object.
    shell.dispatcher.invoke(command, std::move(args), [id, &shell](app::Reply reply) {
      // No reply is sent for this kind, so the page hears nothing back under this id.
      if (reply.kind == app::Reply::Kind::None) return;
      shell.channel.push_reply(id, reply.kind == app::Reply::Kind::Ok, std::move(reply.json));
    });
  } else if (kind == "open_url") {
    // The opener may stay in the foreground for seconds: a worker waits for it and replies.
    shell.pool.submit([id, url = message.value("url", ""), &shell] {
      auto opened = shell.handle.open_url(url);
      if (opened)
        shell.channel.push_reply(id, true, "null");
      else
        shell.channel.push_reply(id, false, message_error_json(opened.error()));
    });
  } else if (kind == "dialog") {
    open_dialog(id, message.value("mode", "open"),
                message.contains("options") && message["options"].is_object() ? message["options"]
                                                                              : json::object());
  } else {
    shell.channel.push_reply(id, false, app::Reply::err_text("Unknown page call " + kind).json);
  }
}

std::string bridge_script() {
  for (const auto& f : embedded::shell_files()) {
    if (f.name == "bridge.js") return std::string(f.data);
  }
  return {};
}

}  // namespace

// Returns only when start-up fails, with 101; once the main loop has ended, it ends the process
// itself with the shell's exit code.
int run_window(app::ShellStart& start) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Could not open a display for the window\n");
    return 101;
  }
  auto shell = std::make_unique<Shell>(start);
  g_shell = shell.get();
  const app::WindowConfig& wc = start.config.window;

  WebKitWebContext* context = webkit_web_context_get_default();
  std::string scheme(app::kAppScheme);
  // The scheme has to be known to the context before the first page is loaded through it below.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_app_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered so that no early message is missed. The detail
  // after "::" must equal the registered name, or the signal never reaches on_script_message.
  g_signal_connect(content, "script-message-received::velmora", G_CALLBACK(on_script_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "velmora");
  std::string bridge = bridge_script();
  // Injected at document start, so the bridge is there before the page's own scripts run; frames
  // inside the page do not get it.
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  shell->window = window;
  gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
  // The icon the desktop entry names (installed by cmake --install).
  gtk_window_set_icon_name(GTK_WINDOW(window), "net.velmora-korrivane.client");
  gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
  GdkGeometry geometry{};
  geometry.min_width = wc.min_width;
  geometry.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     if (g_shell) {
                       // Cleared first, so that a drain still waiting in the main loop does not
                       // run a script in a destroyed view. Passing the stored code keeps one that
                       // was set earlier.
                       g_shell->view = nullptr;
                       g_shell->quit(g_shell->exit_code);
                     }
                   }),
                   nullptr);

  GtkWidget* view_widget = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  auto* view = WEBKIT_WEB_VIEW(view_widget);
  shell->view = view;
  GdkRGBA background;
  // The window and the view get the same colour, so no other shade shows before the page has
  // painted. Text that does not parse leaves both at their defaults.
  if (gdk_rgba_parse(&background, wc.background.c_str())) {
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = "window { background-color: " + wc.background + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    webkit_web_view_set_background_color(view, &background);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view_widget);

  // The host is fixed and on_app_scheme looks only at the path: a page "index.html" is asked for
  // as "/index.html".
  std::string uri = scheme + "://localhost/" + wc.page;
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show_all(window);

  // Comes after the window is shown; the callback given here minimises it.
  auto hooked = app::setup_hook(start.snapshot, start.args, [&]() -> Status {
    if (!shell->window) return ok_status();
    gtk_window_iconify(GTK_WINDOW(shell->window));
    return ok_status();
  });
  if (!hooked) {
    std::fprintf(stderr, "Start-up failed: %s\n", error_text(hooked.error()).c_str());
    return 101;
  }

  gtk_main();
  int code = shell->exit_code;
  // No work of the program's own runs at exit: tasks and runs still going are left behind.
  std::fflush(nullptr);
  // _exit runs no destructors, so the pool's end, which would wait for its tasks, is never
  // reached. It does not flush stdio either, which is why that is done just before.
  _exit(code);
}

}  // namespace vk::shell
