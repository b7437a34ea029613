#pragma once
// For tests: a desktop session of their own, skipped with the reason when
// this machine cannot run one, and programs started in it whose output is
// read line by line, and the session's bus daemon to end it under them.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/temp_dir_testing.h"
#include "platform/linux/desktop/desktop.h"

namespace quillmere::desktop {

// The settings every test session starts with: no notification banners. The
// tests run as root, and the shell greets a root session with a banner that
// can take the keyboard's focus from the window a test types into.
inline constexpr std::string_view kTestSettings = "[org/gnome/desktop/notifications]\nshow-banners=false\n";

// A session's settings file under `config` (its XDG_CONFIG_HOME), written
// whole and put in place at once, as the session may be reading it.
inline void WriteSettings(const std::filesystem::path& config, std::string_view more = "") {
  const std::filesystem::path file = config / "glib-2.0" / "settings" / "keyfile";
  std::filesystem::create_directories(file.parent_path());
  const std::filesystem::path next = file.string() + ".new";
  std::ofstream(next) << kTestSettings << more;
  std::filesystem::rename(next, file);
}

// The environment of a test session with its settings in `config`, and no
// accessibility bus: nothing of the user's is read or written.
inline std::vector<std::string> TestEnv(const std::filesystem::path& config) {
  return {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + config.string(), "NO_AT_BRIDGE=1", "GTK_A11Y=none"};
}

inline Config TestConfig(int w = 640, int h = 480, int hz = 30) {
  Config c;
  c.w = w;
  c.h = h;
  c.hz = hz;
  // A settings folder for each session, removed when the test program ends.
  static std::deque<base::TempDir> configs;
  const base::TempDir& config = configs.emplace_back("qm-desktop-settings");
  WriteSettings(config.path());
  c.env = TestEnv(config.path());
  // Room for GNOME Shell on a loaded machine.
  c.ready = std::chrono::seconds(60);
  c.extension_ready = std::chrono::seconds(60);
  return c;
}

// A program in the session with pipes to its standard input and output.
class Client {
 public:
  Client(const std::vector<std::string>& argv, std::vector<std::string> env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Client() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  // The last lines read, for a failure's message.
  std::string Said() const {
    std::string all;
    for (const auto& l : said_) all += (all.empty() ? "" : " | ") + l;
    return all;
  }
  void Say(const std::string& line) { (void)!::write(in_, (line + "\n").data(), line.size() + 1); }
  // The next line that starts with prefix, within the time; empty when none came.
  std::string Await(const std::string& prefix, base::Duration within = std::chrono::seconds(10)) {
    const auto until = base::Clock::now() + within;
    for (;;) {
      for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        said_.push_back(line);
        if (said_.size() > 10) said_.pop_front();
        if (line.rfind(prefix, 0) == 0) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - base::Clock::now()).count();
      if (left <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, int(left)) <= 0) continue;
      char b[4096];
      const ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return {};
      buf_.append(b, size_t(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::deque<std::string> said_;
};

// The session's bus daemon: this process's child that serves its address.
inline pid_t BusDaemon(const Desktop& d) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string pid, comm, state;
    pid_t ppid = 0;
    stat >> pid >> comm >> state >> ppid;
    if (ppid != ::getpid()) continue;
    std::ifstream in(e.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find("dbus-daemon") != std::string::npos && cmdline.find(d.BusAddress()) != std::string::npos) {
      return pid_t(std::stoi(name));
    }
  }
  return -1;
}

// The session, or a skip naming why it cannot start here.
#define QM_START_DESKTOP(var, config)                                                          \
  auto var##_started = ::quillmere::desktop::Desktop::Start(config);                           \
  if (!var##_started && var##_started.error().message().find("missing") != std::string::npos) \
    GTEST_SKIP() << var##_started.error().message();                                           \
  ASSERT_TRUE(var##_started) << var##_started.error().message();                              \
  std::shared_ptr<::quillmere::desktop::Desktop> var = *var##_started

}  // namespace quillmere::desktop
