// The desktop session for real: started by the test in a private runtime
// folder, with a stand-in notification service on its bus and a stand-in gio.

#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/base/eventually_testing.h"
#include "core/base/log_capture.h"
#include "core/base/temp_dir_testing.h"
#include "platform/linux/desktop/appenv.h"
#include "platform/linux/desktop/bus_loop_linux.h"
#include "platform/linux/desktop/notifier.h"
#include "platform/linux/desktop/session_testing.h"

namespace quillmere::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This process's own value of each name, as the session starts from it.
// The value of name in the environment the session's program started with, read from /proc.
std::string CompositorEnv(const Desktop& desk, const std::string& program, const std::string& name) {
  for (int pid : desk.Started()) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string got;
    if (!std::getline(comm, got) || got != program) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> env;
    for (std::string e; std::getline(in, e, '\0');) env.push_back(e);
    return EnvValue(env, name);
  }
  return "";
}

std::vector<std::string> OwnEnvForTest() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A gio that notes its arguments, one call a line, and knows a handler of "https" links only.
fs::path FakeGio(const fs::path& dir) {
  const fs::path gio = dir / "gio";
  std::ofstream(gio) << "#!/bin/sh\necho \"$@\" >> " << (dir / "gio.calls").string() << "\n"
                     << "if [ \"$1\" = mime ]; then [ \"$2\" = x-scheme-handler/https ] && "
                        "echo 'Registered applications:' && exit 0; echo 'No default applications'; exit 0; fi\n"
                     << "case \"$3\" in /missing*) echo 'no such file' >&2; exit 2;; esac\n";
  fs::permissions(gio, fs::perms::owner_all);
  return gio;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = temp_.path();
    fs::create_directories(tmp_);
  }
  void TearDown() override { fs::remove_all(tmp_); }
  Config Cfg() {
    Config c = TestConfig();
    c.gio = FakeGio(tmp_).string();
    c.keep = {.first = 10ms, .most = 40ms, .long_run = 60s};
    return c;
  }
  base::TempDir temp_{"qm-desktop-test"};
  fs::path tmp_;
};

