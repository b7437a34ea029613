/*
 * Does the file work through Win32 calls and turns their failures into Errors whose codes IsBusy
 * can judge later. Each operation tries once; waiting and trying again is left to the caller. An
 * opened handle belongs to a ReadOnlyFile until its destructor runs, while WriteNew closes its own
 * handle before it returns, also on failure.
 */
#include <windows.h>

#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/windows_error.h"

namespace quillmere::base {

// Access denied counts as busy too, so a refusal for lack of rights is also retried before it is
// returned.
bool IsBusy(const Error& error) {
  const int code = error.SystemCode();
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_ACCESS_DENIED;
}

Result<ReadOnlyFile> ReadOnlyFile::Open(const std::filesystem::path& path) {
  // A folder is not opened at all (its refusal would read as a busy file);
  // a device or a pipe is refused once opened, before any read can wait on it.
  if (const DWORD attributes = GetFileAttributesW(path.c_str());
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Fail(internal::NotRegular(path));
  }
  // A missing path gets past the check above, as its attributes are invalid, and fails here with
  // the system's code. Sharing all three ways lets others write, rename or delete the file while
  // it is open.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(WindowsError(GetLastError(), "open", PathText(path)));
  if (GetFileType(h) != FILE_TYPE_DISK) {
    // No ReadOnlyFile owns the handle yet, so it is closed by hand.
    CloseHandle(h);
    return Fail(internal::NotRegular(path));
  }
  return ReadOnlyFile(reinterpret_cast<intptr_t>(h));
}

ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<size_t> ReadOnlyFile::ReadAt(int64_t offset, char* out, size_t n) {
  OVERLAPPED ov{};
  // The 64-bit offset goes in as two halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
  ov.Offset = static_cast<DWORD>(uint64_t(offset) & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(uint64_t(offset) >> 32);
  const DWORD want = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(n);
  DWORD got = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), out, want, &got, &ov)) {
    const DWORD err = GetLastError();
    // Reading at an explicit offset past the end fails with this code, which becomes the promised
    // 0.
    if (err == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(WindowsError(err, "read"));
  }
  return static_cast<size_t>(got);
}

namespace internal {

Status RenameOnce(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(WindowsError(GetLastError(), "rename", PathText(from) + " " + PathText(to)));
  }
  return Ok();
}

Status WriteNew(const std::filesystem::path& path, std::string_view data, int /*mode*/, bool replace) {
  // The folder's protected access list, inherited, keeps the file private.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, replace ? CREATE_ALWAYS : CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(WindowsError(GetLastError(), "open", PathText(path)));
  auto fail = [&](const char* op) {
    // Taken first, because the cleanup calls below may overwrite the thread's last error.
    const DWORD e = GetLastError();
    CloseHandle(h);
    if (!replace) DeleteFileW(path.c_str());
    return Fail(WindowsError(e, op, PathText(path)));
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
