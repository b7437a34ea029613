// The machine of the install steps on Windows: the control manager, the
// machine hive of the registry and the system's tools.

#include "platform/windows/winsvc/win.h"

#include <shellapi.h>

#include <thread>

#include "core/base/path_text.h"
#include "core/proc/batch.h"
#include "core/proc/start_windows.h"
#include "platform/windows/winsvc/service.h"

namespace quillmere::winsvc {

namespace fs = std::filesystem;

namespace {

class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ServiceHandle(ServiceHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  ServiceHandle& operator=(ServiceHandle&& o) noexcept {
    if (h_ != nullptr) CloseServiceHandle(h_);
    h_ = std::exchange(o.h_, nullptr);
    return *this;
  }
  ~ServiceHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

class Key {
 public:
  ~Key() {
    if (h != nullptr) RegCloseKey(h);
  }
  HKEY h = nullptr;
};

class WindowsMachine final : public Machine {
 public:
  bool Elevated() override { return IsElevated(); }
  base::Result<fs::path> ProgramPath() override {
    auto p = ThisProgram();
    if (!p) return base::Fail(p.error());
    return fs::path(*p);
  }
  fs::path ProgramDir() override { return winsvc::ProgramDir(); }
  fs::path DataDir() override { return winsvc::DataDir(); }
  fs::path SystemDir() override {
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    return n > 0 && n < MAX_PATH ? fs::path(dir) : fs::path();
  }
  uint32_t Pid() override { return GetCurrentProcessId(); }

  base::Status Connect() override {
    if (scm_) return base::Ok();
    scm_ = ServiceHandle(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm_) return base::Fail(LastError("connecting to the service control manager"));
    return base::Ok();
  }
  bool Exists() override { return static_cast<bool>(Open()); }
  base::Status Create(const ServiceSpec& spec) override {
    const std::wstring name = Wide(kServiceName), display = Wide(spec.display), line = Wide(spec.command_line);
    ServiceHandle svc(CreateServiceW(scm_.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, line.c_str(),
                                     nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!svc) return base::Fail(LastError("CreateService"));
    return Describe(svc, spec);
  }
  base::Status Update(const ServiceSpec& spec) override {
    ServiceHandle svc = Open();
    if (!svc) return base::Fail(LastError("opening the service"));
    DWORD need = 0;
    QueryServiceConfigW(svc.get(), nullptr, 0, &need);
    std::vector<uint8_t> buf(need > 0 ? need : sizeof(QUERY_SERVICE_CONFIGW));
    if (!QueryServiceConfigW(svc.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                             static_cast<DWORD>(buf.size()), &need)) {
      return base::Fail(LastError("reading the service's configuration"));
    }
    const std::wstring display = Wide(spec.display), line = Wide(spec.command_line);
    if (!ChangeServiceConfigW(svc.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, line.c_str(), nullptr,
                              nullptr, nullptr, nullptr, nullptr, display.c_str())) {
      return base::Fail(LastError("writing the service's configuration"));
    }
    return Describe(svc, spec);
  }
  base::Status SetRecovery() override {
    ServiceHandle svc = Open();
    if (!svc) return base::Fail(LastError("opening the service"));
    SC_ACTION actions[] = {{SC_ACTION_RESTART, 2000}, {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = 86400;
    fa.cActions = 3;
    fa.lpsaActions = actions;
    if (!ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
      return base::Fail(LastError("the failure actions"));
    }
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    if (!ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
      return base::Fail(LastError("the failure actions' switch"));
    }
    return base::Ok();
  }
  base::Status Stop() override {
    ServiceHandle svc = Open();
    if (!svc) return base::Fail(LastError("opening the service"));
    SERVICE_STATUS st{};
    if (!ControlService(svc.get(), SERVICE_CONTROL_STOP, &st)) return base::Fail(LastError("stopping the service"));
    return base::Ok();
  }
  base::Result<State> Query() override {
    ServiceHandle svc = Open();
    if (!svc) return base::Fail(LastError("opening the service"));
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(svc.get(), &st)) return base::Fail(LastError("querying the service"));
    if (st.dwCurrentState == SERVICE_STOPPED) return State::kStopped;
    if (st.dwCurrentState == SERVICE_RUNNING) return State::kRunning;
    return State::kOther;
  }
  base::Status Start() override {
    ServiceHandle svc = Open();
    if (!svc) return base::Fail(LastError("opening the service"));
    if (!StartServiceW(svc.get(), 0, nullptr)) return base::Fail(LastError("StartService"));
    return base::Ok();
  }
  base::Status Delete() override {
    ServiceHandle svc = Open();
    if (!svc) return base::Fail(LastError("opening the service"));
    if (!DeleteService(svc.get())) return base::Fail(LastError("DeleteService"));
    return base::Ok();
  }

  ToolRun Run(const fs::path& tool, const std::vector<std::string>& args) override {
    std::vector<std::string> words = {base::PathText(tool)};
    words.insert(words.end(), args.begin(), args.end());
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &inherit, 0)) return {base::Fail(LastError("CreatePipe")), ""};
    Owned read_end(r), write_end(w);
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
    proc::WindowsStart start;
    start.program = base::PathText(tool);
    start.line = proc::WindowsCommandLine(words);
    start.flags = CREATE_NO_WINDOW;
    start.out = start.err = w;
    start.op = "running " + base::PathText(tool.filename());
    auto process = proc::StartWindowsProcess(start);
    if (!process) return {base::Fail(process.error()), ""};
    write_end.Reset();
    std::string output;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(r, buf, sizeof(buf), &n, nullptr) && n > 0) output.append(buf, n);
    WaitForSingleObject(process->Handle(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process->Handle(), &code);
    if (code != 0) return {base::Fail("exit status " + std::to_string(code)), output};
    return {base::Ok(), output};
  }
  base::Status Protect(const fs::path& dir) override { return winsvc::Protect(dir); }
  base::Status RemoveTree(const fs::path& dir) override { return winsvc::RemoveTree(dir); }

  base::Status CreateKey(std::string_view key) override {
    Key k;
    const LSTATUS e = RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(key).c_str(), 0, nullptr, 0,
                                      KEY_READ | KEY_WRITE | KEY_WOW64_64KEY, nullptr, &k.h, nullptr);
    if (e != ERROR_SUCCESS) return base::Fail(SystemError(static_cast<DWORD>(e), "opening " + std::string(key)));
    return base::Ok();
  }
  bool KeyExists(std::string_view key) override {
    Key k;
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(key).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &k.h) == ERROR_SUCCESS;
  }
  std::optional<uint32_t> ReadDword(std::string_view key, std::string_view name) override {
    DWORD v = 0, size = sizeof(v), type = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, Wide(key).c_str(), Wide(name).c_str(), RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY,
                     &type, &v, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    return v;
  }
  std::optional<std::string> ReadString(std::string_view key, std::string_view name) override {
    wchar_t buf[256];
    DWORD size = sizeof(buf), type = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, Wide(key).c_str(), Wide(name).c_str(), RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY,
                     &type, buf, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    return Narrow(buf);
  }
  base::Status WriteDword(std::string_view key, std::string_view name, uint32_t value) override {
    DWORD v = value;
    return Write(key, name, REG_DWORD, &v, sizeof(v));
  }
  base::Status WriteString(std::string_view key, std::string_view name, std::string_view value) override {
    const std::wstring w = Wide(value);
    return Write(key, name, REG_SZ, w.c_str(), static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
  }
  base::Status DeleteValue(std::string_view key, std::string_view name) override {
    Key k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(key).c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &k.h) != ERROR_SUCCESS) {
      return base::Ok();
    }
    RegDeleteValueW(k.h, Wide(name).c_str());
    return base::Ok();
  }
  base::Status DeleteKey(std::string_view key) override {
    const LSTATUS e = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, Wide(key).c_str(), KEY_WOW64_64KEY, 0);
    if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) return base::Fail(SystemError(static_cast<DWORD>(e), "deleting"));
    return base::Ok();
  }

  base::Clock::time_point Now() override { return base::Clock::now(); }
  void Sleep(base::Duration d) override { std::this_thread::sleep_for(d); }

 private:
  ServiceHandle Open() {
    if (!scm_) return ServiceHandle();
    return ServiceHandle(OpenServiceW(scm_.get(), Wide(kServiceName).c_str(), SERVICE_ALL_ACCESS));
  }
  base::Status Describe(const ServiceHandle& svc, const ServiceSpec& spec) {
    std::wstring text = Wide(spec.description);
    SERVICE_DESCRIPTIONW d{text.data()};
    if (!ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &d)) return base::Fail(LastError("the description"));
    return base::Ok();
  }
  base::Status Write(std::string_view key, std::string_view name, DWORD type, const void* data, DWORD size) {
    Key k;
    LSTATUS e = RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                                nullptr, &k.h, nullptr);
    if (e == ERROR_SUCCESS) e = RegSetValueExW(k.h, Wide(name).c_str(), 0, type, static_cast<const BYTE*>(data), size);
    if (e != ERROR_SUCCESS) return base::Fail(SystemError(static_cast<DWORD>(e), "writing " + std::string(name)));
    return base::Ok();
  }

  ServiceHandle scm_;
};

}  // namespace

std::unique_ptr<Machine> ThisMachine() { return std::make_unique<WindowsMachine>(); }

base::Status AsAdministrator(std::span<const std::string> words) {
  const fs::path program = ProgramDir() / kProgramFile;
  std::error_code ec;
  if (!fs::exists(program, ec)) return base::Fail(base::Error::FromSystem(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory), "stat", base::PathText(program)));
  // The command comes after the global flags, whose values may be any word: look for the pair.
  bool copies = false;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    copies = copies || (words[i] == "service" && (words[i + 1] == "install" || words[i + 1] == "replace"));
  }
  if (copies) {
    auto self = ThisProgram();
    if (!self || !fs::equivalent(fs::path(*self), program, ec)) return base::Fail("this copy isn't the installed one");
  }
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return base::Fail(LastError("the system folder"));
  auto params = AdminParameters(program, words);
  if (!params) return base::Fail(params.error());
  const std::wstring cmd = std::wstring(dir) + L"\\cmd.exe";
  const std::wstring wparams = Wide(*params);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.lpVerb = L"runas";
  info.lpFile = cmd.c_str();
  info.lpParameters = wparams.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return base::Fail(LastError("ShellExecuteEx"));
  return base::Ok();
}

}  // namespace quillmere::winsvc
