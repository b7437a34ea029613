#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "cmd/quillmere-host/entry.h"

namespace quillmere::cmd {

EntryPlatform CurrentPlatform() {
  EntryPlatform p;
  // The user's own folder: "Quillmere" under the local application-data folder.
  if (const wchar_t* local = _wgetenv(L"LOCALAPPDATA"); local != nullptr && local[0] != L'\0') {
    p.default_dir = (std::filesystem::path(local) / L"Quillmere").string();
  }
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  std::vector<wchar_t> name(size + 1);
  if (GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) {
    p.host_name = std::filesystem::path(std::wstring(name.data(), size)).string();
  }
  return p;
}

}  // namespace quillmere::cmd
