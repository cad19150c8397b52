/*
 * Exercises protect_secret and unprotect_secret with a KeyProtection whose key folder lies in a
 * temporary directory. The first protect call makes the key file, and later calls on the same
 * folder depend on that key. Most tests pass false and so stay with the file; the session bus test
 * passes true. That test and the default folder test change environment variables of the whole
 * process and put them back at their end.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "settings/key_protection.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(KeyProtectionTest, RoundTripsAndNeverRepeatsTheText) {
  TempDir dir;
  KeyProtection keys{dir / "key", false};
  const std::string values[] = {"a", "0123456789abcdef0123456789abcdef", "ümlaut key", " x "};
  for (const auto& v : values) {
    auto a = protect_secret(keys, v);
    auto b = protect_secret(keys, v);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(is_protected_value(*a));
    EXPECT_NE(*a, *b);  // a fresh nonce every time
    // A short value such as a can turn up in the protected text by chance, so only longer ones are
    // searched for.
    if (v.size() > 8) {
      EXPECT_EQ(a->find(v), std::string::npos);
    }
    EXPECT_EQ(unprotect_secret(keys, *a).value_or("<failed>"), v);
  }
  // Empty text stays empty instead of becoming a protected value, and text without the vkp1:
  // prefix comes back unchanged.
  EXPECT_EQ(protect_secret(keys, "").value_or("<failed>"), "");
  EXPECT_EQ(unprotect_secret(keys, "clear-key").value_or("<failed>"), "clear-key");
}

TEST(KeyProtectionTest, TamperedTextFails) {
  TempDir dir;
  KeyProtection keys{dir / "key", false};
  std::string p = protect_secret(keys, "secret").value();
  std::string flipped = p;
  // Index 10 lies behind the five characters of vkp1:, so the change hits the payload. Choosing B
  // when an A is already there makes sure the text really differs.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {flipped, p.substr(0, 9), std::string("vkp1:"), p + "AAAA"}) {
    auto r = unprotect_secret(keys, bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_EQ(r.error().detail.find("secret"), std::string::npos);
    }
  }
}

TEST(KeyProtectionTest, DamagedKeyFileIsAnErrorNotANewKey) {
  TempDir dir;
  KeyProtection keys{dir / "key", false};
  std::string p = protect_secret(keys, "secret").value();
  for (const auto& e : fs::directory_iterator(dir / "key")) test::write_file(e.path(), "short");
  EXPECT_FALSE(unprotect_secret(keys, p));
  EXPECT_FALSE(protect_secret(keys, "other"));  // never replaces the key others depend on
}

TEST(KeyProtectionTest, ConcurrentFirstUseAgreesOnOneKey) {
  TempDir dir;
  KeyProtection keys{dir / "key", false};
  std::vector<std::string> out(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of out, which has its full size beforehand, so no lock
  // is needed. i is captured by copy because the loop goes on changing it.
  for (size_t i = 0; i < out.size(); ++i)
    threads.emplace_back([&, i] { out[i] = protect_secret(keys, "k").value_or(""); });
  for (auto& t : threads) t.join();
  for (const auto& p : out) EXPECT_EQ(unprotect_secret(keys, p).value_or("<failed>"), "k");
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "key")) ++files;
  EXPECT_EQ(files, 1u);
}

// Without a Secret Service to talk to, the key file serves at once.
TEST(KeyProtectionTest, UnreachableSessionBusFallsBackToTheFile) {
  TempDir dir;
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The value is copied because a later setenv or unsetenv may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  for (const char* bus : {"", "unix:path=/nonexistent/velmora-test-bus"}) {
    if (*bus)
      setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    KeyProtection keys{dir / bus, true};
    auto start = std::chrono::steady_clock::now();
    auto p = protect_secret(keys, "k");
    ASSERT_TRUE(p) << bus;
    EXPECT_EQ(unprotect_secret(keys, *p).value_or(""), "k");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(fs::exists(keys.key_folder));
  }
  if (old)
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(KeyProtectionTest, KeyFolderIsNarrowedToItsOwner) {
  TempDir dir;
  fs::create_directories(dir / "key");
  // Opens the folder to everyone first, so the 0700 below can only come from protect_secret and
  // not from the umask.
  fs::permissions(dir / "key", fs::perms::all);
  ASSERT_TRUE(protect_secret(KeyProtection{dir / "key", false}, "k"));
  struct stat st {};
  ASSERT_EQ(stat((dir / "key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(KeyProtectionTest, DefaultFolderIsOfItsOwn) {
  const char* old = std::getenv("XDG_DATA_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(default_key_protection().key_folder, fs::path("/srv/data/velmora-korrivane-key"));
  if (old)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace vk
