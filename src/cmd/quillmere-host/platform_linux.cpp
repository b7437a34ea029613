#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <mutex>

#include "core/base/log.h"
#include "cmd/quillmere-host/commands.h"
#include "cmd/quillmere-host/entry.h"
#include "features/apps/shell.h"
#include "platform/linux/desktop/clipboard.h"
#include "platform/linux/desktop/desktop.h"
#include "platform/linux/desktop/idle.h"
#include "agents/resume/presence.h"
#include "platform/linux/desktop/notifier.h"
#include "platform/linux/linuxscreen/linuxscreen.h"
#include "features/sound/pulse.h"
#include "net/store/folders.h"
#include "platform/linux/vscreen/vscreen.h"

namespace quillmere::cmd {

EntryPlatform CurrentPlatform() {
  EntryPlatform p;
  p.default_dir = store::UserDir();
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) == 0) p.host_name = name;
  return p;
}

namespace platform {

namespace {
bool stderr_was_closed = false;
// The desktop session the screen shows, for its clipboard, links and
// notifications; the screen owns it.
std::weak_ptr<desktop::Desktop> session;

// The session's clipboard as the host watches it.
class SessionClipboard final : public host::ClipboardPart {
 public:
  explicit SessionClipboard(std::shared_ptr<desktop::Desktop> d) : clip_(std::move(d)) {}
  void Start(std::function<void(const std::string&)> copied) override {
    clip_.on_copy = std::move(copied);
    clip_.Start();
  }
  base::Status Set(std::string_view text) override { return clip_.Set(std::string(text)); }
  host::ClipState State() override {
    auto [text, ours] = clip_.State();
    return {std::move(text), ours};
  }
  base::Status Type(const std::string& text) { return clip_.Type(text); }

 private:
  desktop::Clipboard clip_;
};

// The session's clipboard from the screen's start until the host takes it;
// the screen types through it what the keymap cannot.
std::shared_ptr<SessionClipboard> session_clipboard;
}  // namespace

void PrepareProcess() {
  // A standard descriptor left closed by whoever started the program would go
  // to the next file opened (the log, a lock), and whatever writes to that
  // descriptor, or points it elsewhere, would then hit that file: each one
  // closed is held by /dev/null before anything else is opened.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = open("/dev/null", O_RDWR);  // the lowest free descriptor: fd itself
    if (null < 0) return;
    if (null != fd) {
      dup2(null, fd);
      close(null);
    }
    if (fd == STDERR_FILENO) stderr_was_closed = true;
  }
}
std::string OsName() { return "linux"; }
// Empty: the host reads the release file once when it needs the version.
std::string OsVersion() { return ""; }
void UseAttentionHook(std::function<bool()>) {}

void KeepConsoleRunning() {}

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);  // the terminal closed: a stop like any other
  return set;
}

}  // namespace

void PrepareSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForStop() {
  const sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

namespace {

// The desktop session the screen holds, for the services that run in it.
std::weak_ptr<desktop::Desktop> session_desktop;

// The sound server's view of the desktop.
class SoundSession : public sound::Session {
 public:
  explicit SoundSession(std::weak_ptr<desktop::Desktop> desk) : desk_(std::move(desk)) {}
  std::vector<std::string> AppEnv() const override {
    auto d = desk_.lock();
    return d ? d->AppEnv() : std::vector<std::string>{};
  }
  void Keep(const std::string& name, const std::vector<std::string>& args) override {
    if (auto d = desk_.lock()) d->Keep(name, args);
  }

 private:
  std::weak_ptr<desktop::Desktop> desk_;
};

}  // namespace

namespace {

// The session's shell, made once: the app service, the agents and the work
// kind share its connection.
std::shared_ptr<apps::Shell> SessionShell() {
  static std::once_flag once;
  static std::shared_ptr<apps::Shell> shell;
  std::call_once(once, [] { shell = apps::NewSystemShell(session_desktop.lock()); });
  return shell;
}

}  // namespace

std::shared_ptr<apps::Shell> AppShell() { return SessionShell(); }

sound::Recorder SoundRecorder() {
  auto desk = session_desktop.lock();
  if (!desk) return nullptr;  // the virtual screen has no sound
  auto session = std::make_shared<SoundSession>(desk);
  std::shared_ptr<sound::Server> server = sound::StartServer(session, desk->StopSignal());
  if (!server) return nullptr;
  // The recorder keeps the server, and with it the task loading its sink.
  return sound::PulseRecorder([session, server] { return session->AppEnv(); });
}

// The desktop session's idle monitor and screen saver; the system's own answer without one.
std::pair<std::chrono::milliseconds, bool> UserIdle() {
  if (auto desk = session_desktop.lock()) {
    if (auto idle = desktop::IdleTime(*desk); idle.second) return idle;
  }
  return agents::resume::SystemIdle();
}

std::pair<bool, bool> ScreenLocked() {
  if (auto locked = agents::resume::SessionLocked(); locked.second) return locked;
  auto desk = session_desktop.lock();
  return desk ? desktop::ScreenSaverActive(*desk) : std::pair{false, false};
}

base::Result<std::shared_ptr<host::screen::Screen>> StartScreen(int w, int h, int hz) {
  // The program's own tests run on the virtual screen.
  if (const char* which = std::getenv("QUILLMERE_SCREEN"); which != nullptr && std::string_view(which) == "virtual") {
    return vscreen::New({w, h, hz});
  }
  desktop::Config cfg;
  cfg.w = w;
  cfg.h = h;
  cfg.hz = hz;
  auto desk = desktop::Desktop::Start(cfg);
  if (!desk) return base::Fail(desk.error());
  session = *desk;
  base::Logf("desktop: %s of %d×%d at %d Hz (WAYLAND_DISPLAY=wayland-0 in %s)",
             (*desk)->HasShell() ? "a GNOME Shell session"
                                 : "a bare mutter session (gnome-shell is not installed: phones see no apps or windows)",
             (*desk)->Width(), (*desk)->Height(), (*desk)->Hz(), (*desk)->RuntimeDir().string());
  if (auto s = (*desk)->ShareAppEnv(); !s) base::Logf("host: the session bus's app environment: %v", s.error());
  session_desktop = *desk;
  session_clipboard = std::make_shared<SessionClipboard>(*desk);
  linuxscreen::Config screen_cfg;
  screen_cfg.prepare = true;  // the first phone's first picture does not wait for the screen cast's set-up
  screen_cfg.paste = [clip = std::weak_ptr<SessionClipboard>(session_clipboard)](const std::string& text) {
    auto c = clip.lock();
    return c ? c->Type(text) : base::Fail("no clipboard");
  };
  // The screen holds the desktop: the session ends when the host lets the screen go.
  return linuxscreen::New(*desk, screen_cfg);
}

void StopPlatform() {
  // The session's programs end and its private runtime folder goes.
  if (auto desk = session.lock()) desk->Stop();
}

// The screen is the host's own headless session, which a command does not start.
std::optional<std::pair<int, int>> DisplaySize() { return std::nullopt; }

// The probe is of Windows's capture and encoders; `run` here shows the desktop session through another way.
int PictureTest(const Invocation& inv) { return OnlyOnWindows(inv.err, "picture-test"); }

// The desktop session's clipboard, links and notifications; none on the virtual screen.
host::Parts DesktopParts() {
  host::Parts parts;
  auto desk = session.lock();
  if (!desk) return parts;
  parts.clipboard = session_clipboard ? std::move(session_clipboard) : std::make_shared<SessionClipboard>(desk);
  parts.open_url = [desk](const std::string& url) { return desk->OpenLink(url); };
  auto notifier = std::make_shared<desktop::Notifier>(desk);
  parts.notify = [notifier](const std::string& title, const std::string& body, const std::string& path) {
    notifier->Notify(title, body, path);
  };
  return parts;
}

bool StderrIsSeen() {
  if (stderr_was_closed) return false;  // /dev/null now, read by no one
  if (isatty(STDERR_FILENO)) return true;
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
}

bool HasConsole() { return isatty(STDOUT_FILENO) != 0; }

// A terminal, not any character device: /dev/null is one too, and nobody types on it.
bool StdinIsTerminal() { return isatty(STDIN_FILENO) != 0; }

}  // namespace platform
}  // namespace quillmere::cmd

namespace quillmere::cmd::platform {

void RequestStop() { ::kill(::getpid(), SIGTERM); }

}  // namespace quillmere::cmd::platform
