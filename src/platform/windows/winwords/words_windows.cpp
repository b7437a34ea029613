#include <windows.h>

#include "platform/windows/winwords/words.h"

namespace quillmere::winwords {

unsigned InterfaceLanguage() {
  using Fn = LANGID(WINAPI*)();
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto fn = kernel ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetUserDefaultUILanguage")))
                   : nullptr;
  return fn ? fn() : 0;
}

}  // namespace quillmere::winwords
