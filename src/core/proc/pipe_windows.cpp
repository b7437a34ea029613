#include <windows.h>

#include "core/base/windows_error.h"
#include "core/proc/pipe.h"

namespace quillmere::proc {

base::Result<Pipe> MakePipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return base::Fail(base::WindowsError(GetLastError(), "pipe"));
  return Pipe{reinterpret_cast<NativeHandle>(r), reinterpret_cast<NativeHandle>(w)};
}

base::Result<size_t> ReadSome(NativeHandle h, char* out, size_t n) {
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(h), out, DWORD(n), &got, nullptr)) {
    const DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE) return size_t(0);
    return base::Fail(base::WindowsError(e, "read"));
  }
  return size_t(got);
}

base::Status WriteAll(NativeHandle h, std::string_view data) {
  while (!data.empty()) {
    DWORD put = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(h), data.data(), DWORD(data.size()), &put, nullptr)) {
      return base::Fail(base::WindowsError(GetLastError(), "write"));
    }
    data.remove_prefix(put);
  }
  return base::Ok();
}

void CloseHandle(NativeHandle& h) {
  if (h != kNullDevice) ::CloseHandle(reinterpret_cast<HANDLE>(h));
  h = kNullDevice;
}

}  // namespace quillmere::proc
