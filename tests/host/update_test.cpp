// The self-update commands through the host: the version check's reply, and the update and
// the installer run by a copy of the test host in a program folder of its own, as the
// program replaces the very file it runs from.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "build_commit.h"
#include "fake_service.h"
#include "host_env.h"
#include "support/nothing_lost.h"

namespace vk::test {
namespace {

namespace fs = std::filesystem;

// Sets a variable for the scope, then puts the previous value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string at once, because the setenv below may invalidate the
    // pointer that getenv returned. A variable that was unset leaves old_ empty, which the
    // destructor tells apart from one set to an empty string.
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Holds the caller's pointer, not a copy, so the name must outlive this object; the tests here
  // pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HostVersionCheck, RepliesTheCheckInOrderAndFollowsTheChannel) {
  FakeService svc(FakeServiceOptions{.tls = true});
  svc.set_raw("/dev.json",
              R"({"version":"99.0.0","files":[{"name":"a","path":"https://h/a"}],"x":1})");
  ScopedEnv root("VK_TEST_UPDATE_ROOT", svc.base_url());
  ScopedEnv ca("VK_TEST_CA_FILE", svc.ca_file().string());
  // pre-release=true is what selects /dev.json below. The key is set so that the last check can
  // show that no request reaching the update host carries it.
  HostEnv env("api-url=http://127.0.0.1:1\napi-key=secret-key\npre-release=true\n");

  json reply = env.invoke("check_version");
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  // The empty version, commit and download_page are placeholders filled in just below. Assigning
  // to a key that ordered_json already has keeps its position, so this text alone fixes the member
  // order that the raw comparison checks.
  nlohmann::ordered_json want = nlohmann::ordered_json::parse(
      R"({"current":{"version":"","commit":""},"remote":{"version":"99.0.0","commit":"",)"
      R"("description":"","archive":null,"installer":null,"files":[{"name":"a","path":"https://h/a"}]},)"
      R"("is_newer":true,"pre_release":true,"update_supported":true,"in_program_files":false,)"
      R"("download_page":"","error":null})");
  want["current"]["version"] = VK_VERSION;
  want["current"]["commit"] = VK_COMMIT;
  want["download_page"] = svc.base_url();
  // The envelope is parsed unordered; compare the members' order on the raw text.
  auto raw =
      env.client()->Post("/invoke/check_version", httplib::Headers{{"X-Token", env.host->token()}},
                         "{}", "application/json");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->body, "{\"ok\":" + want.dump() + "}");
  // One fetch for the invoke above and one for the raw post: each check asks the update host again
  // instead of reusing an earlier answer.
  EXPECT_EQ(svc.request_count("/dev.json"), 2u);
  EXPECT_EQ(svc.request_count("/current.json"), 0u);
  for (const auto& r : svc.requests()) EXPECT_FALSE(r.has_header("Api-Key"));
}

TEST(HostVersionCheck, AFailedFetchTravelsInsideTheReplyWithOneWarning) {
  FakeService svc(FakeServiceOptions{.tls = true});
  ScopedEnv root("VK_TEST_UPDATE_ROOT", svc.base_url());
  ScopedEnv ca("VK_TEST_CA_FILE", svc.ca_file().string());
  HostEnv env;
  LogCapture logs;
  json reply = env.invoke("check_version");
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  const json& check = reply["ok"];
  EXPECT_TRUE(check["remote"].is_null());
  EXPECT_EQ(check["is_newer"], false);
  EXPECT_EQ(check["pre_release"], false);
  // The service was given no /current.json, so the fetch ends in a 404. The command itself still
  // succeeds, and the failure is carried as a translatable key with its parameters, the status as
  // a number.
  EXPECT_EQ(check["error"],
            json({{"key", "backend.error.status"},
                  {"params", {{"status", 404}, {"url", svc.base_url() + "/current.json"}}}}));
  EXPECT_EQ(logs.count(log::Level::Warn), 1u);
  EXPECT_TRUE(logs.contains("Version check failed: Invalid status code 404 for " + svc.base_url() +
                            "/current.json"));
}

// An unreadable manifest's preview shows its bytes as Python's decode("utf-8", "replace")
// shows them (text written by /usr/bin/python3), through the reply's own bytes.
TEST(HostVersionCheck, ThePreviewReplacesEachMaximalIllFormedPart) {
  FakeService svc(FakeServiceOptions{.tls = true});
  // E9 before a space is one bad part. E0 and ED do not allow 80 and A0 as their second byte, so
  // those sequences break into three parts each. F0 9F 8F is a valid start cut short by '!', so
  // its three bytes give a single replacement.
  svc.set_raw("/current.json", "caf\xE9 \xE0\x80\x80 \xF0\x9F\x8F! \xED\xA0\x80", "text/plain");
  ScopedEnv root("VK_TEST_UPDATE_ROOT", svc.base_url());
  ScopedEnv ca("VK_TEST_CA_FILE", svc.ca_file().string());
  HostEnv env;
  auto raw =
      env.client()->Post("/invoke/check_version", httplib::Headers{{"X-Token", env.host->token()}},
                         "{}", "application/json");
  ASSERT_TRUE(raw);
  // The parser throws on ill-formed UTF-8, so getting past this line already shows that the raw
  // manifest bytes did not leak into the body.
  const json reply = json::parse(raw->body);
  const json& error = reply["ok"]["error"];
  EXPECT_EQ(error["key"], "backend.error.response") << raw->body;
  EXPECT_EQ(error["params"]["preview"],
            "caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD! "
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A copy of the test host named like the program, in a program folder of its own.
class ProgramCopy {
 public:
  ProgramCopy(const FakeService& svc, const fs::path& marker_dir) {
    // Runs before environ is copied for the child below, so the child inherits whatever this
    // changes.
    isolate_environment(dir.path());
    fs::create_directories(folder);
    fs::copy_file(VK_TEST_HOST_EXE, exe);
    // The update test later expects this same mode on the replaced file, so the two values must
    // stay equal.
    fs::permissions(exe, fs::perms(0750));
    write_file(dir / "work" / "settings.ini", "api-url=http://127.0.0.1:1\n");
    fs::create_directories(marker_dir);

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addchdir_np(&actions, (dir / "work").c_str());
    std::vector<std::string> env_words;
    // Inherited entries of the three names are dropped before the new ones are added. With two
    // entries of one name, the child's getenv could find the old one.
    for (char** e = environ; *e; ++e) {
      std::string_view w = *e;
      if (w.starts_with("VK_TEST_UPDATE_ROOT=") || w.starts_with("VK_TEST_CA_FILE=") ||
          w.starts_with("TMPDIR="))
        continue;
      env_words.emplace_back(w);
    }
    env_words.push_back("VK_TEST_UPDATE_ROOT=" + svc.base_url());
    env_words.push_back("VK_TEST_CA_FILE=" + svc.ca_file().string());
    env_words.push_back("TMPDIR=" + marker_dir.string());
    // These pointers lead into the strings of env_words, so nothing may be added to that vector
    // from here until the spawn.
    std::vector<char*> envp;
    for (auto& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);
    std::string path = exe.string();
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a child that dies before printing its address gives end
    // of file, and the loop below stops instead of blocking forever.
    close(out[1]);
    std::string line;
    // The child prints its address after its host has started, so reading this line also waits
    // until requests can be served.
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    // The read end stays open for the child's lifetime, so a later write to its standard output
    // does not fail on a broken pipe.
    stdout_fd = out[0];
    size_t colon = line.rfind(':');
    size_t q = line.find("/?token=");
    if (colon == std::string::npos || q == std::string::npos) throw std::runtime_error(line);
    port = std::stoi(line.substr(colon + 1, q - colon - 1));
    token = line.substr(q + 8);
  }
  ~ProgramCopy() {
    // Once wait_exit has reaped the child its pid may belong to another process, so it must not be
    // signalled again. Otherwise SIGTERM makes the host stop, and waiting for it here means it is
    // gone before dir is destroyed.
    if (pid > 0 && !ended) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    close(stdout_fd);
  }

  json invoke(const std::string& command) {
    httplib::Client cli("127.0.0.1", port);
    // The reply comes after the command's downloads and file work, hence the generous limit.
    cli.set_read_timeout(60, 0);
    auto res = cli.Post(("/invoke/" + command).c_str(), httplib::Headers{{"X-Token", token}}, "{}",
                        "application/json");
    // A lost connection becomes a JSON string, which equals none of the expected objects, so the
    // comparison fails and shows it.
    if (!res) return json("no reply");
    return json::parse(res->body);
  }

  // Waits for the copy to end; gives its exit code (-1 when it did not end in time).
  int wait_exit(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      // WNOHANG gives 0 while the child still runs. A match means the child has been reaped, which
      // ended records for the destructor. Death by a signal also gives -1.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // Must stay ahead of folder and exe: members are initialized in declaration order, and both
  // paths are built from this one.
  TempDir dir;
  fs::path folder = dir / "program";
  fs::path exe = folder / "velmora-korrivane";
  pid_t pid = -1;
  bool ended = false;
  int stdout_fd = -1;
  int port = 0;
  std::string token;
};

// Starts with the first 64 bytes of the running test binary, so the result opens like a real
// executable of this platform, while the tag makes its content recognizable. It is not runnable.
std::string elf_bytes(const std::string& tag) {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  std::string head(64, '\0');
  self.read(head.data(), 64);
  return head + tag;
}

TEST(HostSelfUpdate, TheRunningCopyReplacesItselfThenRunsTheInstallerAndEnds) {
  // The service and scratch are declared before the program, so they are destroyed after the child
  // has been stopped.
  FakeService svc(FakeServiceOptions{.tls = true});
  TempDir scratch;
  ProgramCopy program(svc, scratch / "tmp");
  // Taken before the update, since the file at this path is replaced by it; the copy kept under
  // old_versions is compared with this.
  const std::string original = file_md5(program.exe);
  const std::string served = elf_bytes("the served build");
  svc.set_raw("/files/velmora-korrivane", served, "application/octet-stream");
  svc.set_raw("/files/notes.txt", "release notes", "text/plain");
  // The first name matches the running executable, so that file is replaced; the second does not
  // exist in the folder yet and is added.
  json manifest = {
      {"version", "2.0.0"},
      {"files",
       {{{"name", "velmora-korrivane"}, {"path", svc.base_url() + "/files/velmora-korrivane"}},
        {{"name", "notes.txt"}, {"path", svc.base_url() + "/files/notes.txt"}}}}};
  svc.set_raw("/current.json", manifest.dump());

  EXPECT_EQ(program.invoke("update_app"), json({{"ok", "2.0.0"}}));
  EXPECT_EQ(read_file(program.exe), served);
  struct stat st {};
  ASSERT_EQ(stat(program.exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(file_md5(program.folder / "old_versions" / VK_VERSION / "velmora-korrivane"), original);
  EXPECT_EQ(read_file(program.folder / "notes.txt"), "release notes");
  for (const auto& e : fs::directory_iterator(program.folder)) {
    auto name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with(".update") || name.ends_with(".part") ||
                 name.find(".part-") != std::string::npos)
        << name;
  }
  // Still the old code in memory: it answers, and refuses a second update until restarted.
  json again = program.invoke("update_app");
  EXPECT_EQ(again["err"]["key"], "backend.error.restartFirst") << again.dump();

  // No installer: an error, and the program runs on.
  json none = program.invoke("run_installer");
  EXPECT_EQ(none["err"]["key"], "backend.error.noInstaller") << none.dump();
  EXPECT_TRUE(program.invoke("app_info").contains("ok"));

  const fs::path marker = scratch / "installer-ran";
  svc.set_raw("/files/installer", "#!/bin/sh\ntouch '" + marker.string() + "'\n",
              "application/octet-stream");
  manifest["installer"] = svc.base_url() + "/files/installer";
  // The service was given serialized text, so a change to manifest takes effect when it is
  // published again.
  svc.set_raw("/current.json", manifest.dump());
  EXPECT_EQ(program.invoke("run_installer"), json({{"ok", nullptr}}));
  // The copy's main returns the code that the back end passed to the shell's exit, so 0 here means
  // a requested, orderly end.
  EXPECT_EQ(program.wait_exit(std::chrono::seconds(10)), 0);
  // The installer is a separate process and may still be working after the program has ended, so
  // the marker is polled for up to 500 x 10 ms = 5 s.
  for (int i = 0; i < 500 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace vk::test
