// The real window under a virtual display with a window manager: the page
// reaches the back end through the bridge and shows the version, the start-up
// lines report unknown arguments, and `minimized` iconifies the window.
//
// Every wait has a bound of its own: the helpers run each tool with a time
// limit, and each wait says on standard error what it waits for and, when it
// gives up, fails naming it. So a test that cannot see its page fails within
// its bound and says why, instead of hanging until ctest kills it. The
// window's standard output and error are kept in files: a wait on the window
// ends as soon as the window does, and a failure shows the last lines of both
// (a crash or a sanitizer's report among them), never a bare timeout.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "build_commit.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vk::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The longest any one tool (xprop, import, convert, tesseract, ...) may take.
constexpr auto kToolLimit = 30s;

long long seconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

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
  // Whether it still runs; once it ended, how is kept for ended_how().
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) status_ = status;
    pid_ = -1;
    return false;
  }
  // "exit code N" or "signal N" after running() saw it end.
  std::string ended_how() const {
    if (WIFSIGNALED(status_)) return "signal " + std::to_string(WTERMSIG(status_));
    return "exit code " + std::to_string(WEXITSTATUS(status_));
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// Runs a tool to its end and gives its standard output. A tool still running after
// kToolLimit, or at `end` when that comes first, is killed and named on standard error.
std::string capture(std::vector<std::string> argv, const std::vector<std::string>& env,
                    Clock::time_point end = Clock::time_point::max()) {
  const auto start = Clock::now();
  end = std::min(end, start + kToolLimit);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto args = c_strings(argv);
  std::vector<std::string> e = env;
  auto envp = c_strings(e);
  pid_t pid;
  int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  if (err) {
    close(fds[0]);
    return out;
  }
  bool ended = false;  // the tool closed its output
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ended = true;
    }
  }
  close(fds[0]);
  while (ended && waitpid(pid, nullptr, WNOHANG) == 0) {
    if (Clock::now() >= end) {
      ended = false;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::cerr << "[ gave up  ] after " << seconds_since(start) << " s waiting for `" << joined(argv)
              << "` to finish; killed it" << std::endl;
  }
  return out;
}

// Asks `ready` (handed the wait's end, for the tools it runs) every 200 ms until it holds or
// `limit` has passed. Says on standard error what it waits for; the failure names it.
template <class F>
::testing::AssertionResult wait_for(const std::string& what, std::chrono::seconds limit, F ready) {
  std::cerr << "[ wait     ] up to " << limit.count() << " s for " << what << std::endl;
  const auto start = Clock::now();
  const auto end = start + limit;
  for (;;) {
    if (ready(end)) return ::testing::AssertionSuccess();
    if (Clock::now() >= end) break;
    std::this_thread::sleep_for(200ms);
  }
  std::cerr << "[ gave up  ] after " << seconds_since(start) << " s waiting for " << what
            << std::endl;
  return ::testing::AssertionFailure() << "gave up after " << seconds_since(start) << " s (bound "
                                       << limit.count() << " s) waiting for " << what;
}

std::string slurp(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return {};
  return read_file(p);
}

// The last `count` lines of a file (all of it when it is shorter).
std::string last_lines(const std::filesystem::path& p, std::size_t count) {
  const std::string text = slurp(p);
  std::size_t from = text.size();
  if (from > 0 && text[from - 1] == '\n') --from;
  for (std::size_t seen = 0; from > 0; --from) {
    if (text[from - 1] == '\n' && ++seen == count) break;
  }
  return text.substr(from);
}

// What a program wrote to `out_file` (standard output) and `out_file`.err (standard error):
// the last lines of each.
std::string output_tail(const std::filesystem::path& out_file) {
  constexpr std::size_t kLines = 30;
  return "--- last lines of its standard error ---\n" +
         last_lines(out_file.string() + ".err", kLines) +
         "\n--- last lines of its standard output ---\n" + last_lines(out_file, kLines);
}

