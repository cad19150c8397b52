// The desktop's Secret Service (through libsecret), for the key that protects
// the API key. Asked only when a D-Bus session bus is announced in the
// environment, and never waited on for long: without an answer in time the
// caller goes on as if there were none.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vk::platform {

// Whether this build has libsecret and the environment names a session bus.
bool secret_service_possible();

// The secret stored under `name`; none when there is none, no service answers or the time
// runs out.
std::optional<std::string> secret_service_lookup(std::string_view name,
                                                 std::chrono::milliseconds timeout);

// Stores `secret` under `name` (a short label and the secret, text only); false when no
// service takes it in time.
bool secret_service_store(std::string_view name, std::string_view label, std::string_view secret,
                          std::chrono::milliseconds timeout);

}  // namespace vk::platform
