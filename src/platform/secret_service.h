// The desktop's Secret Service (through libsecret), for the key that protects
// the API key. Asked only when a D-Bus session bus is announced in the
// environment, and never waited on for long: a call runs on the calling
// thread, is cancelled when its time runs out or its caller asks it to stop,
// and leaves nothing running behind it.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

namespace vk::platform {

// Whether this build has libsecret and the environment names a session bus.
bool secret_service_possible();

// What the service said about one secret.
struct SecretAnswer {
  enum class Kind {
    Found,     // the secret is in `secret`
    Absent,    // the service answered: there is no such secret
    NoAnswer,  // no service, an error, the time ran out or the caller stopped it
  };
  Kind kind = Kind::NoAnswer;
  std::string secret;
};

// The secret stored under `name`. Waits at most `timeout`, less when `stop` is requested.
SecretAnswer secret_service_lookup(std::string_view name, std::chrono::milliseconds timeout,
                                   std::stop_token stop = {});

// Stores `secret` under `name` (a short label and the secret, text only); false when no
// service takes it in time (or `stop` is requested first).
bool secret_service_store(std::string_view name, std::string_view label, std::string_view secret,
                          std::chrono::milliseconds timeout, std::stop_token stop = {});

}  // namespace vk::platform
