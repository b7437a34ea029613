#include <sys/stat.h>
#include <unistd.h>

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

void PrepareProcess() {}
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

bool StderrIsSeen() {
  if (isatty(STDERR_FILENO)) return true;
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
}

bool HasConsole() { return isatty(STDOUT_FILENO) != 0; }

int Processors() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

}  // namespace platform
}  // namespace quillmere::cmd
