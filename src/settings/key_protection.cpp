#include "settings/key_protection.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/text.h"
#include "platform/dirs.h"
#include "platform/private_file.h"
#include "platform/secret_service.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kPrefix = "vkp1:";
constexpr std::string_view kAad = "velmora-korrivane api-key";
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr const char* kSecretName = "settings-key";
constexpr const char* kKeyFile = "settings.key";
constexpr auto kSecretServiceWait = 3000ms;

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::optional<std::string> seal(const std::string& key, std::string_view plain) {
  unsigned char nonce[kNonceBytes];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return std::nullopt;
  CipherCtx c;
  if (!c.ctx) return std::nullopt;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  int len = 0;
  std::string out(reinterpret_cast<const char*>(nonce), kNonceBytes);
  std::string body(plain.size() + 16, '\0');
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, k, nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(body.data()), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return std::nullopt;
  int total = len;
  if (EVP_EncryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(body.data()) + total, &len) != 1)
    return std::nullopt;
  total += len;
  body.resize(static_cast<size_t>(total));
  unsigned char tag[kTagBytes];
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) != 1) return std::nullopt;
  out += body;
  out.append(reinterpret_cast<const char*>(tag), kTagBytes);
  return out;
}

std::optional<std::string> open_sealed(const std::string& key, std::string_view sealed) {
  if (sealed.size() < kNonceBytes + kTagBytes) return std::nullopt;
  std::string_view nonce = sealed.substr(0, kNonceBytes);
  std::string_view body = sealed.substr(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
  std::string tag(sealed.substr(sealed.size() - kTagBytes));
  CipherCtx c;
  if (!c.ctx) return std::nullopt;
  int len = 0;
  std::string out(body.size() + 16, '\0');
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(body.data()),
                        static_cast<int>(body.size())) != 1)
    return std::nullopt;
  int total = len;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1) return {};
  if (EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &len) != 1)
    return std::nullopt;  // wrong key or damaged text
  total += len;
  out.resize(static_cast<size_t>(total));
  return out;
}

// The Secret Service's key, asked once per process (a D-Bus round trip each time would slow
// every settings read); a missing answer is asked again next time.
std::optional<std::string> secret_service_key() {
  static std::mutex mu;
  static std::optional<std::string> cached;
  std::lock_guard lock(mu);
  if (cached) return cached;
  auto text = platform::secret_service_lookup(kSecretName, kSecretServiceWait);
  if (!text) return std::nullopt;
  auto key = base64_decode(*text);
  if (!key || key->size() != kKeyBytes) return std::nullopt;
  cached = *key;
  return cached;
}

std::optional<std::string> create_secret_service_key() {
  unsigned char raw[kKeyBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) return std::nullopt;
  std::string key(reinterpret_cast<const char*>(raw), kKeyBytes);
  if (!platform::secret_service_store(kSecretName, "Velmora Korrivane settings key",
                                      base64_encode(key), kSecretServiceWait))
    return std::nullopt;
  // Read it back, so that a second process storing at the same time agrees on one key.
  return secret_service_key();
}

Result<std::optional<std::string>> file_key(const KeyProtection& keys) {
  auto bytes = VK_TRY(platform::read_private_file(keys.key_folder / kKeyFile));
  if (!bytes) return std::optional<std::string>();
  if (bytes->size() != kKeyBytes)
    return AppError::io("the key file " + path_text(keys.key_folder / kKeyFile) + " is damaged");
  return bytes;
}

Result<std::string> create_file_key(const KeyProtection& keys) {
  unsigned char raw[kKeyBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) return AppError::io("no random bytes for a new key");
  std::string key(reinterpret_cast<const char*>(raw), kKeyBytes);
  bool created = VK_TRY(platform::create_private_file(keys.key_folder / kKeyFile, key));
  if (created) return key;
  auto existing = VK_TRY(file_key(keys));  // another writer was first
  if (!existing) return AppError::io("the key file vanished while it was created");
  return *existing;
}

bool secret_service_wanted(const KeyProtection& keys) {
  return keys.use_secret_service && platform::secret_service_possible();
}

}  // namespace

KeyProtection default_key_protection() {
  KeyProtection keys;
  keys.key_folder = platform::data_home().value_or(fs::path(".")) / "velmora-korrivane-key";
  keys.use_secret_service = true;
  return keys;
}

bool is_protected_value(std::string_view value) {
  return value.substr(0, kPrefix.size()) == kPrefix;
}

Result<std::string> protect_secret(const KeyProtection& keys, std::string_view plain) {
  if (plain.empty()) return std::string();
  std::optional<std::string> key;
  if (secret_service_wanted(keys)) key = secret_service_key();
  if (!key) key = VK_TRY(file_key(keys));
  if (!key && secret_service_wanted(keys)) key = create_secret_service_key();
  if (!key) key = VK_TRY(create_file_key(keys));
  auto sealed = seal(*key, plain);
  if (!sealed) return AppError::io("could not encrypt the API key");
  return std::string(kPrefix) + base64_encode(*sealed);
}

Result<std::string> unprotect_secret(const KeyProtection& keys, std::string_view stored) {
  if (!is_protected_value(stored)) return std::string(stored);  // written by hand in the clear
  auto sealed = base64_decode(stored.substr(kPrefix.size()));
  if (!sealed) return AppError::io("the protected API key is damaged");
  std::vector<std::string> candidates;
  if (secret_service_wanted(keys)) {
    if (auto k = secret_service_key()) candidates.push_back(*k);
  }
  auto from_file = file_key(keys);
  if (from_file && *from_file) candidates.push_back(**from_file);
  for (const auto& key : candidates) {
    if (auto plain = open_sealed(key, *sealed)) return *plain;
  }
  if (candidates.empty() && !from_file) return std::move(from_file).error();
  return AppError::io(
      candidates.empty()
          ? "no key to unprotect the API key was found (was the settings file copied from "
            "another account?)"
          : "the API key was protected with another key (was the settings file copied from "
            "another account?)");
}

}  // namespace vk
