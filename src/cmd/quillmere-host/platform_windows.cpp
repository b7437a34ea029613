#include <winsock2.h>  // before windows.h: the host's headers bring the sockets
#include <windows.h>

#include <shellapi.h>

#include <io.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "agents/resume/presence.h"
#include "core/base/windows_text.h"
#include "features/apps/shell.h"
#include "core/base/event.h"
#include "core/base/log.h"
#include "cmd/quillmere-host/commands.h"
#include "cmd/quillmere-host/entry.h"
#include "host/machine.h"
#include "features/sound/loopback.h"
#include "platform/windows/winparts/winparts.h"
#include "platform/windows/winwords/words.h"
#include "net/store/folders.h"
#include "platform/windows/winscreen/inject.h"
#include "platform/windows/winscreen/probe.h"
#include "platform/windows/winscreen/system.h"
#include "platform/windows/winscreen/winscreen.h"
#include "platform/windows/winsvc/service.h"

namespace quillmere::cmd {

EntryPlatform CurrentPlatform() {
  EntryPlatform p;
  // The service's folder for the system, and for an administrator where the service is installed.
  const bool service_dir = winsvc::IsSystem() || (winsvc::IsElevated() && winsvc::Installed());
  p.default_dir = service_dir ? winsvc::DataDir() : store::UserDir();
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  std::vector<wchar_t> name(size + 1);
  if (GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) {
    p.host_name = base::Narrow(std::wstring_view(name.data(), size));
  }
  return p;
}

namespace platform {

void PrepareProcess() {
  // No installed place is known to this build yet, so the restriction always applies.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

std::vector<std::string> Arguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &n);
  if (words == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(base::Narrow(words[i]));
  LocalFree(words);
  return out;
}

std::string OsName() { return "windows"; }

std::string OsVersion() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto rtl = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = 284;
  if (rtl == nullptr || rtl(&info) != 0) return "";
  return host::WindowsVersion(info.dwMajorVersion, info.dwBuildNumber);
}

void UseAttentionHook(std::function<bool()> hook) { winscreen::SetAttentionHook(std::move(hook)); }

void KeepConsoleRunning() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return;
  SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE)) | ENABLE_EXTENDED_FLAGS);
}

namespace {

base::Event& Stop() {
  static base::Event* stop = new base::Event;
  return *stop;
}

BOOL WINAPI OnConsoleEvent(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
    Stop().Set();
    return TRUE;
  }
  return FALSE;
}

}  // namespace

void PrepareSignals() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

void WaitForStop() { Stop().WaitFor(base::Context::Background()); }

// The -size and -hz flags serve Linux's virtual screen only.
base::Result<std::shared_ptr<host::screen::Screen>> StartScreen(int, int, int) { return winscreen::NewWindows(); }
void StopPlatform() {}

std::optional<std::pair<int, int>> DisplaySize() { return winscreen::ShownSize(winscreen::WindowsSystem()); }

int PictureTest(const Invocation& inv) {
  const winscreen::ProbeArgs args = winscreen::ParseProbeArgs(inv.args);
  if (base::Status st = winscreen::Probe(inv.out, args.duration, args.hevc, winscreen::WindowsSystem()); !st) {
    inv.err << st.error().message() << "\n";
    return kExitFailed;
  }
  return kExitOk;
}


void RequestStop() { Stop().Set(); }

host::Parts DesktopParts() {
  host::Parts parts;
  parts.notify = winface::Notify;
  parts.show_it = std::string(winwords::Current().show_it);
  parts.show_them = std::string(winwords::Current().show_them);
  parts.clipboard = std::make_shared<winparts::Clipboard>();
  parts.open_url = winparts::OpenURL;
  return parts;
}

namespace {

// One Windows shell for the process: the app service, the agent features and
// the work kind read the same windows.
std::shared_ptr<apps::Shell> TheShell() {
  static std::mutex mu;
  static std::weak_ptr<apps::Shell> one;
  std::lock_guard lock(mu);
  std::shared_ptr<apps::Shell> s = one.lock();
  if (!s) {
    s = apps::NewSystemShell(nullptr);
    one = s;
  }
  return s;
}

}  // namespace

std::shared_ptr<apps::Shell> AppShell() { return TheShell(); }

sound::Recorder SoundRecorder() { return sound::LoopbackRecorder(); }

std::pair<std::chrono::milliseconds, bool> UserIdle() { return agents::resume::SystemIdle(); }
std::pair<bool, bool> ScreenLocked() { return agents::resume::SessionLocked(); }

bool StderrIsSeen() {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  const DWORD type = GetFileType(h);
  if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE) return true;
  // A character device is read only when it is a console: NUL is a character
  // device too, and a log written there is lost.
  DWORD mode = 0;
  return type == FILE_TYPE_CHAR && GetConsoleMode(h, &mode) != 0;
}

bool HasConsole() { return GetConsoleWindow() != nullptr; }

// A console, not any character device: NUL is one too, and nobody types on it.
bool StdinIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

}  // namespace platform
}  // namespace quillmere::cmd
