// The in-place update and the installer on a program folder in a temporary directory, against
// a fake update host with TLS on loopback. The program's executable here is a small file with
// the running test's own ELF header, so it counts as an executable of this machine.
#include "update/self_update.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "fake_service.h"
#include "http/client.h"
#include "support/nothing_lost.h"
#include "support/temp_dir.h"

namespace vk::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeService;
using test::FakeServiceOptions;
using test::TempDir;

// Stands for the version that is running. It also names the folder below old_versions that
// receives the replaced files.
const std::string kVersion = "1.1.0-pre4";

// An executable of this machine: the running program's ELF header and a tag.
std::string elf_bytes(const std::string& tag) {
  // A 64-bit ELF header is 64 bytes long. The tag after it makes each build's content distinct,
  // while the header fields match this machine. The result is meant to pass the executable check,
  // not to be run.
  std::ifstream self("/proc/self/exe", std::ios::binary);
  std::string head(64, '\0');
  self.read(head.data(), 64);
  return head + tag;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    static const char* d = "0123456789abcdef";
    // Writes the high half of the byte first, then the low half, in lower-case digits: 0xAF
    // becomes "af".
    hex += d[out[i] >> 4];
    hex += d[out[i] & 15];
  }
  return hex;
}

// Every entry under a folder: files by MD5, folders as "dir", with the permission bits.
std::map<std::string, std::string> tree(const fs::path& root) {
  // Keyed by the path relative to the root, so two snapshots can be compared with ==. An added,
  // removed, changed or re-permissioned entry makes them differ.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string what = e.is_directory() ? "dir" : test::file_md5(e.path());
    out[fs::relative(e.path(), root).string()] = what + " " + std::to_string(st.st_mode & 07777);
  }
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
  return st.st_mode & 07777;
}

// A program folder with one executable in its own temporary directory. The members are initialised
// in the order written, so folder needs dir before it and exe needs folder. Files that must lie
// outside the program can go next to the folder, directly in dir.
struct Program {
  TempDir dir;
  fs::path folder = dir / "program";
  fs::path exe = folder / "velmora-korrivane";
  std::string old_bytes = elf_bytes("the running build");

  Program() {
    test::write_file(exe, old_bytes);
    // An unusual mode, so that a test can tell whether the new executable took over the old one's
    // permissions.
    fs::permissions(exe, fs::perms(0751));
  }
};

// Gives each test its own update host and program folder. A test registers a manifest, usually
// through serve_release, then passes env() to the function under test and looks at the folder, the
// log or the host's request list.
class SelfUpdate : public ::testing::Test {
 protected:
  FakeService svc{FakeServiceOptions{.tls = true}};
  Program program;

  // Describes a running program whose executable is the file on disk at this moment. The identity
  // is read at the time of the call, so calling this again after an update would take the new file
  // for the running one. A test about two updates in one run must keep a single value.
  UpdateEnv env() {
    HttpOptions options;
    options.ca_file = svc.ca_file().string();
    options.proxy = ProxyEnv{};
    auto http = HttpClient::create(std::move(options));
    EXPECT_TRUE(http.ok());
    UpdateEnv e;
    e.client = ApiClient{*http, std::make_shared<ApiConfigStore>()};
    e.manifest_root = svc.base_url();
    e.running_version = kVersion;
    e.running_commit = "50f5e1cc";
    e.executable = program.exe;
    e.running_image = *platform::file_identity(program.exe);
    return e;
  }

  std::string url(const std::string& path) { return svc.base_url() + path; }

  // Serves a manifest whose executable entry serves `bytes`.
  void serve_release(const std::string& bytes, json extra_files = json::array(),
                     json binary_extra = json::object()) {
    // The manifest is rebuilt on each call, so calling this again replaces the release offered
    // before.
    svc.set_raw("/files/velmora-korrivane", bytes, "application/octet-stream");
    json binary = {{"name", "velmora-korrivane"}, {"path", url("/files/velmora-korrivane")}};
    // Merges the extra members over the entry. A test can thereby add a digest or replace the path
    // with another address.
    binary.update(binary_extra);
    json files = json::array({binary});
    // Extra entries follow the executable's own and keep their order, which decides the outcome
    // when a name is listed twice.
    for (auto& f : extra_files) files.push_back(f);
    svc.set_raw("/current.json", json({{"version", "2.0.0"}, {"files", files}}).dump());
  }
};

