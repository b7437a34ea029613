/*
 * Reads and sets file times through FILETIME, converting to and from nanoseconds since 1970. Times
 * are kept in 100 ns steps, so a time that was set may read back slightly earlier.
 */
#include <windows.h>

#include "core/base/path_text.h"
#include "core/base/windows_error.h"
#include "net/store/file_system.h"

namespace quillmere::store::internal {

namespace {

// FILETIME counts 100 ns steps from 1601-01-01; Unix time starts 11644473600 s later.
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;

base::Time FromFileTime(const FILETIME& ft) {
  // The low half is unsigned, so it joins the shifted high half without spreading a sign bit over
  // it.
  const int64_t ticks = (int64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return base::Time(std::chrono::nanoseconds((ticks - kUnixEpochTicks) * 100));
}

FILETIME ToFileTime(base::Time t) {
  // 150 ns before 1970 gives -(249 / 100) = -2 steps, that is -200 ns; plain division would round
  // up to -100 ns.
  const int64_t ns = t.time_since_epoch().count();
  // Rounded down to the 100 ns step, also before 1970.
  const int64_t steps = ns >= 0 ? ns / 100 : -((-ns + 99) / 100);
  const uint64_t ticks = uint64_t(steps + kUnixEpochTicks);
  FILETIME ft;
  ft.dwLowDateTime = DWORD(ticks);
  ft.dwHighDateTime = DWORD(ticks >> 32);
  return ft;
}

}  // namespace

base::Result<base::Time> ModTime(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    return base::Fail(base::WindowsError(GetLastError(), "stat", base::PathText(path)));
  }
  return FromFileTime(data.ftLastWriteTime);
}

base::Status SetFileTimes(const std::filesystem::path& path, base::Time t) {
  // The right to write attributes is enough to set times, and the full sharing flags let other
  // processes keep the file open meanwhile.
  HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::WindowsError(GetLastError(), "open", base::PathText(path)));
  const FILETIME ft = ToFileTime(t);
  const BOOL ok = SetFileTime(h, nullptr, &ft, &ft);
  // Read before CloseHandle, which may replace the thread's last error.
  const DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) return base::Fail(base::WindowsError(e, "utimes", base::PathText(path)));
  return base::Ok();
}

bool IsNotFound(const base::Error& error) {
  const int code = error.SystemCode();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

}  // namespace quillmere::store::internal