TEST_F(Session, APrivateSessionItsEnvironmentAndItsEnd) {
  struct Case {
    const char* name;
    std::string shell;  // the program, or one that is not there
    const char* log_name;
  };
  for (const Case& c : {Case{"GNOME Shell", "gnome-shell", "gnome-shell.log"},
                        Case{"mutter, where GNOME Shell is missing", "no-such-gnome-shell", "mutter.log"}}) {
    SCOPED_TRACE(c.name);
    base::LogCapture log;
    Config cfg = Cfg();
    cfg.shell = c.shell;
    QM_START_DESKTOP(desk, cfg);
    const bool shell = c.shell == "gnome-shell";
    if (shell && !desk->HasShell()) {
      // The project's scripts install GNOME Shell: CI must run it.
      if (std::getenv("CI") != nullptr) ADD_FAILURE() << "gnome-shell is not installed";
      continue;
    }
    EXPECT_EQ(desk->HasShell(), shell);
    struct stat st {};
    ASSERT_EQ(::stat(desk->RuntimeDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the runtime folder is the user's alone";
    EXPECT_EQ(desk->Width(), 640);
    EXPECT_EQ(EnvValue(desk->Env(), "XDG_RUNTIME_DIR"), desk->RuntimeDir().string());
    EXPECT_EQ(EnvValue(desk->AppEnv(), "WAYLAND_DISPLAY"), "wayland-0");
    EXPECT_EQ(EnvValue(desk->AppEnv(), "DBUS_SYSTEM_BUS_ADDRESS"), EnvValue(OwnEnvForTest(), "DBUS_SYSTEM_BUS_ADDRESS"))
        << "the shell's stand-in system bus is the shell's alone";
    // The compositor keeps the screen cast's buffers in its heap (glibc cuts
    // the text it read at its first setting); apps get the session's own settings.
    EXPECT_TRUE(CompositorEnv(*desk, shell ? "gnome-shell" : "mutter", "GLIBC_TUNABLES").starts_with(
        "glibc.malloc.mmap_threshold=33554432"));
    EXPECT_EQ(EnvValue(desk->AppEnv(), "GLIBC_TUNABLES"), EnvValue(OwnEnvForTest(), "GLIBC_TUNABLES"));
    for (const char* log_name : {"pipewire.log", c.log_name}) {
      ASSERT_EQ(::stat((desk->RuntimeDir() / log_name).c_str(), &st), 0) << log_name;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << log_name;
    }

    // The bus is shared; the activation environment is told the app names.
    auto bus = desk->Bus();
    ASSERT_TRUE(bus) << bus.error().message();
    EXPECT_EQ(desk->Bus()->get(), bus->get());
    EXPECT_TRUE(desk->ShareAppEnv());
    if (shell) {
      // The shell's overview, shown and toggled off again.
      EXPECT_TRUE(desk->SetOverview(true));
      EXPECT_TRUE(desk->SetOverview(std::nullopt));
    } else {
      // mutter alone has no shell: the overview fails and the caller falls back.
      EXPECT_FALSE(desk->SetOverview(std::nullopt));
    }

    // A helper that dies at once is started again, quickly here.
    desk->Keep("false", {});
    EXPECT_TRUE(base::Eventually(
        [&] { return log.Has("desktop: false stopped (exit status 1); starting it again in 20ms"); }));

    const auto pids = desk->Started();
    const fs::path dir = desk->RuntimeDir();
    // What lets go of the session at its stop finds it still there, the
    // compositor (started third) on its bus, and the stop already signalled.
    bool up_at_stop = false;
    desk->OnStop([&] {
      up_at_stop = desk->StopSignal().Done() && ::kill(pids.at(2), 0) == 0 && desk->Bus().has_value();
    });
    desk->Stop();
    EXPECT_TRUE(up_at_stop);
    for (int pid : pids) EXPECT_NE(::kill(pid, 0), 0) << "pid " << pid << " outlived the desktop";
    EXPECT_FALSE(fs::exists(dir));
  }
}

TEST(DesktopFolders, TheFoldersOfHostsThatAreGoneAreRemovedAndNoOthers) {
  const base::TempDir temp("qm-desktop-folders");
  const fs::path& parent = temp.path();
  // A process that has ended: its pid names no running process of that start.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  std::ifstream self("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field, start;
  for (int i = 3; i <= 22 && fields >> field; ++i) start = field;
  struct Case {
    const char* folder;
    std::optional<std::string> record;  // the host file's text; none: no file
    bool removed;
  };
  const Case cases[] = {
      {"quillmere-desktop-gone", std::to_string(gone) + " 12345\n", true},
      {"quillmere-desktop-reused", std::to_string(::getppid()) + " 1\n", true},  // that pid now started at another time
      {"quillmere-desktop-live", std::to_string(::getpid()) + " " + start + "\n", false},
      {"quillmere-desktop-norecord", std::nullopt, false},
      {"quillmere-desktop-garbled", std::string("not a host\n"), false},
      {"another-folder", std::to_string(gone) + " 12345\n", false},
  };
  for (const Case& c : cases) {
    fs::create_directories(parent / c.folder / "inside");
    if (c.record) std::ofstream(parent / c.folder / "host") << *c.record;
  }
  EXPECT_EQ(Desktop::RemoveLeftFolders(parent), 2);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(parent / c.folder), !c.removed) << c.folder;
}

// Whether the name has an owner on the bus, asked on that connection; nothing when the call failed.
std::optional<bool> HasOwner(sdbus::IConnection& conn, const std::string& name) {
  try {
    auto proxy = sdbus::createProxy(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool has = false;
    proxy->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(has);
    return has;
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

TEST_F(Session, AClosedBusConnectionIsReplacedByTheNextUse) {
  QM_START_DESKTOP(desk, Cfg());
  struct Case {
    const char* name;
    bool call_first;  // a call fails on the closed connection before the next use
  };
  for (const Case& c : {Case{"its socket ended", false}, Case{"a call failed on it", true}}) {
    SCOPED_TRACE(c.name);
    auto old = desk->Bus();
    ASSERT_TRUE(old) << old.error().message();
    ASSERT_EQ(::shutdown((*old)->getEventLoopPollData().fd, SHUT_RDWR), 0);
    if (c.call_first) {
      EXPECT_EQ(HasOwner(**old, "org.gnome.Mutter.RemoteDesktop"), std::nullopt);
    }
    auto now = desk->Bus();
    ASSERT_TRUE(now) << now.error().message();
    EXPECT_NE(now->get(), old->get());
    EXPECT_EQ(HasOwner(**now, "org.gnome.Mutter.RemoteDesktop"), true);
    EXPECT_TRUE(desk->ShareAppEnv());
    EXPECT_EQ(desk->Bus()->get(), now->get()) << "a working connection is kept";
  }
}

TEST_F(Session, OpeningFilesAndLinks) {
  QM_START_DESKTOP(desk, Cfg());
  EXPECT_TRUE(desk->Open("-rf"));
  auto missing = desk->Open("/missing/file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "gio open: exit status 2: no such file");
  EXPECT_TRUE(desk->OpenLink("HTTPS://example.test/"));
  EXPECT_EQ(desk->OpenLink("gopher://x").error().message(), "no web browser on this computer");
  // The target always comes after "--"; the scheme is looked up in lower case.
  EXPECT_EQ(Read(tmp_ / "gio.calls"),
            "open -- -rf\nopen -- /missing/file\nmime x-scheme-handler/https\nopen -- HTTPS://example.test/\n"
            "mime x-scheme-handler/gopher\n");
}

TEST(DesktopStart, AMissingProgramIsNamed) {
  Config c = TestConfig();
  c.shell = "no-such-shell";
  c.mutter = "no-such-mutter";
  c.pipewire = "no-such-pipewire";
  auto d = Desktop::Start(c);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "the desktop session cannot start: missing no-such-pipewire (package pipewire), no-such-shell (package "
            "gnome-shell) or no-such-mutter (package mutter)");
}

// A notification service of the test's own on the session's bus.
class FakeNotifications {
 public:
  explicit FakeNotifications(const std::string& bus) {
    conn_ = sdbus::createSessionBusConnectionWithAddress(bus);
    conn_->requestName("org.freedesktop.Notifications");
    obj_ = sdbus::createObject(*conn_, "/org/freedesktop/Notifications");
    obj_->registerMethod("Notify")
        .onInterface("org.freedesktop.Notifications")
        .implementedAs([this](const std::string& app, uint32_t, const std::string& icon, const std::string& title,
                              const std::string&, const std::vector<std::string>& actions,
                              const std::map<std::string, sdbus::Variant>&, int32_t) {
          std::lock_guard lock(mu_);
          seen_.push_back(app + "|" + icon + "|" + title + "|" + std::to_string(actions.size()));
          return ++next_;
        });
    obj_->registerSignal("ActionInvoked").onInterface("org.freedesktop.Notifications").withParameters<uint32_t, std::string>();
    obj_->registerSignal("NotificationClosed").onInterface("org.freedesktop.Notifications").withParameters<uint32_t, uint32_t>();
    obj_->finishRegistration();
    loop_ = std::make_unique<BusLoop>(*conn_, "test: notifications");
  }
  ~FakeNotifications() { loop_.reset(); }
  void Click(uint32_t id, const std::string& action) {
    obj_->emitSignal("ActionInvoked").onInterface("org.freedesktop.Notifications").withArguments(id, action);
  }
  void Closed(uint32_t id) {
    obj_->emitSignal("NotificationClosed").onInterface("org.freedesktop.Notifications").withArguments(id, uint32_t{2});
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IObject> obj_;
  std::unique_ptr<BusLoop> loop_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  uint32_t next_ = 0;
};

TEST_F(Session, NotificationsOpenWhatTheyShowOnce) {
  base::LogCapture log;
  QM_START_DESKTOP(desk, Cfg());
  Notifier n(desk);
  n.Notify("No service", "body", "/x");
  EXPECT_TRUE(log.Has("desktop: notification: "));

  FakeNotifications service(desk->BusAddress());
  n.Notify("Files", "2 files", "/home/u/Downloads");
  n.Notify("Plain", "nothing to open", "");
  n.Notify("Other", "closed unseen", "/tmp");
  EXPECT_EQ(service.Seen(), (std::vector<std::string>{"Quillmere|folder-download|Files|2",
                                                      "Quillmere|folder-download|Plain|0",
                                                      "Quillmere|folder-download|Other|2"}));
  EXPECT_EQ(n.Pending(), 2u);
  service.Click(1, "Show");
  service.Click(1, "default");  // a second signal finds no entry
  service.Click(2, "default");  // a notification that opens nothing
  service.Closed(3);
  base::Eventually([&] { return n.Pending() <= 0; }, std::chrono::seconds(3));
  EXPECT_EQ(n.Pending(), 0u);
  base::Eventually([&] { return !(Read(tmp_ / "gio.calls").empty()); }, std::chrono::seconds(3));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Read(tmp_ / "gio.calls"), "open -- /home/u/Downloads\n");
}

TEST_F(Session, NotificationsOutliveTheirBus) {
  base::LogCapture log;
  QM_START_DESKTOP(desk, Cfg());
  FakeNotifications service(desk->BusAddress());
  Notifier n(desk);
  n.Notify("Before", "body", "/x");
  ASSERT_EQ(service.Seen().size(), 1u);
  const pid_t daemon = BusDaemon(*desk);
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  EXPECT_TRUE(log.WaitFor("desktop: notifications: the session bus closed: "));
  {
    // sdbus-c++ leaks the bus of a connection that fails to open; that is the library's, not ours.
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler library_leak;
#endif
    n.Notify("After", "body", "/y");
  }
  EXPECT_TRUE(log.Has("desktop: notification: the session bus")) << testing::PrintToString(log.lines());
  EXPECT_EQ(n.Pending(), 1u) << "the one shown before";
}

}  // namespace
}  // namespace quillmere::desktop