TEST_F(SelfUpdate, ReplacesTheExecutableKeepsTheOldOneAndUpdatesCompanions) {
  const fs::path& dir = program.folder;
  test::write_file(dir / "_x.dll", "old x");
  test::write_file(dir / "config", "old config");
  test::write_file(dir / "checked.so", "old checked");
  for (auto [path, body] : {std::pair{"/f/x", "new x"},
                            {"/f/y", "new y"},
                            {"/f/c", "new config"},
                            {"/f/ctl", "control"},
                            {"/f/dot", "dots"}})
    svc.set_raw(path, body, "application/octet-stream");
  const std::string new_bytes = elf_bytes("the served build");
  // The first three names turn into _x.dll, sub_y.dll and config. The next two fail on their
  // download and on their digest. Then come a name with nothing left after cleaning, one with a
  // control character, one that turns into the executable's own name, and a second entry for the
  // executable itself.
  serve_release(
      new_bytes,
      json::array({
          {{"name", "..\\x.dll"}, {"path", url("/f/x")}},
          {{"name", "sub/y.dll"}, {"path", url("/f/y")}},
          {{"name", ".config"}, {"path", url("/f/c")}},
          {{"name", "missing.so"}, {"path", url("/f/missing")}},
          {{"name", "checked.so"}, {"path", url("/f/x")}, {"sha256", std::string(64, '0')}},
          {{"name", ".."}, {"path", url("/f/dot")}},
          {{"name", "a\x01.so"}, {"path", url("/f/ctl")}},
          {{"name", ".velmora-korrivane"}, {"path", url("/f/dot")}},
          {{"name", "velmora-korrivane"}, {"path", url("/f/dot")}},
      }),
      {{"sha256", sha256_hex(new_bytes)}});
  test::LogCapture logs;

  // The update as a whole succeeds even though several companion files fail. Those failures go to
  // the log.
  auto done = update_app(env());
  ASSERT_TRUE(done.ok()) << error_text(done.error());
  EXPECT_EQ(*done, "2.0.0");

  EXPECT_EQ(test::read_file(program.exe), new_bytes);
  // The mode carries over from the old file, since the download has no permissions of its own to
  // give.
  EXPECT_EQ(mode_of(program.exe), 0751u);
  const fs::path kept = dir / "old_versions" / kVersion;
  EXPECT_EQ(test::read_file(kept / "velmora-korrivane"), program.old_bytes);
  EXPECT_EQ(test::read_file(dir / "_x.dll"), "new x");
  EXPECT_EQ(test::read_file(dir / "sub_y.dll"), "new y");
  EXPECT_EQ(test::read_file(dir / "config"), "new config");
  EXPECT_EQ(test::read_file(kept / "_x.dll"), "old x");
  EXPECT_EQ(test::read_file(kept / "config"), "old config");
  // No sub_y.dll existed before the update, so there is no previous file to keep.
  EXPECT_FALSE(fs::exists(kept / "sub_y.dll"));
  // No temporary file may remain, neither from finished downloads nor from the refused ones.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    auto name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with(".update") || name.ends_with(".part") ||
                 name.find(".part-") != std::string::npos)
        << e.path();
  }
  EXPECT_EQ(svc.request_count("/f/dot"), 0u) << "refused names are not downloaded";
  EXPECT_EQ(svc.request_count("/f/ctl"), 0u);

  EXPECT_TRUE(logs.contains("Replaced binary with version 2.0.0"));
  EXPECT_TRUE(logs.contains("Could not process missing.so: Invalid status code 404 for " +
                            url("/f/missing")));
  EXPECT_TRUE(logs.contains("Could not process ..: The file name .. cannot be used"));
  EXPECT_TRUE(logs.contains("Could not process checked.so: checksum mismatch"));
  EXPECT_EQ(test::read_file(dir / "checked.so"), "old checked") << "a mismatch replaces nothing";
  EXPECT_TRUE(logs.contains("Could not process a\x01.so: "));
  EXPECT_TRUE(logs.contains("Could not process .velmora-korrivane: "));
  // Five entries are reported: missing.so, checked.so, "..", the one with the control character
  // and .velmora-korrivane. The second plain velmora-korrivane entry is passed over without an
  // error and without a download.
  EXPECT_EQ(logs.count(log::Level::Error), 5u);
}