// wait_for with an eye on a program whose output goes to `out_file` (see Child): when it
// ends first, the wait fails at once, saying how it ended. Either failure carries the last
// lines of its standard error and output.
template <class F>
::testing::AssertionResult wait_on(Child& program, const std::filesystem::path& out_file,
                                   const std::string& what, std::chrono::seconds limit, F ready) {
  bool ended = false;
  auto waited = wait_for(what, limit, [&](Clock::time_point end) {
    if (ready(end)) return true;
    ended = !program.running();
    return ended;
  });
  if (!waited) return waited << "\n" << output_tail(out_file);
  if (!ended) return waited;
  return ::testing::AssertionFailure()
         << "the program ended (" << program.ended_how() << ") while we waited for " << what << "\n"
         << output_tail(out_file);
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
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> argv = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                     "-screen",   "0",          "1400x900x24",
                                     "-nolisten", "tcp"};
    xvfb_ = std::make_unique<Child>(argv, base_env(), "", "", fds[1]);
    close(fds[1]);
    std::string number;
    bool ended = false;
    auto reported = wait_for("Xvfb to report its display number", 30s, [&](Clock::time_point end) {
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char c;
        ssize_t n = read(fds[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ended = true;
        if (c == '\n') return true;
        number.push_back(c);
      }
    });
    close(fds[0]);
    ASSERT_TRUE(reported);
    ASSERT_FALSE(ended || number.empty()) << "Xvfb ended without a display number";
    display_ = ":" + number;
    wm_ = std::make_unique<Child>(std::vector<std::string>{"openbox"}, env());
    ASSERT_TRUE(wait_for("openbox to manage the display", 30s, [&](Clock::time_point end) {
      return capture({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, env(), end)
                 .find("window id") != std::string::npos;
    }));
    write_file(dir_ / "settings.ini", "api-url=http://127.0.0.1:1\nlog-level=debug\n");
#endif
  }
  void TearDown() override {
    // Whatever failed, the window's last words are in the test's output.
    if (HasFailure() && std::filesystem::exists(out_file()))
      std::cerr << "[ window   ] " << output_tail(out_file()) << std::endl;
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
    // tesseract and convert each start a team of OpenMP threads that spin while they wait:
    // on a busy machine that makes one OCR pass take tens of seconds instead of one.
    e.push_back("OMP_THREAD_LIMIT=1");
    return e;
  }

#ifdef VK_WINDOW_EXE
  std::unique_ptr<Child> start_window(std::vector<std::string> args) {
    std::vector<std::string> argv = {VK_WINDOW_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, env(), out_file().string(), dir_.path().string());
  }
#endif

  // The window's standard output; its standard error goes beside it, with ".err".
  std::filesystem::path out_file() const {
    return dir_ / "out.txt";
  }
  std::string out() const {
    return slurp(out_file());
  }

  // The top-level window of the program, from the window manager's client list.
  std::string find_window(Clock::time_point end = Clock::time_point::max()) {
    std::string list = capture({"xprop", "-root", "_NET_CLIENT_LIST"}, env(), end);
    size_t at = 0;
    while ((at = list.find("0x", at)) != std::string::npos) {
      size_t stop = list.find_first_not_of("0123456789abcdefABCDEFx", at);
      std::string id = list.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
      at = stop == std::string::npos ? list.size() : stop;
      if (capture({"xprop", "-id", id, "WM_NAME"}, env(), end).find("\"Velmora Korrivane\"") !=
          std::string::npos)
        return id;
    }
    return {};
  }

  // Reads the screen with a few ways to prepare the picture for the OCR, until one of them
  // finds `wanted`; gives everything it read.
  std::string read_screen(const std::string& wanted, Clock::time_point end) {
    std::string shot = (dir_ / "shot.png").string();
    capture({"import", "-window", "root", shot}, env(), end);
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
      capture(argv, env(), end);
      text += capture({"tesseract", prepared, "-", "--psm", "11"}, env(), end);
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
  ASSERT_TRUE(wait_on(
      *window, out_file(), "the page to call app_info (the line \"command app_info\" in the log)",
      60s, [&](Clock::time_point) { return out().find("command app_info") != std::string::npos; }));
  std::string text;
  EXPECT_TRUE(wait_on(*window, out_file(), "the version " VK_VERSION " on the screen (read by OCR)",
                      90s,
                      [&](Clock::time_point end) {
                        text = read_screen(VK_VERSION, end);
                        return text.find(VK_VERSION) != std::string::npos;
                      }))
      << "the OCR read:\n"
      << text;

  std::string id;
  ASSERT_TRUE(wait_on(*window, out_file(), "the window in the window manager's client list", 30s,
                      [&](Clock::time_point end) { return !(id = find_window(end)).empty(); }));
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
  ASSERT_TRUE(wait_on(
      *window, out_file(), "the page to call app_info (the line \"command app_info\" in the log)",
      60s, [&](Clock::time_point) { return out().find("command app_info") != std::string::npos; }));
  std::string state;
  auto iconic =
      wait_on(*window, out_file(), "the window to be iconified", 30s, [&](Clock::time_point end) {
        std::string id = find_window(end);
        if (id.empty()) return false;
        state = capture({"xprop", "-id", id, "WM_STATE", "_NET_WM_STATE"}, env(), end);
        return state.find("Iconic") != std::string::npos &&
               state.find("_NET_WM_STATE_HIDDEN") != std::string::npos;
      });
  EXPECT_TRUE(iconic) << state;
#endif
}

// The watch itself, on a stand-in for a window that complains on standard error and ends
// at start: the wait fails at once, not at its bound, with how the program ended and the
// last lines it wrote (the earliest ones cut off).
TEST(WindowWatch, AWindowThatEndsAtStartFailsTheWaitWithItsLastLines) {
  TempDir dir;
  const std::filesystem::path out = dir / "out.txt";
  const char* path = std::getenv("PATH");
  Child program({"sh", "-c",
                 "echo 'starting up'; i=1; while [ $i -le 40 ]; do echo \"complaint $i\" >&2; "
                 "i=$((i+1)); done; echo 'ERROR: AddressSanitizer: heap-use-after-free' >&2; "
                 "exit 7"},
                {std::string("PATH=") + (path ? path : "/usr/bin:/bin")}, out.string());
  ASSERT_GT(program.pid(), 0);
  const auto start = Clock::now();
  auto waited = wait_on(program, out, "a page that never comes", 60s,
                        [](Clock::time_point) { return false; });
  EXPECT_LT(Clock::now() - start, 10s) << "the wait did not notice the program end";
  ASSERT_FALSE(waited);
  const std::string message = waited.message();
  EXPECT_NE(message.find("the program ended (exit code 7) while we waited for a page that never "
                         "comes"),
            std::string::npos)
      << message;
  for (const char* line :
       {"ERROR: AddressSanitizer: heap-use-after-free", "complaint 40\n", "starting up"})
    EXPECT_NE(message.find(line), std::string::npos) << line << " in\n" << message;
  EXPECT_EQ(message.find("complaint 1\n"), std::string::npos) << "only the last lines\n" << message;
}

}  // namespace
}  // namespace vk::test
