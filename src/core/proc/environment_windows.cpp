#include <windows.h>

#include "core/base/windows_text.h"
#include "core/proc/proc.h"

namespace quillmere::proc {

// From the wide block, so that a value outside the ANSI code page reaches a started program as it is (the C
// runtime's narrow copy holds ANSI text, which the start would misread as UTF-8).
std::vector<std::string> Environment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) out.push_back(base::Narrow(e));
  FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace quillmere::proc