TEST_F(SelfUpdate, KeptCopiesNeverFollowALinkNorOverwriteWhatThisUpdateKept) {
  const fs::path& dir = program.folder;
  const fs::path kept = dir / "old_versions" / kVersion;
  // Links planted at the kept names lead to files outside the program folder.
  const fs::path outside_exe = program.dir / "outside-exe";
  const fs::path outside_lib = program.dir / "outside-lib";
  test::write_file(outside_exe, "not to be overwritten");
  test::write_file(outside_lib, "not to be overwritten either");
  fs::create_directories(kept);
  // Writing the kept copy through this link would overwrite the outside file, so the link has to
  // be replaced by a real file.
  fs::create_symlink(outside_exe, kept / "velmora-korrivane");
  fs::create_symlink(outside_lib, kept / "lib.so");
  test::write_file(dir / "lib.so", "the user's previous lib");
  test::write_file(dir / "x_y.so", "the user's previous x_y");
  svc.set_raw("/f/lib1", "lib from the first entry", "application/octet-stream");
  svc.set_raw("/f/lib2", "lib from the second entry", "application/octet-stream");
  svc.set_raw("/f/xy", "x_y from the release", "application/octet-stream");
  const std::string new_bytes = elf_bytes("the served build");
  // A name listed twice, and two names that sanitise alike.
  serve_release(new_bytes, json::array({
                               {{"name", "lib.so"}, {"path", url("/f/lib1")}},
                               {{"name", "lib.so"}, {"path", url("/f/lib2")}},
                               {{"name", "x/y.so"}, {"path", url("/f/xy")}},
                               {{"name", "x:y.so"}, {"path", url("/f/xy")}},
                           }));
  auto done = update_app(env());
  ASSERT_TRUE(done.ok()) << error_text(done.error());
  EXPECT_EQ(test::read_file(outside_exe), "not to be overwritten");
  EXPECT_EQ(test::read_file(outside_lib), "not to be overwritten either");
  EXPECT_FALSE(fs::is_symlink(kept / "velmora-korrivane"));
  EXPECT_EQ(test::read_file(kept / "velmora-korrivane"), program.old_bytes);
  // The second lib.so entry finds the first entry's file in place. Keeping that one too would
  // destroy the user's previous file, so the copy made first in this update must stay.
  EXPECT_EQ(test::read_file(kept / "lib.so"), "the user's previous lib");
  EXPECT_EQ(test::read_file(kept / "x_y.so"), "the user's previous x_y");
  // The later entry for the same name wins in the program folder.
  EXPECT_EQ(test::read_file(dir / "lib.so"), "lib from the second entry");
  // Both "x/y.so" and "x:y.so" turn into x_y.so, so they meet in one target like a name listed
  // twice.
  EXPECT_EQ(test::read_file(dir / "x_y.so"), "x_y from the release");
  EXPECT_EQ(test::read_file(program.exe), new_bytes);
}

TEST_F(SelfUpdate, ALinkInPlaceOfTheVersionFolderIsSetAsideNotFollowed) {
  const fs::path outside = program.dir / "outside";
  fs::create_directories(outside);
  fs::create_directories(program.folder / "old_versions");
  // Here the whole version folder is a link, not a single kept file. Copies written through it
  // would land outside the program folder.
  fs::create_directory_symlink(outside, program.folder / "old_versions" / kVersion);
  serve_release(elf_bytes("the served build"));
  auto done = update_app(env());
  ASSERT_TRUE(done.ok()) << error_text(done.error());
  EXPECT_TRUE(fs::is_empty(outside));
  const fs::path kept = program.folder / "old_versions" / kVersion;
  EXPECT_FALSE(fs::is_symlink(kept));
  EXPECT_EQ(test::read_file(kept / "velmora-korrivane"), program.old_bytes);
}

