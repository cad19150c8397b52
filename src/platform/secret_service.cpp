#include "platform/secret_service.h"

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#ifdef VK_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace vk::platform {

#ifdef VK_HAVE_LIBSECRET
namespace {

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

// Runs `work` on a thread of its own and waits at most `timeout`; a call that hangs (a locked
// keyring asking for a password nobody types) is left behind rather than waited for.
template <class T, class F>
std::optional<T> with_timeout(F work, std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<std::optional<T>>>();
  auto future = promise->get_future();
  std::thread([promise, work = std::move(work)]() mutable { promise->set_value(work()); }).detach();
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace
#endif

bool secret_service_possible() {
#ifdef VK_HAVE_LIBSECRET
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && *bus;
#else
  return false;
#endif
}

std::optional<std::string> secret_service_lookup(std::string_view name,
                                                 std::chrono::milliseconds timeout) {
#ifdef VK_HAVE_LIBSECRET
  if (!secret_service_possible()) return std::nullopt;
  auto result = with_timeout<std::optional<std::string>>(
      [key = std::string(name)]() -> std::optional<std::string> {
        GError* error = nullptr;
        gchar* pw =
            secret_password_lookup_sync(schema(), nullptr, &error, "name", key.c_str(), nullptr);
        if (error) {
          g_error_free(error);
          return std::nullopt;
        }
        if (!pw) return std::nullopt;
        std::string out(pw);
        secret_password_free(pw);
        return out;
      },
      timeout);
  if (!result) return std::nullopt;
  return *result;
#else
  (void)name;
  (void)timeout;
  return std::nullopt;
#endif
}

bool secret_service_store(std::string_view name, std::string_view label, std::string_view secret,
                          std::chrono::milliseconds timeout) {
#ifdef VK_HAVE_LIBSECRET
  if (!secret_service_possible()) return false;
  auto result = with_timeout<bool>(
      [key = std::string(name), label = std::string(label), secret = std::string(secret)]() {
        GError* error = nullptr;
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 secret.c_str(), nullptr, &error, "name",
                                                 key.c_str(), nullptr);
        if (error) {
          g_error_free(error);
          return false;
        }
        return ok == TRUE;
      },
      timeout);
  return result.value_or(false);
#else
  (void)name;
  (void)label;
  (void)secret;
  (void)timeout;
  return false;
#endif
}

}  // namespace vk::platform
