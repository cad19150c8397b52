/*
 * Seals the API key into text for settings.ini and opens it again, under a 32-byte key that comes
 * from the Secret Service or from a private file. KeyringKey asks the service on its own thread
 * and keeps the answer under mu_; protect_secret and unprotect_secret read that answer and fall
 * back on the key file. Protecting takes the first key at hand, so a stored text may be under
 * either one, and unprotecting tries both. The stored text does not say which key made it: the GCM
 * tag decides whether a key fits.
 */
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

constexpr std::string_view kPrefix = "vkp1:";
// Authenticated with the cipher text but not stored: seal and open_sealed must feed the same
// bytes, so a change here makes values saved earlier fail to open.
constexpr std::string_view kAad = "velmora-korrivane api-key";
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr const char* kSecretName = "settings-key";
constexpr const char* kKeyFile = "settings.key";

// Frees the OpenSSL context on each early return of seal and open_sealed; both check ctx for null
// before they use it.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Joins nonce, cipher text and tag as raw bytes, the layout that open_sealed cuts apart. GCM keeps
// the length, so a 20-byte text gives 12 + 20 + 16 = 48 bytes. OpenSSL reads 32 bytes from `key`
// without being told its length, so the caller must pass exactly kKeyBytes.
std::optional<std::string> seal(const std::string& key, std::string_view plain) {
  unsigned char nonce[kNonceBytes];
  // GCM must not meet the same nonce twice under one key, so each call draws a new one and gives
  // up without randomness.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return std::nullopt;
  CipherCtx c;
  if (!c.ctx) return std::nullopt;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  int len = 0;
  std::string out(reinterpret_cast<const char*>(nonce), kNonceBytes);
  std::string body(plain.size() + 16, '\0');
  // The order matters: choose the cipher, set the nonce length, then hand over key and nonce. The
  // first update has no output buffer, which tells OpenSSL that its input is additional data; the
  // second one encrypts.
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
  // A sealed text has at least 28 bytes; the check also keeps the subtraction for the body length
  // from wrapping round.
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
  // The tag must be set before the final call, which compares it; until that call succeeds, `out`
  // holds unverified bytes and must not be returned.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1) return {};
  if (EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &len) != 1)
    return std::nullopt;  // wrong key or damaged text
  total += len;
  out.resize(static_cast<size_t>(total));
  return out;
}

// A secret that is not Base64 or does not give 32 bytes counts as no key, which keeps the length
// that the cipher calls rely on.
std::optional<std::string> decode_key(const std::string& text) {
  auto key = base64_decode(text);
  if (!key || key->size() != kKeyBytes) return std::nullopt;
  return key;
}

// Tells a missing key (an empty optional) from one of the wrong size (an error): protect_secret
// makes a new key only for the first and stops at the second.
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
  // When the file is already there, its key wins and the fresh bytes are dropped, so that two
  // processes do not seal under different keys.
  if (created) return key;
  auto existing = VK_TRY(file_key(keys));  // another writer was first
  if (!existing) return AppError::io("the key file vanished while it was created");
  return *existing;
}

// The Secret Service's key holder of `keys`, when the service is to be asked at all.
KeyringKey* keyring_of(const KeyProtection& keys) {
  if (!keys.use_secret_service || !platform::secret_service_possible()) return nullptr;
  if (keys.keyring) return keys.keyring.get();
  // Built on first use and shared by each KeyProtection without a holder of its own, so one lookup
  // serves them all.
  static KeyringKey process_keyring;
  return &process_keyring;
}

}  // namespace

KeyringKey::KeyringKey(std::chrono::milliseconds wait) : wait_(wait) {}

KeyringKey::~KeyringKey() {
  // Without the stop request, the join could last as long as the service calls are allowed to
  // wait.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void KeyringKey::start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  // Set under the lock, so that two callers at once start one lookup. It is never reset: a lookup
  // that ended without a key is not repeated.
  started_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { look_up(stop); });
}

bool KeyringKey::answered() const {
  std::lock_guard lock(mu_);
  return answered_;
}

std::optional<std::string> KeyringKey::key() const {
  std::lock_guard lock(mu_);
  return answered_ ? key_ : std::nullopt;
}

