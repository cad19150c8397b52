/*
 * Turns libsecret's asynchronous lookup and store into blocking calls with a time limit. Each
 * request gets a call object as its user data; the caller runs that object's private main context
 * until the callback has left a result or an error there, then reads it. Without VK_HAVE_LIBSECRET
 * a lookup gives NoAnswer and a store gives false.
 */
#include "platform/secret_service.h"

#include <algorithm>
#include <cstdlib>

#ifdef VK_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace vk::platform {

#ifdef VK_HAVE_LIBSECRET
namespace {

// The zeroed value ends the attribute list after "name". Being static, the schema stays valid for
// as long as a request holds its address.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "net.velmora-korrivane.client.Key";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

// One asynchronous libsecret call driven on the calling thread by a main context of its own.
// The call is cancelled when `timeout` passes or `stop` is requested; libsecret then ends it
// with a cancellation error, so the loop always ends and no thread is left waiting.
struct BoundedCall {
  GMainContext* context = g_main_context_new();
  GCancellable* cancellable = g_cancellable_new();
  bool done = false;

  // Must come before the request starts: an asynchronous call delivers its callback to the context
  // that is thread-default at that moment. The pop has to happen on the same thread.
  BoundedCall() { g_main_context_push_thread_default(context); }
  ~BoundedCall() {
    g_main_context_pop_thread_default(context);
    g_object_unref(cancellable);
    g_main_context_unref(context);
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  // Runs the context until the call's callback set `done`.
  void wait(std::chrono::milliseconds timeout, const std::stop_token& stop) {
    // A negative timeout counts as 0, so -5 ms gives a timer that is due at once.
    GSource* timer =
        g_timeout_source_new(static_cast<guint>(std::max<long long>(0, timeout.count())));
    g_source_set_callback(
        timer,
        [](gpointer c) -> gboolean {
          g_cancellable_cancel(static_cast<GCancellable*>(c));
          return G_SOURCE_REMOVE;
        },
        cancellable, nullptr);
    g_source_attach(timer, context);
    {
      // g_cancellable_cancel may be called from any thread; the call's end wakes the context.
      std::stop_callback on_stop(stop, [c = cancellable] { g_cancellable_cancel(c); });
      while (!done) g_main_context_iteration(context, TRUE);
    }
    // The call may end before the timer fires, so the source is still attached here; the unref
    // drops the reference its creation gave.
    g_source_destroy(timer);
    g_source_unref(timer);
  }
};

struct LookupCall : BoundedCall {
  gchar* password = nullptr;
  GError* error = nullptr;
  // Runs inside wait() on the calling thread, so the fields need no lock.
  static void finished(GObject*, GAsyncResult* result, gpointer self) {
    auto* call = static_cast<LookupCall*>(self);
    call->password = secret_password_lookup_finish(result, &call->error);
    call->done = true;
  }
};

struct StoreCall : BoundedCall {
  gboolean stored = FALSE;
  GError* error = nullptr;
  static void finished(GObject*, GAsyncResult* result, gpointer self) {
    auto* call = static_cast<StoreCall*>(self);
    call->stored = secret_password_store_finish(result, &call->error);
    call->done = true;
  }
};

}  // namespace
#endif

// An unset and an empty variable both count as no bus.
bool secret_service_possible() {
#ifdef VK_HAVE_LIBSECRET
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && *bus;
#else
  return false;
#endif
}

SecretAnswer secret_service_lookup(std::string_view name, std::chrono::milliseconds timeout,
                                   std::stop_token stop) {
  SecretAnswer answer;
#ifdef VK_HAVE_LIBSECRET
  if (!secret_service_possible() || stop.stop_requested()) return answer;
  const std::string key(name);
  LookupCall call;
  secret_password_lookup(schema(), call.cancellable, &LookupCall::finished, &call, "name",
                         key.c_str(), nullptr);
  call.wait(timeout, stop);
  // Running out of time or being stopped also arrives here as an error, so `kind` stays NoAnswer
  // and is not mistaken for Absent.
  if (call.error) {
    g_error_free(call.error);
    return answer;
  }
  // No password and no error means the service answered without a match.
  if (!call.password) {
    answer.kind = SecretAnswer::Kind::Absent;
    return answer;
  }
  answer.kind = SecretAnswer::Kind::Found;
  // Copied first, because the next call frees libsecret's buffer.
  answer.secret = call.password;
  secret_password_free(call.password);
#else
  (void)name;
  (void)timeout;
  (void)stop;
#endif
  return answer;
}

bool secret_service_store(std::string_view name, std::string_view label, std::string_view secret,
                          std::chrono::milliseconds timeout, std::stop_token stop) {
#ifdef VK_HAVE_LIBSECRET
  if (!secret_service_possible() || stop.stop_requested()) return false;
  // A string_view need not end in a NUL, which the C calls rely on.
  const std::string key(name);
  const std::string text_label(label);
  const std::string text(secret);
  StoreCall call;
  secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, text_label.c_str(), text.c_str(),
                        call.cancellable, &StoreCall::finished, &call, "name", key.c_str(),
                        nullptr);
  call.wait(timeout, stop);
  if (call.error) {
    g_error_free(call.error);
    return false;
  }
  return call.stored == TRUE;
#else
  (void)name;
  (void)label;
  (void)secret;
  (void)timeout;
  (void)stop;
  return false;
#endif
}

}  // namespace vk::platform
