/*
 * Asks Windows for the running program's path, growing the buffer until it fits.
 */
#include <windows.h>

#include "base/windows_error.h"
#include "base/windows_text.h"
#include "direct/own_program_testing.h"

namespace quillmere::direct {

base::Result<std::string> OwnProgram() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return base::Fail(base::WindowsError(GetLastError(), "GetModuleFileName"));
    // A cut-off path returns the full buffer size, so only a smaller count is complete.
    if (n < path.size()) {
      path.resize(n);
      return base::Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace quillmere::direct
