/*
 * Reads environment variables as wide text and finds the profile folder.
 */
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "core/base/home.h"
#include "core/base/windows_text.h"

namespace quillmere::base {

namespace {

std::wstring FromEnvironment(const wchar_t* name) {
  // Without a buffer the call returns the size including the terminator, so 1 is an empty value
  // and 0 an unset one. The second call returns the length without it.
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n <= 1) return {};
  std::wstring value(n, L'\0');
  const DWORD m = GetEnvironmentVariableW(name, value.data(), n);
  if (m == 0 || m >= n) return {};
  value.resize(m);
  return value;
}

}  // namespace

std::filesystem::path HomeFolder() {
  // Wide all the way: a profile whose name is no valid text is still reached.
  if (std::wstring home = FromEnvironment(L"USERPROFILE"); !home.empty()) return home;
  PWSTR raw = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &raw)) && raw != nullptr) out = raw;
  // The caller frees raw even after a failure; null is allowed.
  CoTaskMemFree(raw);
  return out;
}

std::string EnvText(const char* name) {
  const std::string_view ascii(name);
  return Narrow(FromEnvironment(std::wstring(ascii.begin(), ascii.end()).c_str()));
}

}  // namespace quillmere::base
