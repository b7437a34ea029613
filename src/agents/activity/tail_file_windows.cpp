#include <windows.h>

#include "agents/activity/tail_file.h"
#include "base/windows_error.h"

namespace quillmere::activity {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000LL;

}  // namespace

base::Result<FileInfo> StatFile(const std::filesystem::path& path) {
  // No access rights are asked for: this only reads the file's information,
  // and never stands in the way of the program writing it.
  HANDLE h = CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::WindowsError(GetLastError(), "stat", path.string()));
  BY_HANDLE_FILE_INFORMATION fi{};
  const BOOL ok = GetFileInformationByHandle(h, &fi);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return base::Fail(base::WindowsError(err, "stat", path.string()));
  FileInfo info;
  info.volume = fi.dwVolumeSerialNumber;
  info.index = (uint64_t(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
  info.size = static_cast<int64_t>((uint64_t(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow);
  const int64_t ticks =
      static_cast<int64_t>((uint64_t(fi.ftLastWriteTime.dwHighDateTime) << 32) | fi.ftLastWriteTime.dwLowDateTime);
  info.modified = base::Time(std::chrono::nanoseconds((ticks - kEpochDifference) * 100));
  return info;
}

base::Result<ReadOnlyFile> ReadOnlyFile::Open(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::WindowsError(GetLastError(), "open", path.string()));
  return ReadOnlyFile(reinterpret_cast<intptr_t>(h));
}

ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

base::Result<size_t> ReadOnlyFile::ReadAt(int64_t offset, char* out, size_t n) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(uint64_t(offset) & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(uint64_t(offset) >> 32);
  const DWORD want = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(n);
  DWORD got = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), out, want, &got, &ov)) {
    const DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return size_t{0};
    return base::Fail(base::WindowsError(err, "read"));
  }
  return static_cast<size_t>(got);
}

}  // namespace quillmere::activity
