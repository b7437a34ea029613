/*
 * Reads USERPROFILE as wide characters and narrows it.
 */
#include <windows.h>

#include <array>

#include "agents/home.h"
#include "core/base/windows_text.h"

namespace quillmere::agents {

std::string HomeFolder() {
  std::array<wchar_t, 32768> buf{};
  const DWORD n = GetEnvironmentVariableW(L"USERPROFILE", buf.data(), static_cast<DWORD>(buf.size()));
  // Zero means unset or empty; a count past the buffer means the value did not fit.
  return n > 0 && n < buf.size() ? base::Narrow(std::wstring_view(buf.data(), n)) : std::string();
}

}  // namespace quillmere::agents
