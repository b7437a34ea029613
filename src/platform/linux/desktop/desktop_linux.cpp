#include "platform/linux/desktop/desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "core/base/files.h"
#include "core/base/format.h"
#include "core/base/log.h"
#include "core/base/unicode.h"
#include "core/proc/fork_exec_linux.h"
#include "core/proc/run.h"
#include "platform/linux/desktop/appenv.h"
#include "platform/linux/desktop/bus_loop_linux.h"
#include "platform/linux/desktop/extension.h"

extern char** environ;

namespace quillmere::desktop {

namespace fs = std::filesystem;

// One started program. Waiting does not reap it until the wait is noted, so
// its pid cannot be taken by another process while Signal may still use it.
struct Desktop::Proc {
  pid_t pid = 0;
  std::mutex mu;
  bool reaped = false;

  void Signal(int sig) {
    std::lock_guard lock(mu);
    if (!reaped) ::kill(pid, sig);
  }
  // Not while it has ended, even when nobody has waited for it yet.
  bool Running() {
    std::lock_guard lock(mu);
    if (reaped) return false;
    siginfo_t info{};
    return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid;
  }
  // Blocks until the program ends; how it ended.
  std::string Wait() {
    siginfo_t info{};
    while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    if (WIFEXITED(status)) return base::Sprintf("exit status %d", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return base::Sprintf("signal %d", WTERMSIG(status));
    return "ended";
  }
};

namespace {

using Proc = Desktop::Proc;

// What a failed helper program wrote.
struct OutputDetail : base::ErrorDetail {
  explicit OutputDetail(std::string t) : text(std::move(t)) {}
  std::string text;
};

// Starts program with args and env, its standard output and error to out
// (-1: the null device). It dies with this process.
base::Result<std::shared_ptr<Proc>> Spawn(const std::string& program, const std::vector<std::string>& args,
                                          const std::vector<std::string>& env, int out, int in = -1) {
  const std::string path = proc::FindProgram(program);
  if (path.empty()) return base::Failf("%s: not found", program);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  proc::ForkExecPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.streams[0] = in >= 0 ? in : -1;
  plan.streams[1] = plan.streams[2] = out >= 0 ? out : -1;
  const auto pid = proc::ForkExec(plan);
  if (!pid) {
    const proc::ForkExecFailure f = pid.error();
    switch (f.step) {
      case proc::ForkExecFailure::kPipe: return base::Fail(base::Error::FromErrno(f.error, "pipe"));
      case proc::ForkExecFailure::kFork: return base::Fail(base::Error::FromErrno(f.error, "fork", program));
      case proc::ForkExecFailure::kExec: break;
    }
    return base::Fail(base::Error::FromErrno(f.error, "exec", program));
  }
  auto p = std::make_shared<Proc>();
  p->pid = *pid;
  return p;
}

// An owner-only log file opened for appending; -1 when it cannot be.
int OpenLog(const fs::path& file) {
  return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

std::string Tail(const fs::path& file, size_t most = 600) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > most) text = text.substr(text.size() - most);
  return std::string(base::TrimSpace(text));
}

bool IsSocket(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The environment of this process without what names another session.
std::vector<std::string> OwnEnv() {
  static const char* const kDropped[] = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                         "XDG_RUNTIME_DIR", "PIPEWIRE_REMOTE", "PULSE_SERVER",
                                         "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "GDK_BACKEND"};
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const char* d : kDropped) drop = drop || name == d;
    if (!drop) env.emplace_back(entry);
  }
  return env;
}

// The compositor's memory settings, before those of this process's own
// environment (which win). Without a GPU the screen cast draws each picture it
// records into a new offscreen buffer the monitor's size, which glibc mapped
// fresh and unmapped at its free: every picture paid its page faults and the
// kernel's zeroing of the whole buffer. Buffers up to 32 MiB (a 2560 × 1600
// monitor's; a larger one is mapped as before) now come from the heap, which
// keeps up to 128 MiB free at its top, and are used again.
std::string CompositorTunables(const std::string& own) {
  std::string t = "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=134217728";
  if (!own.empty()) t += ":" + own;
  return t;
}

constexpr const char* kFolderPrefix = "quillmere-desktop-";
// In each runtime folder: the host that made it, as its pid and start time
// (a pid alone may be another process's by now).
constexpr const char* kOwnerFile = "host";

// The start time of a process in clock ticks since boot; empty when it is not running.
std::optional<uint64_t> StartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the name: the state is field 3, the start time field 22.
  std::string_view rest = std::string_view(text).substr(close + 1);
  for (int field = 3; field <= 22; ++field) {
    const size_t from = rest.find_first_not_of(' ');
    if (from == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(from);
    const size_t end = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      uint64_t v = 0;
      for (char c : rest.substr(0, end)) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
      }
      return v;
    }
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::string OwnerRecord() {
  return base::Sprintf("%d %d\n", ::getpid(), int64_t(StartTime(::getpid()).value_or(0)));
}

// Whether the folder's record names a host that no longer runs; false when
// there is no such record to go by.
bool LeftBehind(const fs::path& dir) {
  const fs::path record = dir / kOwnerFile;
  struct stat st {};
  if (::lstat(record.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) return false;
  std::ifstream in(record);
  int64_t pid = 0, start = 0;
  if (!(in >> pid >> start) || pid <= 0 || pid > INT32_MAX || start <= 0) return false;
  if (pid_t(pid) == ::getpid()) return false;
  const auto now = StartTime(pid_t(pid));
  return !now || int64_t(*now) != start;
}

class ProcRun final : public KeptRun {
 public:
  ProcRun(std::shared_ptr<Proc> p, int log) : p_(std::move(p)), log_(log) {}
  ~ProcRun() override {
    if (log_ >= 0) ::close(log_);
  }
  std::string Wait() override { return p_->Wait(); }

 private:
  std::shared_ptr<Proc> p_;
  int log_;
};

template <class Fn>
auto Guard(Fn&& fn) -> base::Result<decltype(fn())> {
  try {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (const sdbus::Error& e) {
    return base::Fail(e.getMessage().empty() ? e.getName() : e.getMessage());
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

}  // namespace

Desktop::Desktop(const Config& config) : cfg_(config), w_(config.w & ~1), h_(config.h & ~1), hz_(config.hz) {}

Desktop::~Desktop() { Stop(); }

base::Result<std::shared_ptr<Desktop>> Desktop::Start(const Config& config) {
  if (config.w < 16 || config.h < 16 || config.w > 8192 || config.h > 8192) {
    return base::Failf("desktop session of %dx%d: each side must be 16 to 8192 pixels", config.w, config.h);
  }
  if (config.hz < 1 || config.hz > 240) return base::Failf("desktop session at %d Hz: want 1 to 240", config.hz);
  // Named together, so one start-up error tells all that is missing.
  std::vector<std::string> missing;
  const std::pair<std::string, const char*> needed[] = {{config.dbus, "dbus"},
                                                        {config.pipewire, "pipewire"},
                                                        {config.wireplumber, "wireplumber"}};
  for (const auto& [program, package] : needed) {
    if (proc::FindProgram(program).empty()) missing.push_back(base::Sprintf("%s (package %s)", program, package));
  }
  if (proc::FindProgram(config.shell).empty() && proc::FindProgram(config.mutter).empty()) {
    missing.push_back(base::Sprintf("%s (package gnome-shell) or %s (package mutter)", config.shell, config.mutter));
  }
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    return base::Failf("the desktop session cannot start: missing %s", list);
  }
  std::shared_ptr<Desktop> d(new Desktop(config));
  if (base::Status s = d->Begin(); !s) {
    d->Stop();
    return base::Fail(s.error());
  }
  return d;
}

base::Status Desktop::Begin() {
  const fs::path parent = cfg_.parent.empty() ? fs::temp_directory_path() : cfg_.parent;
  if (const int removed = RemoveLeftFolders(parent); removed > 0) {
    base::Logf("desktop: removed the runtime folders of %d host(s) that were killed", removed);
  }
  std::string tmpl = (parent / (std::string(kFolderPrefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::Error::FromErrno(errno, "mkdtemp", tmpl));
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0700);
  if (base::Status s = base::WriteFileAtomic(dir_ / kOwnerFile, OwnerRecord(), 0600); !s) {
    return base::Fail(base::Error::Wrap("the desktop session cannot start", s.error()));
  }
  bus_ = "unix:path=" + (dir_ / "bus").string();

  env_ = OwnEnv();
  env_.push_back("XDG_RUNTIME_DIR=" + dir_.string());
  env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_);
  env_.push_back("WAYLAND_DISPLAY=wayland-0");
  env_.push_back("XDG_SESSION_TYPE=wayland");
  for (const auto& e : cfg_.env) {  // each in place of this process's own value
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env_, [&](const std::string& have) { return have.starts_with(name); });
    env_.push_back(e);
  }

  const auto deadline = base::Clock::now() + cfg_.ready;
  auto await = [&](const char* what, const fs::path& log, const std::shared_ptr<Proc>& p,
                   const std::function<bool()>& ready) -> base::Status {
    while (!ready()) {
      if (p && !p->Running()) return base::Failf("the desktop session cannot start: %s ended: %s", what, Tail(log));
      if (base::Clock::now() > deadline || stop_.Done()) {
        return base::Failf("the desktop session cannot start: %s did not come up in %s: %s", what,
                           base::FormatDuration(cfg_.ready), Tail(log));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return base::Ok();
  };

  const fs::path bus_log = dir_ / "dbus-daemon.log";
  const int log = OpenLog(bus_log);
  auto bus = Spawn(cfg_.dbus, {"--session", "--nofork", "--nopidfile", "--nosyslog", "--address=" + bus_}, env_, log);
  if (log >= 0) ::close(log);
  if (!bus) return base::Fail(base::Error::Wrap("the desktop session cannot start", bus.error()));
  session_.push_back(*bus);
  if (auto s = await("the session bus", bus_log, *bus, [&] { return IsSocket(dir_ / "bus"); }); !s) return s;

  Keep(cfg_.pipewire, {});
  if (auto s = await("pipewire", dir_ / (cfg_.pipewire + ".log"), nullptr,
                     [&] { return IsSocket(dir_ / "pipewire-0"); });
      !s) {
    return s;
  }
  Keep(cfg_.wireplumber, {});
  shell_ = !proc::FindProgram(cfg_.shell).empty();
  std::vector<std::string> display = {"--headless"};
  for (int i = 0; i < std::max(1, cfg_.monitors); ++i) {
    display.insert(display.end(), {"--virtual-monitor", base::Sprintf("%dx%d@%d", w_, h_, MonitorHz())});
  }
  display.insert(display.end(), {"--wayland", "--no-x11", "--wayland-display", "wayland-0"});
  const std::string compositor = shell_ ? cfg_.shell : cfg_.mutter;
  if (shell_) {
    // GNOME Shell will not run without a system bus (it ends at its login
    // manager): a bus of its own stands in, given to the shell alone.
    const fs::path system_log = dir_ / "system-bus.log";
    const std::string system_bus = "unix:path=" + (dir_ / "system-bus").string();
    const int slog = OpenLog(system_log);
    auto sys = Spawn(cfg_.dbus, {"--session", "--nofork", "--nopidfile", "--nosyslog", "--address=" + system_bus},
                     env_, slog);
    if (slog >= 0) ::close(slog);
    if (!sys) return base::Fail(base::Error::Wrap("the desktop session cannot start", sys.error()));
    session_.push_back(*sys);
    if (auto s = await("the shell's system bus", system_log, *sys, [&] { return IsSocket(dir_ / "system-bus"); }); !s) {
      return s;
    }
    const fs::path share = dir_ / "share";
    if (auto s = InstallExtension(share); !s) return base::Fail(base::Error::Wrap("the desktop session cannot start", s.error()));
    // The shell finds the extension and its mode in a data folder put first;
    // the extension gives the apps the shell starts the environment they
    // would have had without these two.
    std::vector<std::string> env = env_;
    const std::string dirs = EnvValue(env_, "XDG_DATA_DIRS"), sysbus = EnvValue(env_, "DBUS_SYSTEM_BUS_ADDRESS"),
                      tunables = EnvValue(env_, "GLIBC_TUNABLES");
    std::erase_if(env, [](const std::string& e) {
      return e.starts_with("XDG_DATA_DIRS=") || e.starts_with("DBUS_SYSTEM_BUS_ADDRESS=") ||
             e.starts_with("GLIBC_TUNABLES=");
    });
    if (!dirs.empty()) env.push_back("QUILLMERE_APPS_XDG_DATA_DIRS=" + dirs);
    if (!sysbus.empty()) env.push_back("QUILLMERE_APPS_DBUS_SYSTEM_BUS_ADDRESS=" + sysbus);
    if (!tunables.empty()) env.push_back("QUILLMERE_APPS_GLIBC_TUNABLES=" + tunables);
    env.push_back("GLIBC_TUNABLES=" + CompositorTunables(tunables));
    env.push_back("XDG_DATA_DIRS=" + share.string() + ":" + (dirs.empty() ? "/usr/local/share:/usr/share" : dirs));
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + system_bus);
    std::vector<std::string> args = {"--mode=" + std::string(kShellMode)};
    args.insert(args.end(), display.begin(), display.end());
    KeepWith(cfg_.shell, args, std::move(env));
  } else {
    std::vector<std::string> env = env_;
    const std::string tunables = EnvValue(env_, "GLIBC_TUNABLES");
    std::erase_if(env, [](const std::string& e) { return e.starts_with("GLIBC_TUNABLES="); });
    env.push_back("GLIBC_TUNABLES=" + CompositorTunables(tunables));
    KeepWith(cfg_.mutter, display, std::move(env));
  }
  const fs::path mutter_log = dir_ / (fs::path(compositor).filename().string() + ".log");
  auto has_owner = [this](const char* name) {
    auto conn = Bus();
    if (!conn) return false;
    auto owned = Guard([&] {
      auto proxy = sdbus::createProxy(**conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      bool has = false;
      proxy->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(std::string(name)).storeResultsTo(has);
      return has;
    });
    return owned && *owned;
  };
  if (auto s = await(compositor.c_str(), mutter_log, nullptr, [&] {
        return IsSocket(dir_ / "wayland-0") && has_owner("org.gnome.Mutter.ScreenCast") &&
               has_owner("org.gnome.Mutter.RemoteDesktop") && (!shell_ || has_owner("org.gnome.Shell"));
      });
      !s) {
    return s;
  }
  if (!shell_) return base::Ok();
  // The phones' apps and windows come from the extension: the session is
  // whole once it is on the bus. Without it the desktop still serves.
  const auto until = base::Clock::now() + cfg_.extension_ready;
  while (!has_owner("com.vellumarbor.Quillmere")) {
    if (base::Clock::now() > until || stop_.Done()) {
      base::Logf("desktop: the shell did not start the program's extension in %s: phones see no apps or windows (%s)",
                 base::FormatDuration(cfg_.extension_ready), Tail(mutter_log, 300));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return base::Ok();
}

base::Status Desktop::InstallExtension(const fs::path& share) const {
  const fs::path ext = share / "gnome-shell" / "extensions" / std::string(kExtensionUuid);
  std::error_code ec;
  fs::create_directories(ext, ec);
  if (!ec) fs::create_directories(share / "gnome-shell" / "modes", ec);
  if (ec) return base::Fail(base::Error(base::Sprintf("%s: %s", ext.string(), ec.message())));
  for (const auto& [name, text] : ExtensionFiles()) {
    if (auto s = base::WriteFileAtomic(ext / std::string(name), std::string(text), 0600); !s) return s;
  }
  // A mode of the user's session that turns the extension on by itself.
  const std::string mode = base::Sprintf(R"({"parentMode": "user", "enabledExtensions": ["%s"]})", kExtensionUuid);
  return base::WriteFileAtomic(share / "gnome-shell" / "modes" / (std::string(kShellMode) + ".json"), mode, 0600);
}

int Desktop::RemoveLeftFolders(const fs::path& parent) {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    if (!dir.filename().string().starts_with(kFolderPrefix)) continue;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    if (!LeftBehind(dir)) continue;
    std::error_code rm;
    fs::remove_all(dir, rm);
    if (!rm) ++removed;
  }
  return removed;
}

void Desktop::OnStop(std::function<void()> f) {
  std::lock_guard lock(mu_);
  if (!stop_.Done()) on_stop_.push_back(std::move(f));
}

void Desktop::Stop() {
  std::call_once(stopped_, [this] {
    stop_.Cancel();
    std::vector<std::function<void()>> on_stop;
    {
      std::lock_guard lock(mu_);
      on_stop = std::move(on_stop_);
    }
    for (auto it = on_stop.rbegin(); it != on_stop.rend(); ++it) (*it)();
    std::vector<std::shared_ptr<Proc>> procs;
    std::vector<std::thread> keepers;
    std::unique_ptr<BusLoop> kbd_loop;
    std::unique_ptr<sdbus::IProxy> kbd_proxy;
    std::unique_ptr<sdbus::IConnection> kbd_conn;
    {
      std::lock_guard lock(mu_);
      procs = procs_;
      keepers = std::move(keepers_);
      conn_.reset();
      kbd_loop = std::move(kbd_loop_);
      kbd_proxy = std::move(kbd_proxy_);
      kbd_conn = std::move(kbd_conn_);
    }
    // Its signal takes mu_: stopped outside it, before the bus it listens on goes.
    if (kbd_loop) kbd_loop->Stop();
    kbd_loop.reset();
    kbd_proxy.reset();
    kbd_conn.reset();
    // The newest first, each ended before the next is told: the compositor
    // before the PipeWire it streams through, which may not go from under
    // it. SIGKILL for what does not end within the grace of them all
    // (mutter may spin instead of ending).
    auto end = [this](const std::vector<std::shared_ptr<Proc>>& list) {
      const auto until = base::Clock::now() + cfg_.grace;
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        (*it)->Signal(SIGTERM);
        while ((*it)->Running() && base::Clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      for (const auto& p : list) p->Signal(SIGKILL);
    };
    end(procs);
    for (auto& t : keepers) t.join();
    end(session_);
    for (auto& p : session_) {
      if (p->Running()) p->Wait();
    }
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  });
}

namespace {

// Whether a bus connection can carry no more calls: sd-bus saw its end (a
// call failed on it), or its socket was closed under it by the bus.
bool Closed(sdbus::IConnection& c) {
  try {
    (void)c.getUniqueName();
    const auto data = c.getEventLoopPollData();
    pollfd p{data.fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) != 0;
  } catch (const sdbus::Error&) {
    return true;
  }
}

}  // namespace

base::Result<std::shared_ptr<sdbus::IConnection>> Desktop::Bus() {
  std::lock_guard lock(mu_);
  if (conn_ && !Closed(*conn_)) return conn_;
  conn_.reset();
  auto c = Connect();
  if (!c) return base::Fail(c.error());
  conn_ = std::shared_ptr<sdbus::IConnection>(std::move(*c));
  return conn_;
}

base::Result<std::unique_ptr<sdbus::IConnection>> Desktop::Connect() const {
  // A stopped desktop's bus is gone or going, and the bus library never
  // frees a connection that failed to start.
  if (stop_.Done()) return base::Fail("the session bus: the desktop has stopped");
  auto c = Guard([&] { return sdbus::createSessionBusConnectionWithAddress(bus_); });
  if (!c) return base::Fail(base::Error::Wrap("the session bus", c.error()));
  return std::move(*c);
}

void Desktop::Keep(const std::string& name, const std::vector<std::string>& args) { KeepWith(name, args, env_); }

void Desktop::KeepWith(const std::string& name, const std::vector<std::string>& args, std::vector<std::string> env) {
  std::lock_guard lock(mu_);
  if (stop_.Done()) return;
  keepers_.emplace_back([this, name, args, env = std::move(env)] {
    KeepHooks hooks;
    hooks.start = [this, name, args, &env]() -> base::Result<std::unique_ptr<KeptRun>> {
      const int log = OpenLog(dir_ / (fs::path(name).filename().string() + ".log"));
      std::lock_guard lock(mu_);
      if (stop_.Done()) {
        if (log >= 0) ::close(log);
        return base::Fail("the desktop stopped");
      }
      auto p = Spawn(name, args, env, log);
      if (!p) {
        if (log >= 0) ::close(log);
        return base::Fail(p.error());
      }
      procs_.push_back(*p);
      return std::unique_ptr<KeptRun>(std::make_unique<ProcRun>(*p, log));
    };
    hooks.wait = [this](base::Duration d) { return stop_.SleepFor(d); };
    KeepRunning(name, hooks, stop_, cfg_.keep);
  });
}

std::vector<int> Desktop::Started() const {
  std::lock_guard lock(mu_);
  std::vector<int> out;
  for (const auto& p : procs_) out.push_back(p->pid);
  return out;
}

std::vector<std::string> Desktop::AppEnv() const { return AppEnvOf(env_); }

base::Status Desktop::ShareAppEnv() {
  auto conn = Bus();
  if (!conn) return base::Fail(conn.error());
  const auto env = AppEnv();
  std::map<std::string, std::string> table;
  for (std::string_view name : kAppEnvNames) table[std::string(name)] = EnvValue(env, name);
  return Guard([&] {
    auto proxy = sdbus::createProxy(**conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    proxy->callMethod("UpdateActivationEnvironment").onInterface("org.freedesktop.DBus").withArguments(table);
  });
}

base::Result<std::string> Desktop::Gio(const std::vector<std::string>& args) const {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  auto p = Spawn(cfg_.gio, args, AppEnv(), pipe[1]);
  ::close(pipe[1]);
  if (!p) {
    ::close(pipe[0]);
    return base::Fail(p.error());
  }
  std::string out;
  const auto until = base::Clock::now() + cfg_.gio_limit;
  bool killed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - base::Clock::now()).count();
    if (left <= 0) {
      (*p)->Signal(SIGKILL);
      killed = true;
      break;
    }
    pollfd pfd{pipe[0], POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < (1 << 20)) out.append(buf, size_t(n));
  }
  ::close(pipe[0]);
  const std::string how = (*p)->Wait();
  const std::string text(base::TrimSpace(out));
  if (killed) return base::Fail(base::Error(base::Sprintf("%s: killed after %s", cfg_.gio, base::FormatDuration(cfg_.gio_limit))).WithDetail(std::make_shared<OutputDetail>(text)));
  if (how != "exit status 0") return base::Fail(base::Error(how).WithDetail(std::make_shared<OutputDetail>(text)));
  return text;
}

base::Status Desktop::Open(const std::string& target) const {
  // "--" first: a target that starts with "-" is never read as an option.
  auto r = Gio({"open", "--", target});
  if (!r) {
    const auto* out = r.error().As<OutputDetail>();
    return base::Failf("gio open: %v: %s", r.error(), out != nullptr ? out->text : "");
  }
  return base::Ok();
}

base::Status Desktop::OpenLink(const std::string& link) const {
  auto r = Gio({"mime", "x-scheme-handler/" + SchemeOf(link)});
  if (!r || r->find("Registered applications:") == std::string::npos) return base::Fail("no web browser on this computer");
  return Open(link);
}

base::Status Desktop::SetOverview(std::optional<bool> show) {
  auto conn = Bus();
  if (!conn) return base::Fail(conn.error());
  return Guard([&] {
    auto proxy = sdbus::createProxy(**conn, "org.gnome.Shell", "/org/gnome/Shell");
    bool value = false;
    if (show) {
      value = *show;
    } else {
      sdbus::Variant v = proxy->getProperty("OverviewActive").onInterface("org.gnome.Shell");
      value = !(v.containsValueOfType<bool>() && v.get<bool>());
    }
    proxy->setProperty("OverviewActive").onInterface("org.gnome.Shell").toValue(value);
  });
}

base::Clock::time_point Desktop::PrimeKeyboard(sdbus::IProxy& session) {
  // Sent as every key is, without waiting for the compositor's answer.
  auto r = Guard([&] {
    session.callMethod("NotifyKeyboardKeycode")
        .onInterface("org.gnome.Mutter.RemoteDesktop.Session")
        .withArguments(uint32_t{0}, true)
        .dontExpectReply();
  });
  if (!r) return {};
  return base::Clock::now() + std::chrono::milliseconds(200);
}

void Desktop::WaitDevices(base::Clock::time_point t) {
  const auto now = base::Clock::now();
  if (t > now) std::this_thread::sleep_for(t - now);
}

}  // namespace quillmere::desktop
