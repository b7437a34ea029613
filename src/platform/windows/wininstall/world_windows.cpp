// The installer's world on Windows: the service's registration, the
// system's version, the user's folders, the boxes and the progress window,
// the single-installer mutex, install.log and the start of the installed app.

#include <cstdlib>

#include "core/base/windows_error.h"
#include "core/base/windows_text.h"
#include "core/logfile/logfile.h"
#include "core/private/private.h"
#include "core/proc/batch.h"
#include "core/proc/start_windows.h"
#include "platform/windows/wininstall/winpath.h"
#include "platform/windows/wininstall/world.h"
#include "platform/windows/winui/dialogs.h"

// After the headers that bring Asio, whose Winsock headers must come before windows.h.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace quillmere::wininstall {

namespace {

// Known folder as UTF-8, or empty when the system gives none. The system allocates the path, so it
// is freed here on both outcomes; CoTaskMemFree accepts the null left by a failure.
std::string Known(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path != nullptr) out = base::Narrow(path);
  CoTaskMemFree(path);
  return out;
}

// Asks twice: the first call returns the length with the terminating zero, the second the length
// without it. For a value of 4 characters n is 5 and got is 4, so w ends as exactly those 4. If
// the variable grew in between, got is not below n and the result is empty rather than cut off.
std::string EnvVar(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring w(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, w.data(), n);
  w.resize(got < n ? got : 0);
  return base::Narrow(w);
}

// The first absolute path wins, so a relative or empty answer from the system lets the
// environment's value in, and a relative one there gives empty.
std::string Absolute(std::string a, std::string b) {
  if (winpath::IsAbs(a)) return a;
  if (winpath::IsAbs(b)) return b;
  return {};
}

// In milliseconds: ten minutes, 600,000.
constexpr DWORD kInstallerWait = 10 * 60 * 1000;

class WindowsWorld : public World {
 public:
  // The service's registration under its name, as an administrator made it.
  bool ServiceInstalled() override {
    // Connecting and querying the status are the smallest rights that answer this, so it works
    // without administrator rights. A refusal or any other failure counts as not installed.
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (scm == nullptr) return false;
    SC_HANDLE svc = OpenServiceW(scm, L"Quillmere", SERVICE_QUERY_STATUS);
    if (svc != nullptr) CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    // The handle is closed by now; it is only compared with null.
    return svc != nullptr;
  }

  // RtlGetVersion tells the real build, whatever the program's manifest says.
  uint32_t SystemBuild() override {
    using Get = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto get = ntdll ? reinterpret_cast<Get>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion"))) : nullptr;
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    // Zero stands for an unknown build: the function wasn't found or returned a failure status.
    if (get == nullptr || get(&v) != 0) return 0;
    return v.dwBuildNumber;
  }

  std::string Native() override { return wininstall::Native(); }
  std::pair<std::string, std::string> UserFolders() override { return wininstall::UserFolders(); }
  bool Ask(const std::string& text, bool no_by_default) override { return winui::Ask(text, no_by_default); }
  void Tell(const std::string& text, bool warning) override { winui::Tell(text, warning); }
  std::function<void()> Progress(const std::string& text) override { return winui::Progress(text); }

  // The flow runs on one thread from start to end, so the mutex is taken and given back on the same one.
  std::pair<std::function<void()>, bool> OneInstaller() override {
    // The Local namespace makes the mutex one per logon session, so installers in another user's
    // session don't wait for each other.
    HANDLE m = CreateMutexW(nullptr, FALSE, L"Local\\QuillmereSetup");
    if (m == nullptr) return {[] {}, false};
    // A first try without waiting tells whether another installer holds the mutex. The second
    // member of the result reports that, even when the long wait then succeeds.
    DWORD got = WaitForSingleObject(m, 0);
    const bool waited = got == WAIT_TIMEOUT;
    if (waited) got = WaitForSingleObject(m, kInstallerWait);
    // An abandoned mutex means its owner ended without releasing it; ownership still passes to
    // this thread, so it counts as taken.
    if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
      CloseHandle(m);
      return {[] {}, waited};
    }
    // The caller must call this once when done: it owns the handle and the mutex until then.
    return {[m] {
              ReleaseMutex(m);
              CloseHandle(m);
            },
            waited};
  }

  base::Status MakePrivate(const std::string& folder) override { return private_::Folder(winpath::OnDisk(folder)); }

  base::Result<std::function<void()>> UseLog(const std::string& path) override {
    auto file = logfile::File::Use(winpath::OnDisk(path), 1 << 20);
    if (!file) return base::Fail(file.error());
    // The closure holds its own copy of the file's handle object, so the log can be closed after
    // this method has returned. A failure to close is dropped.
    return std::function<void()>([f = *file] { (void)f->Close(); });
  }

  base::Result<int> Start(const std::string& app, const std::vector<std::string>& args,
                          const std::string& folder) override {
    // By convention the first word of a command line is the program itself, so the arguments
    // follow app.
    std::vector<std::string> words = {app};
    words.insert(words.end(), args.begin(), args.end());
    proc::WindowsStart start;
    start.program = app;
    start.line = proc::WindowsCommandLine(words);
    start.folder = folder;
    start.op = "CreateProcess " + app;
    auto started = proc::StartWindowsProcess(start);
    if (!started) return base::Fail(started.error());
    return int(started->Pid());
  }

  Machine& machine() override { return *machine_; }

 private:
  // Made with the world and owned by it: the reference from machine() is good only while the world
  // lives.
  std::unique_ptr<Machine> machine_ = ThisMachine();
};

}  // namespace

std::unique_ptr<World> ThisWorld() { return std::make_unique<WindowsWorld>(); }

std::pair<std::string, std::string> UserFolders() {
  return {Absolute(Known(FOLDERID_LocalAppData), EnvVar(L"LOCALAPPDATA")),
          Absolute(Known(FOLDERID_RoamingAppData), EnvVar(L"APPDATA"))};
}

// Without the fallback to LOCALAPPDATA that UserFolders has, and without its check for an absolute
// path.
std::string KnownLocalAppData() { return Known(FOLDERID_LocalAppData); }

bool HasConsoleWindow() { return GetConsoleWindow() != nullptr; }

void TellBox(const std::string& text, bool warning) { winui::Tell(text, warning); }

}  // namespace quillmere::wininstall
