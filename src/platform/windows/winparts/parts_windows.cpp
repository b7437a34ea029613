/*
 * Implements the small Windows services of the host: keeping the PC awake, battery state, opening
 * links and files, and starting at sign-in. Links and folders go through the shell, while a file
 * is shown by starting Explorer with it selected. Starting at sign-in rests on two registry values
 * of the current user: the Run entry with the quoted program, and Windows' own switch for it, and
 * both must agree for the answer to be yes.
 */
#include "platform/windows/winparts/winparts.h"

#include <windows.h>
#include <shellapi.h>

#include <filesystem>

#include "core/base/format.h"
#include "core/base/path_text.h"
#include "core/base/windows_error.h"
#include "core/base/windows_text.h"
#include "core/proc/start_windows.h"

namespace quillmere::winparts {

namespace {

constexpr const wchar_t* kRun = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kApproved = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr const wchar_t* kValue = L"Quillmere";

using base::Narrow;
using base::Wide;

// ShellExecute reports success by a value above 32; smaller ones are error codes, kept in the
// message beside the system's error.
base::Status ShellOpen(const std::wstring& target) {
  const auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r > 32) return base::Ok();
  const base::Error cause = base::WindowsError(GetLastError());
  return base::Fail(base::Error::WithCause(base::Sprintf("opening it: %s (%d)", cause.message(), int(r)), cause));
}

// A missing key or value counts as success, so removing twice is fine.
base::Status DeleteValue(const wchar_t* key, const wchar_t* name) {
  HKEY h = nullptr;
  const LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_SET_VALUE, &h);
  if (rc == ERROR_FILE_NOT_FOUND) return base::Ok();
  if (rc != ERROR_SUCCESS) return base::Fail(base::WindowsError(DWORD(rc), "RegOpenKeyEx"));
  const LONG del = RegDeleteValueW(h, name);
  RegCloseKey(h);
  if (del == ERROR_SUCCESS || del == ERROR_FILE_NOT_FOUND) return base::Ok();
  return base::Fail(base::WindowsError(DWORD(del), "RegDeleteValue"));
}

bool TurnedOffInWindows() {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kApproved, 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) return false;
  BYTE data[64] = {};
  DWORD size = sizeof data, type = 0;
  // An odd first byte means switched off: 3 does, 2 doesn't. A missing or empty value means the
  // user hasn't switched it off.
  const bool off = RegQueryValueExW(h, kValue, nullptr, &type, data, &size) == ERROR_SUCCESS && size > 0 &&
                   (data[0] & 1) != 0;
  RegCloseKey(h);
  return off;
}

}  // namespace

Awake::~Awake() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

// Brings the two requests to the wanted state. The handle is created when something is first
// wanted and then kept for later calls.
void Awake::Set(bool system, bool display) {
  std::lock_guard lock(mu_);
  if (handle_ == nullptr) {
    if (!system && !display) return;
    std::wstring text = Wide(reason.empty() ? "Quillmere keeps this PC reachable from your phone" : reason);
    REASON_CONTEXT ctx{};
    ctx.Version = POWER_REQUEST_CONTEXT_VERSION;
    ctx.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
    ctx.Reason.SimpleReasonString = text.data();
    HANDLE h = PowerCreateRequest(&ctx);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;  // tried again at the next Set
    handle_ = h;
  }
  auto bring = [this](POWER_REQUEST_TYPE type, bool want, bool& held) {
    // Windows counts set and clear calls per request, so only changes are passed on; setting twice
    // would need clearing twice.
    if (want && !held) {
      PowerSetRequest(handle_, type);
    } else if (!want && held) {
      PowerClearRequest(handle_, type);
    }
    held = want;
  };
  bring(PowerRequestSystemRequired, system, system_);
  bring(PowerRequestDisplayRequired, display, display_);
}

std::pair<bool, bool> Awake::State() {
  std::lock_guard lock(mu_);
  return {system_, display_};
}

std::pair<bool, int> Battery() {
  SYSTEM_POWER_STATUS s{};
  if (!GetSystemPowerStatus(&s)) return {false, -1};
  // Only a line status of 0 means running on battery; an unknown one doesn't. The system gives 255
  // for an unknown charge, which becomes -1.
  return {s.ACLineStatus == 0, s.BatteryLifePercent <= 100 ? int(s.BatteryLifePercent) : -1};
}

base::Status OpenURL(const std::string& text) {
  auto link = WebLink(text);
  if (!link) return base::Fail(link.error());
  return ShellOpen(Wide(*link));
}

base::Status Show(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = base::PathFromText(path);
  const auto st = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::exists(st)) {
    // A missing file may come without an error code, so one is supplied to keep the failure from
    // reading as success.
    return base::Fail(base::Error::FromSystem(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory),
                                              "stat", path));
  }
  if (std::filesystem::is_directory(st)) return ShellOpen(p.wstring());
  wchar_t dir[MAX_PATH] = {};
  proc::WindowsStart explorer;
  explorer.program = "explorer.exe";
  // The full path keeps the program from being looked up by name. A result of MAX_PATH or more is
  // the size needed, not a path, so the bare name stays.
  if (const UINT n = GetSystemWindowsDirectoryW(dir, MAX_PATH); n > 0 && n < MAX_PATH) {
    explorer.program = Narrow(std::wstring_view(dir, n)) + "\\explorer.exe";
  }
  // Explorer reads its own command line: the path goes in quotes after "/select,", not quoted as an argument.
  explorer.line = "explorer.exe /select,\"" + base::PathText(p.lexically_normal()) + "\"";
  explorer.op = "starting Explorer";
  auto started = proc::StartWindowsProcess(explorer);
  if (!started) return base::Fail(started.error());
  return base::Ok();
}

bool StartsAtSignIn(const std::string& program) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) return false;
  wchar_t data[2048] = {};
  // One character is held back: registry strings may lack their terminating zero, and the zeroed
  // array then still ends the text.
  DWORD size = sizeof data - sizeof(wchar_t), type = 0;
  const bool read = RegQueryValueExW(h, kValue, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) == ERROR_SUCCESS &&
                    type == REG_SZ;
  RegCloseKey(h);
  if (!read) return false;
  // The same quoted form that SetStartAtSignIn writes; an entry with arguments or without quotes
  // doesn't match.
  const std::wstring want = L"\"" + Wide(program) + L"\"";
  return CompareStringOrdinal(data, -1, want.c_str(), -1, TRUE) == CSTR_EQUAL && !TurnedOffInWindows();
}

// Switching off removes the Run entry alone; switching on writes it and then clears the user's
// switch.
base::Status SetStartAtSignIn(const std::string& program, bool on) {
  if (!on) return DeleteValue(kRun, kValue);
  HKEY h = nullptr;
  if (const LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRun, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr);
      rc != ERROR_SUCCESS) {
    return base::Fail(base::WindowsError(DWORD(rc), "RegCreateKeyEx"));
  }
  // In quotes because the value is a command line, and a path such as one under Program Files
  // contains spaces.
  const std::wstring value = L"\"" + Wide(program) + L"\"";
  // The size is in bytes and includes the terminating zero.
  const LONG rc = RegSetValueExW(h, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 DWORD((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS) return base::Fail(base::WindowsError(DWORD(rc), "RegSetValueEx"));
  return DeleteValue(kApproved, kValue);
}

}  // namespace quillmere::winparts
