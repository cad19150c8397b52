// Protection of the API key at rest in settings.ini: AES-256-GCM under a random
// 256-bit key kept in the desktop's Secret Service when a session offers one,
// else in a 0600 file in a 0700 folder of its own. The protected value is the
// text "vkp1:" followed by Base64 of nonce, cipher text and tag.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "i18n/error.h"

namespace vk {

struct KeyProtection {
  // Folder of the key file ($XDG_DATA_HOME/velmora-korrivane-key by default); never the
  // folder that holds settings.ini.
  std::filesystem::path key_folder;
  // Ask the Secret Service first (only when a D-Bus session is there).
  bool use_secret_service = true;
};

KeyProtection default_key_protection();

// Whether a settings value has the protected form (else it is a key in the clear).
bool is_protected_value(std::string_view value);

// The protected text of a key; the empty key gives the empty text. Fails when no key can be
// found or created (the key is then not written at all).
Result<std::string> protect_secret(const KeyProtection& keys, std::string_view plain);

// The key of a protected text; a text in the clear is given back as it is. Fails when the
// value cannot be unprotected (another user's key, damaged text); the error never holds the
// value.
Result<std::string> unprotect_secret(const KeyProtection& keys, std::string_view stored);

}  // namespace vk
