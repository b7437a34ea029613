/*
 * Reads the maker and product from the registry's BIOS key and lets ModelName settle what to show,
 * with "Windows PC" when the key or the product can't be read.
 */
#include <windows.h>

#include <string>

#include "core/base/windows_text.h"
#include "host/machine.h"

namespace quillmere::host {

namespace {

std::string Value(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return "";
  // The size is in bytes and may count the ending null: "ASUS" stored with it is 10 bytes, so 5
  // characters, which the resize below cuts to 4.
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS) {
    return "";
  }
  text.resize(wcsnlen(text.c_str(), text.size()));
  return base::Narrow(text);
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
