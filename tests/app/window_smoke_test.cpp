// The real window under a virtual display with a window manager: the page
// reaches the back end through the bridge and shows the version, the start-up
// lines report unknown arguments, and `minimized` iconifies the window.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "build_commit.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vk::test {
namespace {

using namespace std::chrono_literals;

bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::vector<char*> c_strings(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// A child process started with an argument vector; killed when it goes out of scope.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env,
        const std::string& out_file = "", const std::string& cwd = "", int keep_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const char* out = out_file.empty() ? "/dev/null" : out_file.c_str();
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2,
                                     out_file.empty() ? "/dev/null" : (out_file + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    (void)keep_fd;
    auto args = c_strings(argv);
    auto envp = c_strings(env);
    int err = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err) pid_ = -1;
  }
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          return;
        }
        std::this_thread::sleep_for(20ms);
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool running() {
    if (pid_ <= 0) return false;
    return waitpid(pid_, nullptr, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

// Runs a tool to its end and gives its standard output.
std::string capture(std::vector<std::string> argv, const std::vector<std::string>& env) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  auto args = c_strings(argv);
  std::vector<std::string> e = env;
  auto envp = c_strings(e);
  pid_t pid;
  int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  if (!err) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    waitpid(pid, nullptr, 0);
  }
  close(fds[0]);
  return out;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return f();
}

std::string slurp(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return {};
  return read_file(p);
}

class WindowSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VK_WINDOW_EXE
    GTEST_SKIP() << "the window is not built";
#else
    for (const char* tool :
         {"Xvfb", "openbox", "import", "convert", "tesseract", "xprop", "xwininfo"}) {
      if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // A free display number, chosen by the server itself.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<std::string> argv = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                     "-screen",   "0",          "1400x900x24",
                                     "-nolisten", "tcp"};
    xvfb_ = std::make_unique<Child>(argv, base_env(), "", "", fds[1]);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display_ = ":" + number;
    wm_ = std::make_unique<Child>(std::vector<std::string>{"openbox"}, env());
    ASSERT_TRUE(eventually(
        [&] {
          return capture({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, env()).find("window id") !=
                 std::string::npos;
        },
        10s))
        << "openbox did not start";
    write_file(dir_ / "settings.ini", "api-url=http://127.0.0.1:1\nlog-level=debug\n");
#endif
  }
  void TearDown() override {
    wm_.reset();
    xvfb_.reset();
  }

  std::vector<std::string> base_env() const {
    std::vector<std::string> env;
    const char* path = std::getenv("PATH");
    env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
    env.push_back("HOME=" + (dir_ / "home").string());
    env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + dir_.path().string());
    return env;
  }
  std::vector<std::string> env() const {
    auto e = base_env();
    e.push_back("DISPLAY=" + display_);
    e.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    e.push_back("LIBGL_ALWAYS_SOFTWARE=1");
    return e;
  }

#ifdef VK_WINDOW_EXE
  std::unique_ptr<Child> start_window(std::vector<std::string> args) {
    std::vector<std::string> argv = {VK_WINDOW_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, env(), (dir_ / "out.txt").string(), dir_.path().string());
  }
#endif

  std::string out() const {
    return slurp(dir_ / "out.txt");
  }

  // The top-level window of the program, from the window manager's client list.
  std::string find_window() {
    std::string list = capture({"xprop", "-root", "_NET_CLIENT_LIST"}, env());
    size_t at = 0;
    while ((at = list.find("0x", at)) != std::string::npos) {
      size_t end = list.find_first_not_of("0123456789abcdefABCDEFx", at);
      std::string id = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? list.size() : end;
      if (capture({"xprop", "-id", id, "WM_NAME"}, env()).find("\"Velmora Korrivane\"") !=
          std::string::npos)
        return id;
    }
    return {};
  }

  // Reads the screen with a few ways to prepare the picture for the OCR, until one of them
  // finds `wanted`; gives everything it read.
  std::string read_screen(const std::string& wanted) {
    std::string shot = (dir_ / "shot.png").string();
    capture({"import", "-window", "root", shot}, env());
    std::string text;
    const std::vector<std::vector<std::string>> preparations = {
        {"-colorspace", "Gray", "-resize", "200%"},
        {"-colorspace", "Gray", "-resize", "200%", "-negate"},
        {"-colorspace", "Gray", "-resize", "300%", "-threshold", "50%"},
    };
    for (const auto& prep : preparations) {
      std::string prepared = (dir_ / "prepared.png").string();
      std::vector<std::string> argv = {"convert", shot};
      argv.insert(argv.end(), prep.begin(), prep.end());
      argv.push_back(prepared);
      capture(argv, env());
      text += capture({"tesseract", prepared, "-", "--psm", "11"}, env());
      if (text.find(wanted) != std::string::npos) break;
    }
    return text;
  }

  TempDir dir_;
  std::string display_;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> wm_;
};

TEST_F(WindowSmoke, PageShowsTheVersionFromTheBackEnd) {
#ifdef VK_WINDOW_EXE
  auto window = start_window({"--Bogus", "x"});
  ASSERT_TRUE(eventually([&] { return out().find("command app_info") != std::string::npos; }, 40s))
      << "the page did not call app_info; output:\n"
      << out() << slurp(dir_ / "out.txt.err");
  std::string text;
  bool seen = eventually(
      [&] {
        text = read_screen(VK_VERSION);
        return text.find(VK_VERSION) != std::string::npos;
      },
      60s);
  EXPECT_TRUE(seen) << "the version " << VK_VERSION << " is not on the screen; the OCR read:\n"
                    << text;

  std::string id = find_window();
  ASSERT_FALSE(id.empty());
  std::string info = capture({"xwininfo", "-id", id}, env());
  EXPECT_NE(info.find("Width: 1200"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 800"), std::string::npos) << info;
  std::string hints = capture({"xprop", "-id", id, "WM_NORMAL_HINTS"}, env());
  EXPECT_NE(hints.find("minimum size: 900 by 600"), std::string::npos) << hints;

  std::string log = out();
  EXPECT_NE(log.find("[WARN][velmora_korrivane_lib] Velmora Korrivane " VK_VERSION " (" VK_COMMIT
                     ") started"),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find(
          "[INFO][velmora_korrivane_lib] Started with Args { sync: false, exit: false, minimized: "
          "false, ignored: [\"--Bogus\", \"x\"] }"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARN][velmora_korrivane_lib] Ignoring unknown argument --Bogus"),
            std::string::npos);
  EXPECT_NE(log.find("[WARN][velmora_korrivane_lib] Ignoring unknown argument x"),
            std::string::npos);
  EXPECT_TRUE(window->running());
#endif
}

TEST_F(WindowSmoke, MinimizedSwitchIconifiesTheWindow) {
#ifdef VK_WINDOW_EXE
  auto window = start_window({"--MINIMIZED"});
  ASSERT_TRUE(eventually([&] { return out().find("command app_info") != std::string::npos; }, 40s))
      << out() << slurp(dir_ / "out.txt.err");
  std::string state;
  bool iconic = eventually(
      [&] {
        std::string id = find_window();
        if (id.empty()) return false;
        state = capture({"xprop", "-id", id, "WM_STATE", "_NET_WM_STATE"}, env());
        return state.find("Iconic") != std::string::npos &&
               state.find("_NET_WM_STATE_HIDDEN") != std::string::npos;
      },
      15s);
  EXPECT_TRUE(iconic) << state;
#endif
}

}  // namespace
}  // namespace vk::test
