#include <windows.h>

#include "agents/activity/tail_file.h"
#include "core/base/path_text.h"
#include "core/base/windows_error.h"

namespace quillmere::agents::activity {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000LL;

}  // namespace

base::Result<FileInfo> StatFile(const std::filesystem::path& path) {
  // No access rights are asked for: this only reads the file's information,
  // and never stands in the way of the program writing it.
  HANDLE h = CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::WindowsError(GetLastError(), "stat", base::PathText(path)));
  BY_HANDLE_FILE_INFORMATION fi{};
  const BOOL ok = GetFileInformationByHandle(h, &fi);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return base::Fail(base::WindowsError(err, "stat", base::PathText(path)));
  FileInfo info;
  info.volume = fi.dwVolumeSerialNumber;
  info.index = (uint64_t(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
  info.size = static_cast<int64_t>((uint64_t(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow);
  const int64_t ticks =
      static_cast<int64_t>((uint64_t(fi.ftLastWriteTime.dwHighDateTime) << 32) | fi.ftLastWriteTime.dwLowDateTime);
  info.modified = base::Time(std::chrono::nanoseconds((ticks - kEpochDifference) * 100));
  return info;
}

}  // namespace quillmere::agents::activity
