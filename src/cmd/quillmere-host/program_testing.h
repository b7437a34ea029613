#pragma once
// What the tests of the built program share: starting the program, a host
// on the virtual screen or a desktop session of its own, waiting for a child
// program to end, for the host's files, its log lines or its session to come
// up, a free loopback port and a phone paired by the code `pair` offers.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/context.h"
#include "core/base/eventually_testing.h"
#include "core/base/files.h"
#include "core/base/format.h"
#include "core/base/json.h"
#include "core/protocol/kinds.h"
#include "host/phone_testing.h"
#include "net/wire/can_listen.h"
#include "net/wire/client.h"
#include "net/wire/socket.h"
#include "platform/linux/desktop/session_testing.h"

namespace quillmere::cmd::testing {

// The program's exit status; -1 when a signal ended it, -2 when it was still
// running after `within` (it is then killed).
inline int Wait(pid_t pid, base::Duration within) {
  const auto until = base::Clock::now() + within;
  int status = 0;
  while (base::Clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -2;
}

// The output of every program a test started, shown with the test's first
// failure, while the test's folder, which holds it, is still there: a failing
// test shows what its programs said, whatever its own messages print.
class ProgramOutput : public ::testing::EmptyTestEventListener {
 public:
  // The one listener, given to GoogleTest at its first use.
  static ProgramOutput& Get() {
    static ProgramOutput* const one = [] {
      auto* o = new ProgramOutput;
      ::testing::UnitTest::GetInstance()->listeners().Append(o);  // GoogleTest owns it from here
      return o;
    }();
    return *one;
  }
  void Started(std::filesystem::path file) {
    std::lock_guard lock(mu_);
    if (std::find(files_.begin(), files_.end(), file) == files_.end()) files_.push_back(std::move(file));
  }

 private:
  static constexpr size_t kShown = 64 * 1024;  // the end of a long log
  void OnTestStart(const ::testing::TestInfo&) override {
    std::lock_guard lock(mu_);
    files_.clear();
    shown_ = false;
  }
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    std::lock_guard lock(mu_);
    if (std::exchange(shown_, true)) return;
    for (const auto& f : files_) {
      const auto read = base::ReadFile(f);
      if (!read || read->empty()) {
        std::printf("---- %s: %s ----\n", f.c_str(), read ? "empty" : "not there");
        continue;
      }
      const std::string& text = *read;
      std::printf("---- %s%s ----\n%s%s---- end of %s ----\n", f.c_str(), text.size() > kShown ? ", its end" : "",
                  text.substr(text.size() > kShown ? text.size() - kShown : 0).c_str(), text.back() == '\n' ? "" : "\n",
                  f.filename().c_str());
    }
    std::fflush(stdout);
  }
  std::mutex mu_;
  std::vector<std::filesystem::path> files_;
  bool shown_ = false;
};

struct Launch {
  // A desktop session of the program's own with a test session's settings;
  // otherwise the virtual screen.
  bool desktop = false;
  std::vector<std::string> env;  // NAME=value, set in the child (HOME is dir/home unless named)
};

// Starts the program with the words, standard input from input_file
// (/dev/null when none is named) and its output in name.out and name.err in
// dir (with no name, standard output and error are closed). Everything the child needs is made before fork: the
// child of a process with threads may not allocate.
inline pid_t StartProgram(const std::filesystem::path& dir, const std::vector<std::string>& words,
                          const std::string& name, const Launch& how = {},
                          const std::filesystem::path& input_file = {}) {
  std::vector<std::string> all = {QM_PROGRAM};
  // A test's host never takes the assistants' HTTP port of this computer unless the test names one.
  if (std::find(words.begin(), words.end(), "-mcp-port") == words.end()) {
    all.insert(all.end(), {"-mcp-port", "0"});
  }
  all.insert(all.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (auto& w : all) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  auto set = [&env](const std::string& entry) {  // NAME=value replaces NAME's value; NAME alone unsets it
    const std::string name = entry.substr(0, entry.find('=')) + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    if (entry.find('=') != std::string::npos) env.push_back(entry);
  };
  // The user's folders are the test's own: a home in dir unless the test names one, and none of the variables that
  // lead elsewhere.
  const std::filesystem::path home = dir / "home";
  std::filesystem::create_directories(home);
  set("HOME=" + home.string());
  for (const char* leads : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                            "CLAUDE_CONFIG_DIR", "CODEX_HOME", "QUILLMERE_CLAUDE_DIRS", "QUILLMERE_CODEX_DIRS"}) {
    set(leads);
  }
  if (how.desktop) {
    set("QUILLMERE_SCREEN");
    // The session's settings are the test's own, as any test session's.
    const std::filesystem::path config = dir / (name + ".settings");
    desktop::WriteSettings(config);
    for (const std::string& e : desktop::TestEnv(config)) set(e);
  } else {
    set("QUILLMERE_SCREEN=virtual");
  }
  for (const auto& e : how.env) set(e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = (dir / (name + ".out")).string(), err = (dir / (name + ".err")).string();
  const std::string input = input_file.empty() ? "/dev/null" : input_file.string();
  if (!name.empty()) {
    ProgramOutput::Get().Started(out);
    ProgramOutput::Get().Started(err);
  } else if (const auto d = std::find(words.begin(), words.end(), "-dir"); d != words.end() && d + 1 != words.end()) {
    ProgramOutput::Get().Started(std::filesystem::path(*(d + 1)) / "host.log");  // where a host without output logs
  }

  // The output files are emptied here, not in the child: a caller reading them
  // right after this returns must not see an earlier run's lines.
  int o = -1, e = -1;
  if (!name.empty()) {
    o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = ::open(input.c_str(), O_RDONLY);
    if (in >= 0) dup2(in, STDIN_FILENO);
    if (name.empty()) {
      close(STDOUT_FILENO);
      close(STDERR_FILENO);
    } else {
      if (o < 0 || e < 0) _exit(126);
      dup2(o, STDOUT_FILENO);
      dup2(e, STDERR_FILENO);
    }
    execve(QM_PROGRAM, argv.data(), envp.data());
    _exit(127);
  }
  if (o >= 0) ::close(o);
  if (e >= 0) ::close(e);
  return pid;
}

// How StartHost starts `run` on the virtual screen.
struct HostRun {
  std::string name = "Desk";          // "" for the computer's own
  std::string relay = "";             // none
  int mcp_port = 0;                   // the assistants' HTTP port; 0 for none of this computer's
  std::vector<std::string> env = {};  // NAME=value, set in the host
};

// `run` on the virtual screen (320x240) with its data in `data` on the port, its output in dir/host.out and
// dir/host.err.
inline pid_t StartHost(const std::filesystem::path& dir, const std::filesystem::path& data, int port,
                       const HostRun& how = {}) {
  std::vector<std::string> words = {"-dir", data.string(), "-port", std::to_string(port), "-size", "320x240",
                                    "-relay", how.relay};
  if (!how.name.empty()) words.insert(words.end(), {"-name", how.name});
  if (how.mcp_port != 0) words.insert(words.end(), {"-mcp-port", std::to_string(how.mcp_port)});
  words.push_back("run");
  return StartProgram(dir, words, "host", {.desktop = false, .env = how.env});
}

// What the host whose output is in dir has logged so far.
inline std::string HostLog(const std::filesystem::path& dir) {
  return base::ReadFile(dir / "host.err").value_or("");
}

// Whether that host has logged the text within the wait; a failure shows its log.
inline ::testing::AssertionResult HostLogged(const std::filesystem::path& dir, std::string_view text,
                                             base::Duration within) {
  if (base::Eventually([&] { return HostLog(dir).find(text) != std::string::npos; }, within)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the host has not logged \"" << text << "\": " << HostLog(dir);
}

// Whether that host has made every one of the files within the wait; a failure shows its log.
inline ::testing::AssertionResult HostMade(const std::filesystem::path& dir,
                                           const std::vector<std::filesystem::path>& files, base::Duration within) {
  auto missing = [&] {
    return std::find_if(files.begin(), files.end(), [](const auto& f) { return !std::filesystem::exists(f); });
  };
  const auto until = std::chrono::steady_clock::now() + within;
  base::Eventually([&] { return missing() == files.end(); }, within);
  const auto lacking = missing();
  if (lacking != files.end()) return ::testing::AssertionFailure() << "no " << lacking->string() << " yet: " << HostLog(dir);
  // running.json is written just before the link port listens: the host is up once that answers too.
  for (const auto& f : files) {
    if (f.filename() != "running.json") continue;
    const auto running = base::ParseJson(base::ReadFile(f).value_or(""));
    const int port = running && running->is_object() && (*running)["port"].is_number_integer() ? int((*running)["port"]) : 0;
    if (port <= 0) continue;
    // Read from the system's table, not by dialling: a connection would be one more for the host to log.
    const auto answers = [port] {
      char hex[8];
      std::snprintf(hex, sizeof hex, ":%04X ", unsigned(port));
      for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const std::string text = base::ReadFile(table).value_or("");
        for (size_t at = 0; (at = text.find(hex, at)) != std::string::npos; ++at) {
          // The local address's port is followed by the remote address, then the state: 0A is a listener.
          const size_t state = text.find(' ', at + 6);
          if (state != std::string::npos && text.compare(state + 1, 2, "0A") == 0) return true;
        }
      }
      return false;
    };
    if (!base::Eventually(answers, std::max<base::Duration>(until - std::chrono::steady_clock::now(), std::chrono::seconds(1)))) {
      return ::testing::AssertionFailure() << "the link port " << port << " does not answer yet: " << HostLog(dir);
    }
  }
  return ::testing::AssertionSuccess();
}

// Ends the host when a test stops early; its session's programs die with it.
struct Reaped {
  pid_t pid;
  ~Reaped() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A port for a host to listen on, below the system's range for outgoing connections: a port the kernel picked
// from that range could be taken by any test's client socket between this pick and the host's listen. The random
// start keeps tests that run side by side apart.
// Claims the port for this test process's life (a lock on a file named for
// it, released when the process ends), so that two tests started at the same
// moment never pick the same one. True when claimed, or when no claim can be
// made here (then the listen check alone decides).
inline bool ClaimPort(int port) {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec) / "qm-test-ports";
  std::filesystem::create_directories(dir, ec);
  const int fd = ::open((dir / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // left open: the claim lasts as long as this process
}

inline int FreePort() {
  int outgoing_low = 32768;
  if (auto range = base::ReadFile("/proc/sys/net/ipv4/ip_local_port_range")) {
    outgoing_low = std::clamp(std::atoi(range->c_str()), 12000, 65535);
  }
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(10000, outgoing_low - 1);
  for (int tries = 0; tries < 200; ++tries) {
    const int port = pick(rng);
    // CanListenTcp lets go of the port before it returns; a listener's close waits for its loop, and a host started
    // at once could still find the port held.
    if (ClaimPort(port) && wire::CanListenTcp(":" + std::to_string(port))) return port;
  }
  auto l = wire::ListenTcp("127.0.0.1:0");
  return l ? (*l)->Port() : 0;
}

// "<name>-<pid>" in the temporary folder, made afresh and left for its user to remove: for a benchmark that keeps
// its host's log to look at. A test takes a base::TempDir, which goes with it.
inline std::filesystem::path FreshFolder(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// `run` on a desktop session of its own (640x480 at 30 Hz, as "Desk", no
// relay) on the port, its output in dir/host.out and dir/host.err.
inline pid_t StartDesktopHost(const std::filesystem::path& dir, const std::filesystem::path& data, int port,
                              std::vector<std::string> env = {}) {
  return StartProgram(dir, {"-dir", data.string(), "-port", std::to_string(port), "-size", "640x480", "-hz", "30",
                            "-relay", "", "-name", "Desk", "run"},
                      "host", {.desktop = true, .env = std::move(env)});
}

// The runtime folder of its desktop session that the host's log names; empty when it names none.
inline std::string RuntimeNamed(const std::string& log) {
  const std::string mark = "(WAYLAND_DISPLAY=wayland-0 in ";
  const size_t at = log.find(mark);
  if (at == std::string::npos) return "";
  const size_t from = at + mark.size();
  return log.substr(from, log.find(')', from) - from);
}

// The desktop session of a host started with {.desktop = true}, up once the
// host names its runtime folder in dir/host.err.
struct Session {
  std::string runtime;        // empty when the host ended first or never named it
  std::string log;            // what the host wrote, or why it ended
  bool cannot_start = false;  // the host ended as this machine lacks what a session needs
};
inline Session AwaitSession(pid_t host, const std::filesystem::path& dir) {
  Session s;
  const auto until = base::Clock::now() + std::chrono::seconds(60);  // GNOME Shell on a loaded machine
  while (base::Clock::now() < until) {
    int status = 0;
    if (waitpid(host, &status, WNOHANG) == host) {
      s.log = base::ReadFile(dir / "host.err").value_or("");
      s.cannot_start = s.log.find("the desktop session cannot start: missing") != std::string::npos;
      if (!s.cannot_start) s.log = "the host ended: " + s.log;
      std::filesystem::remove_all(dir);
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.log = base::ReadFile(dir / "host.err").value_or("");
    s.runtime = RuntimeNamed(s.log);
    if (!s.runtime.empty()) return s;
  }
  return s;
}

// The environment of an app the user starts in that session.
inline std::vector<std::string> SessionEnv(const std::string& runtime) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (std::string set : {"XDG_RUNTIME_DIR=" + runtime, std::string("WAYLAND_DISPLAY=wayland-0"),
                          std::string("GDK_BACKEND=wayland"), std::string("GSETTINGS_BACKEND=memory"),
                          std::string("NO_AT_BRIDGE=1"), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus"}) {
    env.push_back(std::move(set));
  }
  return env;
}

// The code `pair` puts on offer for the data folder, as a phone takes it;
// empty (and a failure of the test) when `pair` fails.
inline std::string PairingCode(const std::filesystem::path& dir, const std::filesystem::path& data) {
  const int status = Wait(StartProgram(dir, {"-dir", data.string(), "pair", "--for", "10m"}, "pair"), std::chrono::seconds(20));
  if (status != 0) {
    ADD_FAILURE() << "pair ended with " << status << ": " << base::ReadFile(dir / "pair.err").value_or("");
    return "";
  }
  auto code = base::ReadFile(data / "pairing-code");
  if (!code) {
    ADD_FAILURE() << code.error().message();
    return "";
  }
  std::erase_if(*code, [](char c) { return c == '-' || c == '\n'; });
  return *code;
}

// A record's JSON; null when there is no record or it holds no JSON.
inline base::Json JsonOf(const std::optional<wire::Opened>& r) {
  if (!r) return nullptr;
  return base::ParseJson(base::AsText(r->payload())).value_or(nullptr);
}

// A phone, the device with every byte `seed`, linked to the host on the port
// by the code (dashes and line ends left out), its PAIRED read; nothing (and a
// failure of the test) else.
inline std::unique_ptr<host::Phone> PhoneWithCode(const std::string& code, int port, uint8_t seed) {
  // The host writes running.json before its link port listens: one just started may refuse for a moment.
  std::unique_ptr<host::Phone> phone;
  base::Eventually([&] { return (phone = host::Phone::Dial(port)) != nullptr; }, std::chrono::seconds(10));
  if (!phone) {
    ADD_FAILURE() << "the host does not answer on port " << port;
    return nullptr;
  }
  wire::DeviceId id{};
  id.fill(seed);
  auto client = wire::ClientHandshake::WithCode(id, code);
  if (!client) {
    ADD_FAILURE() << client.error().message();
    return nullptr;
  }
  if (auto linked = phone->Link(*client); !linked) {
    ADD_FAILURE() << linked.error().message();
    return nullptr;
  }
  auto paired = phone->Next();
  if (!paired || paired->kind != protocol::kPaired) {
    ADD_FAILURE() << "no PAIRED: " << phone->last_error.message();
    return nullptr;
  }
  phone->key.assign(paired->payload().begin(), paired->payload().begin() + 32);
  return phone;
}

// A phone, the device with every byte `seed`, linked to the host on the port
// by the code `pair` offers, its PAIRED read; nothing (and a failure of the test) else.
inline std::unique_ptr<host::Phone> PairedPhone(const std::filesystem::path& dir, const std::filesystem::path& data,
                                                int port, uint8_t seed) {
  const std::string code = PairingCode(dir, data);
  if (code.empty()) return nullptr;
  return PhoneWithCode(code, port, seed);
}


}  // namespace quillmere::cmd::testing
