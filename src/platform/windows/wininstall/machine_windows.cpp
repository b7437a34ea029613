// The install's system calls on Windows: processes, the user's registry
// hive, the shell's link object and the hidden removal script.

// The install's headers first: they bring Asio, whose Winsock headers must come before windows.h.
#include "platform/windows/wininstall/install.h"
#include "core/base/windows_text.h"
#include "platform/windows/wininstall/world.h"

#include <filesystem>
#include <thread>

#include "core/base/format.h"
#include "core/base/windows_error.h"
#include "core/proc/batch.h"
#include "core/proc/proc.h"
#include "core/proc/start_windows.h"
#include "platform/windows/wincom/com_windows.h"
#include "platform/windows/wininstall/winpath.h"
#include "platform/windows/winparts/winparts.h"
#include "platform/windows/winui/dialogs.h"
#include "platform/windows/winui/icon.h"

#include <windows.h>
#include <tlhelp32.h>

namespace quillmere::wininstall {

namespace {

constexpr const wchar_t* kEnvironment = L"Environment";

using base::Narrow;

// Registry functions return their error code directly instead of setting GetLastError, so the code
// is handed in.
tl::unexpected<base::Error> Win(LONG rc, std::string_view op) { return base::Fail(base::WindowsError(DWORD(rc), op)); }

// The registry wants the size in bytes with the ending zero counted: "C:\A" is 4 characters, so (4
// + 1) * 2 = 10 bytes.
base::Status SetString(HKEY key, const std::wstring& name, const std::wstring& text, DWORD type) {
  const LONG rc = RegSetValueExW(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                                 DWORD((text.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return Win(rc, "RegSetValueEx " + Narrow(name));
  return {};
}

// IShellLinkW's and IPersistFile's methods by their place in the tables.
enum : unsigned { kSetDescription = 7, kSetWorkingDirectory = 9, kSetIconLocation = 17, kSetPath = 20 };
// Places count from 0 and include inherited methods: three of IUnknown, then IPersist's one, so
// IsDirty is 4, Load 5 and Save 6. A wrong number would call another method with these arguments.
enum : unsigned { kQueryInterface = 0, kSave = 6 };

// Fills in a shell link object and saves it through its IPersistFile side. Each call runs only if
// the one before succeeded, so out holds the first failure and a half-filled link is never saved.
base::Status WriteLink(const ShortcutLink& s) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  base::Status out;
  {
    auto link = wincom::Create(wincom::ParseGuid("00021401-0000-0000-C000-000000000046"),
                               wincom::ParseGuid("000214F9-0000-0000-C000-000000000046"));
    if (!link) {
      out = base::Fail(link.error());
    } else {
      const std::wstring target = winui::Wide(s.target), folder = winui::Wide(s.folder), icon = winui::Wide(s.icon),
                         description = winui::Wide(s.description), path = winui::Wide(s.link);
      out = wincom::Failed(uint32_t(wincom::Call(*link, kSetPath, target.c_str())), "SetPath");
      if (out) out = wincom::Failed(uint32_t(wincom::Call(*link, kSetWorkingDirectory, folder.c_str())), "SetWorkingDirectory");
      if (out) out = wincom::Failed(uint32_t(wincom::Call(*link, kSetIconLocation, icon.c_str(), 0)), "SetIconLocation");
      if (out) out = wincom::Failed(uint32_t(wincom::Call(*link, kSetDescription, description.c_str())), "SetDescription");
      if (out) {
        const GUID persist = wincom::ToGUID(wincom::ParseGuid("0000010B-0000-0000-C000-000000000046"));
        void* file = nullptr;
        out = wincom::Failed(uint32_t(wincom::Call(*link, kQueryInterface, &persist, &file)), "QueryInterface");
        if (out) out = wincom::Failed(uint32_t(wincom::Call(file, kSave, path.c_str(), TRUE)), "Save");
        wincom::Free(file);
      }
      wincom::Free(*link);
    }
  }
  // Only a successful CoInitializeEx may be balanced, and S_FALSE counts as success. The block
  // above ends first, so the COM objects are released while COM is still up.
  if (SUCCEEDED(init)) CoUninitialize();
  return out;
}

class WindowsMachine : public Machine {
 public:
  // Walks a snapshot of all processes and ends those with one of the two program names whose image
  // lies in folder. A copy running from elsewhere is left alone, and so is a process that can't be
  // opened.
  int StopRunning(const std::string& folder) override {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    int count = 0;
    PROCESSENTRY32W e{};
    // Process32FirstW fails unless the size is set beforehand.
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
      // The installer or uninstaller may itself bear the name and run from the folder; it must not
      // end itself.
      if (e.th32ProcessID == GetCurrentProcessId()) continue;
      const std::string name = Narrow(e.szExeFile);
      if (!winpath::Same(name, kAppName) && !winpath::Same(name, kCliName)) continue;
      // One right for each use below: ending the process, asking for its image path and waiting on
      // it.
      HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                             e.th32ProcessID);
      if (h == nullptr) continue;
      // Room for the longest path Windows allows. The call sets n to the length without the ending
      // zero, and the string is cut to that, or to nothing on failure.
      std::wstring image(32768, L'\0');
      DWORD n = DWORD(image.size());
      image.resize(QueryFullProcessImageNameW(h, 0, image.data(), &n) ? n : 0);
      if (Inside(folder, Narrow(image)) && TerminateProcess(h, 1)) {
        // TerminateProcess returns before the process is gone, and its file stays in use until
        // then. The wait, at most 15 seconds, lets the caller replace or remove the file.
        WaitForSingleObject(h, 15000);
        ++count;
      }
      CloseHandle(h);
    }
    CloseHandle(snap);
    return count;
  }

  base::Status SetStartAtSignIn(const std::string& app, bool on) override {
    return winparts::SetStartAtSignIn(app, on);
  }

  // COM's apartment belongs to a thread: the whole call runs on one of its own.
  base::Status Shortcut(const ShortcutLink& link) override {
    std::error_code ec;
    // The error isn't looked at here: if the folder can't be made, saving the link fails and
    // reports it.
    std::filesystem::create_directories(winpath::OnDisk(winpath::Dir(link.link)), ec);
    base::Status out;
    // Joined at once, so the references to link and out stay valid while the thread runs.
    std::thread([&] { out = WriteLink(link); }).join();
    return out;
  }

  base::Result<std::optional<PathValue>> ReadUserPath() override {
    HKEY key = nullptr;
    // Opens the key or makes it when missing, so a missing key ends as "no Path" and not as an
    // error.
    if (LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, kEnvironment, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                  nullptr, &key, nullptr);
        rc != ERROR_SUCCESS) {
      return Win(rc, "RegCreateKeyEx Environment");
    }
    DWORD type = 0, size = 0;
    // The first query only asks for the size; the second fetches the text.
    LONG rc = RegQueryValueExW(key, L"Path", nullptr, &type, nullptr, &size);
    std::wstring text;
    if (rc == ERROR_SUCCESS) {
      // One character more than asked for. With 10 bytes stored, the buffer gets 10 / 2 + 1 = 6
      // characters; after the read it is cut to 5, and the loop takes off the ending zero, leaving
      // 4. Registry text may come with or without such zeros, so both are handled.
      text.resize(size / sizeof(wchar_t) + 1);
      size = DWORD(text.size() * sizeof(wchar_t));
      rc = RegQueryValueExW(key, L"Path", nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
      text.resize(size / sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0') text.pop_back();
    }
    RegCloseKey(key);
    // Only a value that isn't there counts as no Path. Any other error must be returned, because
    // SetUserPath would otherwise start from empty and write the folder over the user's whole
    // Path.
    if (rc == ERROR_FILE_NOT_FOUND) return std::optional<PathValue>();
    if (rc != ERROR_SUCCESS) return Win(rc, "RegQueryValueEx Path");
    if (type != REG_SZ && type != REG_EXPAND_SZ) return base::Failf("the user's Path isn't text (type %d)", int(type));
    return std::optional<PathValue>(PathValue{Narrow(text), type == REG_EXPAND_SZ});
  }

  base::Status WriteUserPath(const PathValue& value) override {
    HKEY key = nullptr;
    if (LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, kEnvironment, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
        rc != ERROR_SUCCESS) {
      return Win(rc, "RegCreateKeyEx Environment");
    }
    // The type is kept as it was read: with REG_SZ, a part such as %USERPROFILE% would no longer
    // be expanded.
    auto s = SetString(key, L"Path", winui::Wide(value.text), value.expandable ? REG_EXPAND_SZ : REG_SZ);
    RegCloseKey(key);
    return s;
  }

  void SettingChanged(const std::string& area) override {
    const std::wstring w = winui::Wide(area);
    DWORD_PTR result = 0;
    // Waits for the windows' answers, so w outlives its use. The limit of 5000 milliseconds
    // applies to each window, and hung ones are skipped, so one stuck program can't block the
    // install.
    SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(w.c_str()), SMTO_ABORTIFHUNG,
                        5000, &result);
  }

  base::Status WriteUninstallEntry(const std::vector<Value>& values) override {
    HKEY key = nullptr;
    const std::wstring place = winui::Wide(kUninstallKey);
    if (LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, place.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
        rc != ERROR_SUCCESS) {
      return Win(rc, "RegCreateKeyEx");
    }
    base::Status out;
    for (const Value& v : values) {
      const std::wstring name = winui::Wide(v.name);
      if (v.is_number) {
        // A DWORD of its own, so the address and size handed over are the 4 bytes REG_DWORD
        // demands.
        const DWORD n = v.number;
        if (LONG rc = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n);
            rc != ERROR_SUCCESS) {
          out = Win(rc, "RegSetValueEx " + v.name);
        }
      } else {
        out = SetString(key, name, winui::Wide(v.text), REG_SZ);
      }
      // Stops at the first failure; values written before it stay in the key.
      if (!out) break;
    }
    RegCloseKey(key);
    return out;
  }

