#include <windows.h>

#include <string>

#include "host/machine.h"

namespace quillmere::host {

namespace {

std::string Value(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return "";
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS) {
    return "";
  }
  text.resize(wcsnlen(text.c_str(), text.size()));
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? size_t(n - 1) : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::string Model() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\BIOS", 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return "Windows PC";
  }
  const std::string manufacturer = Value(key, L"SystemManufacturer");
  const std::string product = Value(key, L"SystemProductName");
  RegCloseKey(key);
  return ModelName(manufacturer, product, "Windows PC");
}

}  // namespace quillmere::host
