#include <windows.h>

#include "core/base/windows_error.h"
#include "net/store/file_lock.h"

namespace quillmere::store::internal {

namespace {

// Locks one byte of the file at path, opened with the sharing given.
base::Result<intptr_t> Locked(const std::filesystem::path& path, LockKind kind, DWORD share) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return base::Fail(base::WindowsError(GetLastError(), "open", path.string()));
  }
  OVERLAPPED at{};
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY;
  if (kind == LockKind::kExclusive) flags |= LOCKFILE_EXCLUSIVE_LOCK;
  // One byte is enough: every holder locks the same one. Nobody reads the file,
  // so the lock being mandatory on Windows stands in no one's way.
  if (!LockFileEx(h, flags, 0, 1, 0, &at)) {
    const DWORD e = GetLastError();
    CloseHandle(h);
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) {
      return base::Fail(base::Error::Wrap(path.string(), LockHeld()));
    }
    return base::Fail(base::WindowsError(e, "lock", path.string()));
  }
  return reinterpret_cast<intptr_t>(h);
}

}  // namespace

base::Result<FileLock> FileLock::Try(const std::filesystem::path& path, LockKind kind) {
  auto h = Locked(path, kind, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (!h) return base::Fail(h.error());
  return FileLock(*h);
}

base::Result<FileLock> FileLock::TryRunning(const std::filesystem::path& dir, LockKind kind) {
  // Windows locks no folder; a file opened without leave to delete it can't be
  // removed or renamed while any holder has it open.
  auto h = Locked(dir / "running.lock", kind, FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (!h) return base::Fail(h.error());
  return FileLock(*h);
}

void FileLock::Release() {
  if (handle_ == kNone) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED at{};
  UnlockFileEx(h, 0, 1, 0, &at);
  CloseHandle(h);
  handle_ = kNone;
}

}  // namespace quillmere::store::internal