  base::Status DeleteUninstallEntry() override {
    const std::wstring place = winui::Wide(kUninstallKey);
    // Removes the key with its values, but fails if it has subkeys.
    const LONG rc = RegDeleteKeyW(HKEY_CURRENT_USER, place.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return Win(rc, "RegDeleteKey");
    return {};
  }

  // The folder travels in the environment and is read as a literal path, never as script text.
  base::Status RemoveAfterExit(const std::string& folder) override {
    wchar_t system[MAX_PATH] = {};
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    // The full path keeps a powershell.exe elsewhere on the search path from being picked. A
    // result of MAX_PATH or more is the size that would have been needed, not a length, so the
    // bare name is used then.
    const std::string shell = n > 0 && n < MAX_PATH
                                  ? Narrow(system) + "\\WindowsPowerShell\\v1.0\\powershell.exe"
                                  : std::string("powershell.exe");
    // Tries once a second, up to 30 times, since files of this process can't be deleted until it
    // ends; it stops as soon as the folder is gone.
    const std::string script =
        "for ($i = 0; $i -lt 30; $i++) { Start-Sleep 1; Remove-Item -Recurse -Force -LiteralPath $env:QM_REMOVE "
        "-ErrorAction SilentlyContinue; if (-not (Test-Path -LiteralPath $env:QM_REMOVE)) { break } }";
    proc::WindowsStart start;
    if (n > 0) start.program = shell;
    start.line = proc::WindowsCommandLine({shell, "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", script});
    start.flags = CREATE_NO_WINDOW;
    // This process's environment with QM_REMOVE added (any earlier one left out).
    start.env.emplace();
    for (std::string& e : proc::Environment()) {
      // Compared without regard to case, as Windows treats variable names; the 10 characters
      // include the equals sign, so a longer name isn't caught.
      if (_strnicmp(e.c_str(), "QM_REMOVE=", 10) != 0) start.env->push_back(std::move(e));
    }
    start.env->push_back("QM_REMOVE=" + folder);
    wchar_t temp[MAX_PATH + 1] = {};
    // Windows won't remove a folder that is some process's current one, so the script must not
    // inherit the program folder as its own.
    if (GetTempPathW(MAX_PATH + 1, temp) > 0) start.folder = Narrow(temp);
    start.op = "CreateProcess " + shell;
    // Success means only that the script started; nothing reports back whether the folder went
    // away.
    if (auto started = proc::StartWindowsProcess(start); !started) return base::Fail(started.error());
    return {};
  }

  std::string_view Icon() override { return winui::IconFile(); }
};

}  // namespace

std::unique_ptr<Machine> ThisMachine() { return std::make_unique<WindowsMachine>(); }

// Reads the machine-wide value from the registry, because a program running under emulation sees
// the emulated architecture in its own environment. A missing or non-text value gives the empty
// string.
std::string Native() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return "";
  }
  wchar_t value[64] = {};
  // Holds back one character, 128 - 2 = 126 bytes, so the zeroed buffer always ends in a zero even
  // if the stored text doesn't.
  DWORD size = sizeof value - sizeof(wchar_t), type = 0;
  const LONG rc = RegQueryValueExW(key, L"PROCESSOR_ARCHITECTURE", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return "";
  return ArchitectureWord(Narrow(value));
}

}  // namespace quillmere::wininstall