TEST_F(SelfUpdate, AnExecutableEntryInOtherLetterCaseIsNoBinary) {
  // Written by hand because serve_release adds an entry with the exact name, which would give the
  // update an executable to install.
  svc.set_raw("/current.json",
              json({{"version", "2.0.0"},
                    {"files", {{{"name", "Velmora-Korrivane"}, {"path", url("/x")}}}}})
                  .dump());
  const auto before = tree(program.folder);
  auto done = update_app(env());
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(message_to_json(to_message(done.error())).dump(),
            R"({"key":"backend.error.noBinary","params":{"name":"velmora-korrivane"}})");
  EXPECT_EQ(tree(program.folder), before);
  // The refusal comes before the folder for old versions is created.
  EXPECT_FALSE(fs::exists(program.folder / "old_versions"));
}

TEST_F(SelfUpdate, ProgramFilesTest) {
  EXPECT_TRUE(is_in_program_files("/usr/bin/velmora-korrivane"));
  EXPECT_TRUE(is_in_program_files("/opt/velmora-korrivane/velmora-korrivane"));
  // A folder that does not exist counts as inside as well.
  EXPECT_TRUE(is_in_program_files(program.dir / "no-such-folder" / "velmora-korrivane"));
  EXPECT_FALSE(is_in_program_files(program.exe));

  // A folder the user cannot write to, seen by a user who is not root.
  const fs::path locked = program.dir / "locked";
  fs::create_directories(locked);
  test::write_file(locked / "velmora-korrivane", "x");
  // The child may run as another user, who must be able to pass through the temporary directory to
  // reach the locked folder.
  fs::permissions(program.dir.path(), fs::perms(0755));
  fs::permissions(locked, fs::perms(0555));
  // The check runs in a child process because giving up root cannot be undone in the test's own
  // process.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root is not held back by permission bits, so the child switches to an unprivileged id first.
    // The group has to change before the user, because the right to change it is lost with the
    // user id. Exit status 3 means the switch failed.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    // _exit skips the destructors and exit handlers, which in the child would otherwise act on the
    // parent's temporary directory. Status 0 means the folder counted as inside.
    _exit(is_in_program_files(locked / "velmora-korrivane") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a read-only folder counts as inside";
  // Makes the folder writable again, so that its content can be removed during cleanup.
  fs::permissions(locked, fs::perms(0755));

  UpdateEnv e = env();
  e.executable = "/usr/bin/velmora-korrivane";
  auto refused = update_app(e);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_key("backend.error.updateProgramFiles"));
  EXPECT_TRUE(svc.requests().empty()) << "nothing is fetched";
}

// Every refusal of an unsafe release leaves the program folder exactly as it was.
TEST_F(SelfUpdate, RefusalsLeaveTheProgramFolderAsItWas) {
  std::string other_machine = elf_bytes("another machine");
  // Byte 18 belongs to the ELF machine field. Flipping one bit names a different machine and
  // leaves the rest of the header valid.
  other_machine[18] = static_cast<char>(other_machine[18] ^ 0x40);
  std::string not_executable = elf_bytes("relocatable");
  // Byte 16 belongs to the ELF file type, so the machine still matches and just the type is wrong.
  not_executable[16] = 1;  // ET_REL
  struct Case {
    const char* what;
    std::string bytes;
    json binary_extra;
    const char* key;
  };
  const Case cases[] = {
      {"plain http",
       elf_bytes("x"),
       {{"path", "http://127.0.0.1:1/velmora-korrivane"}},
       "backend.error.httpsOnly"},
      {"wrong sha256",
       elf_bytes("x"),
       {{"sha256", std::string(64, '0')}},
       "backend.error.checksum"},
      {"a text file", "#!/bin/sh\necho hi\n", json::object(), "backend.error.notExecutable"},
      {"an empty file", "", json::object(), "backend.error.notExecutable"},
      {"another machine", other_machine, json::object(), "backend.error.notExecutable"},
      {"not an executable", not_executable, json::object(), "backend.error.notExecutable"},
  };
  for (const auto& c : cases) {
    serve_release(c.bytes, json::array(), c.binary_extra);
    // Taken after the release is served and before the update, separately for each case. The
    // equality below also rules out leftover downloads and a new old_versions folder.
    const auto before = tree(program.folder);
    auto done = update_app(env());
    ASSERT_FALSE(done.ok()) << c.what;
    EXPECT_TRUE(done.error().is_key(c.key)) << c.what << ": " << error_text(done.error());
    EXPECT_EQ(tree(program.folder), before) << c.what;
  }
}

