#include <windows.h>

#include "base/files.h"
#include "base/windows_error.h"

namespace quillmere::base {

bool IsBusy(const Error& error) {
  const int code = error.SystemCode();
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_ACCESS_DENIED;
}

namespace internal {

Result<std::string> ReadOnce(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(WindowsError(GetLastError(), "open", path.string()));
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD e = GetLastError();
      CloseHandle(h);
      return Fail(WindowsError(e, "read", path.string()));
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  CloseHandle(h);
  return data;
}

Status RenameOnce(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(WindowsError(GetLastError(), "rename", from.string() + " " + to.string()));
  }
  return Ok();
}

Status WriteNew(const std::filesystem::path& path, std::string_view data, int /*mode*/) {
  // The folder's protected access list, inherited, keeps the file private.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(WindowsError(GetLastError(), "open", path.string()));
  auto fail = [&](const char* op) {
    const DWORD e = GetLastError();
    CloseHandle(h);
    DeleteFileW(path.c_str());
    return Fail(WindowsError(e, op, path.string()));
  };
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 30));
    if (!WriteFile(h, data.data() + done, want, &n, nullptr)) return fail("write");
    done += n;
  }
  if (!FlushFileBuffers(h)) return fail("sync");
  CloseHandle(h);
  return Ok();
}

}  // namespace internal
}  // namespace quillmere::base
