/*
 * Finds the data folders by asking the system first, then the environment, then a fallback path.
 * Known and Env turn a failure or a relative path into an empty one, which sends the caller on to
 * its next choice.
 */
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <filesystem>

#include "net/store/folders.h"

#include "core/base/home.h"

namespace quillmere::store {

namespace {

std::filesystem::path Known(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &raw)) && raw != nullptr) out = raw;
  // Freed after a failed call too; CoTaskMemFree accepts null.
  CoTaskMemFree(raw);
  return out.is_absolute() ? out : std::filesystem::path();
}

std::filesystem::path Env(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  std::filesystem::path out = v != nullptr ? std::filesystem::path(v) : std::filesystem::path();
  return out.is_absolute() ? out : std::filesystem::path();
}

}  // namespace

std::filesystem::path UserDir() {
  std::filesystem::path base = Known(FOLDERID_LocalAppData);
  if (base.empty()) base = Env(L"LOCALAPPDATA");
  if (base.empty()) {
    const std::filesystem::path home = base::HomeFolder();
    if (home.empty()) return {};
    base = home / L"AppData" / L"Local";
  }
  return base / L"Quillmere";
}

std::filesystem::path ServiceDir() {
  std::filesystem::path base = Known(FOLDERID_ProgramData);
  if (base.empty()) base = Env(L"ProgramData");
  // This last choice means the service folder is never empty, while UserDir returns empty when no
  // home is known.
  if (base.empty()) base = L"C:\\ProgramData";
  return base / L"Quillmere";
}

}  // namespace quillmere::store