TEST_F(SelfUpdate, ASecondUpdateBeforeARestartKeepsTheCopyOfTheRunningVersion) {
  serve_release(elf_bytes("first"));
  const UpdateEnv e = env();  // the identity of the file this "process" runs
  // After this the file on disk is the first new build, while e still holds the identity of the
  // build that runs.
  ASSERT_TRUE(update_app(e).ok());
  serve_release(elf_bytes("second"));
  const auto before = tree(program.folder);
  auto again = update_app(e);
  ASSERT_FALSE(again.ok());
  // The executable no longer matches the running image. Going on would put the first new build
  // into the folder kept for the running version, in place of the real old one.
  EXPECT_TRUE(again.error().is_key("backend.error.restartFirst")) << error_text(again.error());
  EXPECT_EQ(tree(program.folder), before);
  EXPECT_EQ(test::read_file(program.folder / "old_versions" / kVersion / "velmora-korrivane"),
            program.old_bytes);
}

TEST_F(SelfUpdate, OneUpdateAtATime) {
  serve_release(elf_bytes("new"));
  test::Fault hold;
  hold.hold = true;
  // Holding the manifest request stops the first update in the middle, so the other two calls
  // surely overlap with it.
  svc.set_fault("/current.json", hold);
  const UpdateEnv e = env();
  std::thread first([&] { EXPECT_TRUE(update_app(e).ok()); });
  ASSERT_TRUE(svc.wait_in_flight(1, std::chrono::seconds(10)));
  const auto before = tree(program.folder);
  auto second = update_app(e);
  // The installer shares the same lock as the update, so it is refused too.
  auto installer = run_installer(e);
  EXPECT_EQ(tree(program.folder), before);
  // The fault goes first and the held request is let go afterwards, so the first update can
  // finish.
  svc.clear_faults();
  svc.release_holds();
  // Joined before the fatal checks below. If one of them returned while the thread was still
  // joinable, its destructor would end the whole test program.
  first.join();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is_key("backend.error.updateRunning"));
  ASSERT_FALSE(installer.ok());
  EXPECT_TRUE(installer.error().is_key("backend.error.updateRunning"));
  // The single request belongs to the first update: the refused calls did not reach the host.
  EXPECT_EQ(svc.request_count("/current.json"), 1u);
}

// Adds a temporary directory of its own and points TMPDIR at a subfolder of it, so that whatever
// the installer run leaves there can be listed. The previous value is put back afterwards, because
// the environment is shared by the whole test program.
class Installer : public SelfUpdate {
 protected:
  void SetUp() override {
    const char* old = getenv("TMPDIR");
    // Copied into a string, because the pointer from getenv may become invalid once setenv changes
    // the variable.
    saved_tmp_ = old ? std::optional<std::string>(old) : std::nullopt;
    fs::create_directories(tmp_ / "t");
    setenv("TMPDIR", (tmp_ / "t").c_str(), 1);
  }
  void TearDown() override {
    // A variable that was not set before is removed again and not left as an empty text.
    if (saved_tmp_)
      setenv("TMPDIR", saved_tmp_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  std::vector<fs::path> private_folders() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_ / "t")) out.push_back(e.path());
    return out;
  }
  TempDir tmp_;
  std::optional<std::string> saved_tmp_;
};

