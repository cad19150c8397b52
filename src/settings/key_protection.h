// Protection of the API key at rest in settings.ini: AES-256-GCM under a random
// 256-bit key kept in the desktop's Secret Service when a session offers one,
// else in a 0600 file in a 0700 folder of its own. The protected value is the
// text "vkp1:" followed by Base64 of nonce, cipher text and tag.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "i18n/error.h"

namespace vk {

// The key kept in the desktop's Secret Service: looked up once, on a thread of its own, and
// then kept in memory for the life of the process (created there first when the service has
// none). Nobody on the window's thread waits for it: until it has answered, and when it never
// does, the key file serves alone.
class KeyringKey {
 public:
  // `wait` bounds each call to the service.
  explicit KeyringKey(std::chrono::milliseconds wait = std::chrono::seconds(3));
  // Stops a lookup under way and joins its thread.
  ~KeyringKey();
  KeyringKey(const KeyringKey&) = delete;
  KeyringKey& operator=(const KeyringKey&) = delete;

  // Begins the lookup; later calls do nothing. Never waits.
  void start();
  // Whether the lookup has ended (with a key or without one).
  bool answered() const;
  // The key once the lookup found or made one; none before that and when there is none.
  std::optional<std::string> key() const;
  // Starts the lookup if needed and waits for its end (start-up only).
  std::optional<std::string> wait_for_answer();

 private:
  void look_up(std::stop_token stop);

  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool answered_ = false;
  std::optional<std::string> key_;
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

struct KeyProtection {
  // Folder of the key file ($XDG_DATA_HOME/velmora-korrivane-key by default); never the
  // folder that holds settings.ini.
  std::filesystem::path key_folder;
  // Ask the Secret Service first (only when a D-Bus session is there).
  bool use_secret_service = true;
  // Where its answer is kept; none: the one of the process.
  std::shared_ptr<KeyringKey> keyring;
};

KeyProtection default_key_protection();

// Begins the Secret Service lookup of `keys` off the calling thread (at start-up), so its
// answer is there before anything needs it.
void start_keyring_lookup(const KeyProtection& keys);

// Whether an unprotect may wait for the Secret Service's first answer: only at start-up,
// before the window runs, when no other key opens the value.
enum class KeyringWait { No, AtStart };

// Whether a settings value has the protected form (else it is a key in the clear).
bool is_protected_value(std::string_view value);

// The protected text of a key; the empty key gives the empty text. Uses the Secret Service's
// key when it has answered with one, else the key file (created when missing); never waits.
// Fails when no key can be found or created (the key is then not written at all).
Result<std::string> protect_secret(const KeyProtection& keys, std::string_view plain);

// The key of a protected text; a text in the clear is given back as it is. Fails when the
// value cannot be unprotected (another user's key, damaged text); the error never holds the
// value.
Result<std::string> unprotect_secret(const KeyProtection& keys, std::string_view stored,
                                     KeyringWait wait = KeyringWait::No);

}  // namespace vk