std::optional<std::string> KeyringKey::wait_for_answer() {
  start();
  std::unique_lock lock(mu_);
  // Has no time limit of its own: it relies on look_up setting answered_ at its end, with or
  // without a key. The predicate also covers an answer that came before the wait began.
  cv_.wait(lock, [&] { return answered_; });
  return key_;
}

// Keeps mu_ free during the service calls, so that answered() and key() do not block behind them.
// It makes up to three calls (lookup, store, lookup), so with a wait of 3 seconds each the answer
// may take about 9 seconds.
void KeyringKey::look_up(std::stop_token stop) {
  using Kind = platform::SecretAnswer::Kind;
  std::optional<std::string> key;
  auto answer = platform::secret_service_lookup(kSecretName, wait_, stop);
  if (answer.kind == Kind::Found) {
    // A secret that does not decode gives no key and is left alone in the service; a new one is
    // made only for Absent.
    key = decode_key(answer.secret);
  } else if (answer.kind == Kind::Absent) {
    // The service answers but holds no key yet: make one. Read it back, so that a second
    // process storing at the same time agrees on one key.
    unsigned char raw[kKeyBytes];
    if (RAND_bytes(raw, sizeof raw) == 1 &&
        platform::secret_service_store(
            kSecretName, "Velmora Korrivane settings key",
            base64_encode(std::string_view(reinterpret_cast<const char*>(raw), kKeyBytes)), wait_,
            stop)) {
      answer = platform::secret_service_lookup(kSecretName, wait_, stop);
      if (answer.kind == Kind::Found) key = decode_key(answer.secret);
    }
  }
  // Key and flag change under one lock, so a reader that sees answered_ also sees the final key.
  std::lock_guard lock(mu_);
  key_ = std::move(key);
  answered_ = true;
  cv_.notify_all();
}

void start_keyring_lookup(const KeyProtection& keys) {
  if (KeyringKey* keyring = keyring_of(keys)) keyring->start();
}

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
  if (KeyringKey* keyring = keyring_of(keys)) {
    keyring->start();
    key = keyring->key();  // only an answer already there: a save never waits for the service
  }
  // The file serves also when the service answered without a key. What is sealed here under the
  // file's key still opens after the service brings its own, because unprotect_secret tries both.
  if (!key) key = VK_TRY(file_key(keys));
  if (!key) key = VK_TRY(create_file_key(keys));
  auto sealed = seal(*key, plain);
  if (!sealed) return AppError::io("could not encrypt the API key");
  // The 48 sealed bytes of a 20-byte key become 64 Base64 characters, 69 with the prefix.
  return std::string(kPrefix) + base64_encode(*sealed);
}

Result<std::string> unprotect_secret(const KeyProtection& keys, std::string_view stored,
                                     KeyringWait wait) {
  if (!is_protected_value(stored)) return std::string(stored);  // written by hand in the clear
  auto sealed = base64_decode(stored.substr(kPrefix.size()));
  if (!sealed) return AppError::io("the protected API key is damaged");
  KeyringKey* keyring = keyring_of(keys);
  std::vector<std::string> candidates;
  if (keyring) {
    keyring->start();
    if (auto k = keyring->key()) candidates.push_back(*k);
  }
  // An error here is held back, since the service's key may open the value alone; it is reported
  // only if no other key turns up.
  auto from_file = file_key(keys);
  if (from_file && *from_file) candidates.push_back(**from_file);
  for (const auto& key : candidates) {
    if (auto plain = open_sealed(key, *sealed)) return *plain;
  }
  // At start-up, and only then, the service's first answer is worth waiting for.
  if (keyring && !keyring->answered() && wait == KeyringWait::AtStart) {
    if (auto k = keyring->wait_for_answer()) {
      if (auto plain = open_sealed(*k, *sealed)) return *plain;
      // Added only for the message below, which then speaks of another key instead of no key.
      candidates.push_back(*k);
    }
  }
  // The order picks the most telling cause: an unreadable key file when there is no key at all,
  // then a service that may still bring the right key, then a missing or wrong key.
  if (candidates.empty() && !from_file) return std::move(from_file).error();
  if (keyring && !keyring->answered())
    return AppError::io("the desktop's keyring has not answered yet");
  return AppError::io(
      candidates.empty()
          ? "no key to unprotect the API key was found (was the settings file copied from "
            "another account?)"
          : "the API key was protected with another key (was the settings file copied from "
            "another account?)");
}

}  // namespace vk