TEST_F(Installer, NoInstallerIsAnError) {
  for (json installer : {json(), json("")}) {
    svc.set_raw("/dev.json", json({{"version", "2.0.0"}, {"installer", installer}}).dump());
    UpdateEnv e = env();
    // Selects the pre-release channel, which is why the manifest is served at /dev.json.
    e.pre_release = true;
    auto started = run_installer(e);
    ASSERT_FALSE(started.ok());
    EXPECT_TRUE(started.error().is_key("backend.error.noInstaller"));
  }
  EXPECT_TRUE(private_folders().empty());
}

TEST_F(Installer, RunsTheCheckedInstallerFromAPrivateFolder) {
  const fs::path marker = tmp_ / "installer-ran";
  // The script writes its argument count into the marker file. The marker lies beside the TMPDIR
  // folder, not in it, so it does not appear in the list of private folders.
  const std::string script = "#!/bin/sh\necho \"$#\" > '" + marker.string() + "'\n";
  svc.set_raw("/files/installer", script, "application/octet-stream");
  // Starts with a well-formed but wrong digest. The same manifest is corrected below, so the
  // digest is the sole difference between the refused and the accepted run.
  json manifest = {{"version", "2.0.0"},
                   {"installer", url("/files/installer")},
                   {"installer_sha256", std::string(64, 'f')}};
  svc.set_raw("/current.json", manifest.dump());
  auto refused = run_installer(env());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_key("backend.error.checksum"));
  EXPECT_TRUE(private_folders().empty()) << "a refused installer leaves nothing behind";

  manifest["installer_sha256"] = sha256_hex(script);
  svc.set_raw("/current.json", manifest.dump());
  test::LogCapture logs;
  auto started = run_installer(env());
  ASSERT_TRUE(started.ok()) << error_text(started.error());
  EXPECT_EQ(*started, "2.0.0");
  EXPECT_TRUE(logs.contains("Started the installer of version 2.0.0"));
  // The shell creates the marker before it writes to it: wait for the line.
  for (int i = 0; i < 500 && (!fs::exists(marker) || fs::file_size(marker) == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The installer runs on its own after run_installer has returned. The loop above therefore polls
  // for up to 500 * 10 ms = 5 seconds until the file has content.
  EXPECT_EQ(test::read_file(marker), "0\n") << "started without arguments";
  auto folders = private_folders();
  // The folder must outlast the call, since the script in it may still be running. One entry also
  // shows that the refused attempt added none.
  ASSERT_EQ(folders.size(), 1u);
  // Access for the owner alone keeps other users from exchanging the file between the check and
  // the start.
  EXPECT_EQ(mode_of(folders[0]), 0700u);
  EXPECT_EQ(mode_of(folders[0] / "velmora-korrivane-installer"), 0700u);

  // The digest still matches the script, so the refusal rests on the address alone.
  manifest["installer"] = "http://127.0.0.1:1/installer";
  svc.set_raw("/current.json", manifest.dump());
  auto plain = run_installer(env());
  ASSERT_FALSE(plain.ok());
  EXPECT_TRUE(plain.error().is_key("backend.error.httpsOnly"));
}

TEST(FileNames, SanitisedLikeTheRelease) {
  const std::pair<const char*, const char*> cases[] = {
      {"..\\x.dll", "_x.dll"},
      {"sub/y.dll", "sub_y.dll"},
      {"C:z.dll", "C_z.dll"},
      {".config", "config"},
      {"..", ""},
      {"", ""},
      {"a.b", "a.b"},
  };
  // Leading dots are dropped, and backslash, slash and colon each become an underscore: "..\x.dll"
  // loses its two dots and becomes "_x.dll". A dot inside the name stays, as in "a.b". A name made
  // up of dots ends up empty, which the update refuses.
  for (auto [in, out] : cases) EXPECT_EQ(sanitize_file_name(in), out) << in;
  EXPECT_EQ(update_file_name("velmora-korrivane"), "velmora-korrivane.update");
}

}  // namespace
}  // namespace vk::update
