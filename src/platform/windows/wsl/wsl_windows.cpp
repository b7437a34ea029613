// The current user's WSL registry key and wsl.exe's list of running distributions.

#include <windows.h>

#include <chrono>
#include <cwchar>

#include "core/base/windows_text.h"
#include "core/proc/run.h"
#include "platform/windows/wsl/wsl.h"

namespace quillmere::wsl::internal {

namespace {

std::optional<DWORD> Dword(HKEY key, const wchar_t* name) {
  DWORD v = 0, size = sizeof v, type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
      type != REG_DWORD) {
    return std::nullopt;
  }
  return v;
}

std::string Environment(const char* name) {
  const DWORD n = GetEnvironmentVariableA(name, nullptr, 0);
  if (n == 0) return "";
  std::string v(n, '\0');
  v.resize(GetEnvironmentVariableA(name, v.data(), n));
  return v;
}

}  // namespace

std::vector<Registered> ReadRegistered() {
  std::vector<Registered> out;
  HKEY root;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Lxss", 0,
                    KEY_ENUMERATE_SUB_KEYS | KEY_READ, &root) != ERROR_SUCCESS) {
    return out;
  }
  for (DWORD i = 0;; ++i) {
    wchar_t sub[256];
    DWORD len = 256;
    if (RegEnumKeyExW(root, i, sub, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY key;
    if (RegOpenKeyExW(root, sub, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) continue;
    wchar_t name[512];
    DWORD size = sizeof name, type = 0;
    std::string distro;
    if (RegQueryValueExW(key, L"DistributionName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
      size_t n = size / sizeof(wchar_t);
      while (n > 0 && name[n - 1] == L'\0') --n;
      distro = base::Narrow(std::wstring_view(name, n));
    }
    const auto state = Dword(key, L"State");
    if (!distro.empty() && (!state || *state == 1)) {
      out.push_back({distro, Dword(key, L"DefaultUid").value_or(0), int(Dword(key, L"Version").value_or(1))});
    }
    RegCloseKey(key);
  }
  RegCloseKey(root);
  return out;
}

std::optional<std::string> ListRunning() {
  std::string root = Environment("SystemRoot");
  if (root.empty()) root = "C:\\Windows";
  proc::Command cmd;
  cmd.program = root + "\\System32\\wsl.exe";
  cmd.args = {"wsl.exe", "--list", "--running", "--quiet"};
  std::vector<std::string> env;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) env.push_back(base::Narrow(p));
    FreeEnvironmentStringsW(block);
  }
  env.push_back("WSL_UTF8=1");
  cmd.env = env;
  proc::RunLimits limits;
  limits.time = std::chrono::seconds(5);
  auto ran = proc::RunCapture(base::Context::Background(), std::move(cmd), limits);
  if (!ran || ran->status != 0) return std::nullopt;
  return std::move(ran->out);
}

}  // namespace quillmere::wsl::internal
