#include <windows.h>

#include <string>

#include "core/base/windows_error.h"
#include "core/proc/proc.h"

namespace quillmere::proc {

base::Result<std::filesystem::path> RunningProgram() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Fail(base::WindowsError(GetLastError(), "GetModuleFileName"));
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    // Long paths reach 32,767 characters; a module's path is never longer.
    if (buf.size() > 32768) return base::Fail("the program's path is too long");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace quillmere::proc
