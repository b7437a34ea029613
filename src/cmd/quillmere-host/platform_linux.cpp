#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <thread>

#include "cmd/quillmere-host/commands.h"
#include "cmd/quillmere-host/entry.h"
#include "store/folders.h"
#include "vscreen/vscreen.h"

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
void KeepConsoleRunning() {}

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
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

base::Result<std::shared_ptr<screen::Screen>> StartScreen(int w, int h, int hz) {
  // Until capture of a real desktop lands, Linux shows a virtual screen.
  return vscreen::New({w, h, hz});
}

// The Linux desktop's clipboard comes with its desktop session.
host::Parts DesktopParts() { return {}; }

bool StderrIsSeen() {
  if (stderr_was_closed) return false;  // /dev/null now, read by no one
  if (isatty(STDERR_FILENO)) return true;
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
}

bool HasConsole() { return isatty(STDOUT_FILENO) != 0; }

int Processors() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

}  // namespace platform
}  // namespace quillmere::cmd
