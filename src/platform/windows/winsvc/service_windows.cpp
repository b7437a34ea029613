// The service process: its entry, its answers to the control manager, and
// the queries on the service the rest of the program uses.

#include "platform/windows/winsvc/win.h"

#include <knownfolders.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/base/log.h"
#include "core/logfile/logfile.h"
#include "net/store/folders.h"
#include "platform/windows/winsvc/service.h"

namespace quillmere::winsvc {

namespace fs = std::filesystem;

fs::path DataDir() { return store::ServiceDir(); }

fs::path ProgramDir() {
  PWSTR raw = nullptr;
  fs::path base;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &raw)) && raw != nullptr) base = raw;
  CoTaskMemFree(raw);
  if (!base.is_absolute()) {
    const wchar_t* env = _wgetenv(L"ProgramFiles");
    base = env != nullptr ? fs::path(env) : fs::path();
  }
  if (!base.is_absolute()) base = L"C:\\Program Files";
  return base / L"Quillmere";
}

bool Installed() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return false;
  SC_HANDLE svc = OpenServiceW(scm, L"Quillmere", SERVICE_QUERY_STATUS);
  const bool ok = svc != nullptr;
  if (svc != nullptr) CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  return ok;
}

Owned ProcessToken() {
  HANDLE t = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t)) return {};
  return Owned(t);
}

bool TokenIsSystem() {
  Owned token = ProcessToken();
  if (!token) return false;
  uint8_t buf[256];
  DWORD n = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buf, sizeof(buf), &n)) return false;
  uint8_t system[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(system);
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size)) return false;
  return EqualSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, system) != 0;
}

bool IsElevated() {
  if (IsSystem()) return true;
  Owned token = ProcessToken();
  if (!token) return false;
  TOKEN_ELEVATION e{};
  DWORD n = 0;
  return GetTokenInformation(token.get(), TokenElevation, &e, sizeof(e), &n) && e.TokenIsElevated != 0;
}

namespace {

std::atomic<HANDLE> attention{nullptr};

// Whether the control manager started this process: its parent is services.exe.
bool StartedByControlManager() {
  Owned snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return false;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  std::map<DWORD, std::wstring> names;
  for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
    names[e.th32ProcessID] = e.szExeFile;
  }
  auto it = names.find(parent);
  return it != names.end() && _wcsicmp(it->second.c_str(), L"services.exe") == 0;
}

// The per-session hosts the supervisor starts.
class SessionConsole final : public Console {
 public:
  SessionConsole(std::wstring exe, std::vector<std::string> host_args)
      : exe_(std::move(exe)), host_args_(std::move(host_args)) {}
  uint32_t ActiveSession() override { return WTSGetActiveConsoleSessionId(); }
  base::Result<std::unique_ptr<Child>> Launch(uint32_t session) override {
    auto token = SystemToken(session);
    if (!token) return base::Fail(token.error());
    auto log = logfile::File::Open(DataDir() / "host.log", 4 << 20);
    HANDLE log_handle = log ? reinterpret_cast<HANDLE>((*log)->Fd()) : nullptr;
    std::vector<std::string> words = host_args_;
    words.insert(words.end(), {"service", "host"});
    auto started = StartChild(token->get(), session, exe_, words, log_handle, true, true, {});
    if (log) (void)(*log)->Close();
    if (!started) return base::Fail(started.error());
    return ChildOf(std::move(*started), true);
  }

 private:
  const std::wstring exe_;
  const std::vector<std::string> host_args_;
};

// The one service of this process, as the control manager drives it.
struct ServiceState {
  std::wstring exe;
  std::vector<std::string> host_args;
  SERVICE_STATUS_HANDLE status = nullptr;
  SERVICE_STATUS now{};
  std::mutex mu;
  base::Context stop = base::Context::Background().Child();
  Wake wake;
  Owned stopped{CreateEventW(nullptr, TRUE, FALSE, nullptr)};

  void Report(DWORD state, DWORD accepts = 0) {
    std::lock_guard lock(mu);
    now.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    now.dwCurrentState = state;
    now.dwControlsAccepted = accepts;
    now.dwWin32ExitCode = 0;
    now.dwWaitHint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? 10000 : 0;
    SetServiceStatus(status, &now);
  }
};

ServiceState* the_service = nullptr;

DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
  ServiceState& s = *the_service;
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      SetEvent(s.stopped.get());
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard lock(s.mu);
      SetServiceStatus(s.status, &s.now);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_SESSIONCHANGE:
      s.wake.Signal();
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  ServiceState& s = *the_service;
  s.status = RegisterServiceCtrlHandlerExW(L"Quillmere", Control, nullptr);
  if (s.status == nullptr) return;
  s.Report(SERVICE_START_PENDING);
  SessionConsole console(s.exe, s.host_args);
  Supervisor supervisor(console, [] { return base::Clock::now(); }, [](int status) { ExitProcess(status); });
  std::thread task([&] { supervisor.Run(s.stop, s.wake); });
  s.Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE);
  base::Logf("service: started (%s)", Narrow(s.exe));
  WaitForSingleObject(s.stopped.get(), INFINITE);
  s.Report(SERVICE_STOP_PENDING);
  s.stop.Cancel();
  task.join();
  base::Log("service: stopped");
  s.Report(SERVICE_STOPPED);
}

}  // namespace

base::Status Run(std::span<const std::string> global) {
  if (!StartedByControlManager()) {
    return base::Fail("this is the Quillmere service's own entry: Windows starts it (sc start Quillmere)");
  }
  if (base::Status s = Protect(DataDir()); !s) return s;
  auto log = logfile::File::Use(DataDir() / "service.log", 1 << 20);
  auto exe = ThisProgram();
  if (!exe) return base::Fail(exe.error());
  DeleteFileW((*exe + L".old").c_str());
  static ServiceState state;
  state.exe = *exe;
  state.host_args.assign(global.begin(), global.end());
  the_service = &state;
  wchar_t name[] = L"Quillmere";
  SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return base::Fail(LastError("the service dispatcher"));
  return base::Ok();
}

void UseAttention(uint64_t handle) { attention.store(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle))); }

bool Attention() {
  const HANDLE h = attention.load();
  return h != nullptr && SetEvent(h) != 0;
}

}  // namespace quillmere::winsvc
