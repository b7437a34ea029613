#include <windows.h>

#include <algorithm>

#include "core/base/path_text.h"
#include "core/base/windows_error.h"
#include "net/update/files.h"

namespace quillmere::update {

std::optional<Identity> IdentityOf(const fs::path& path) {
  HANDLE h = CreateFileW(path.wstring().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return Identity{info.dwVolumeSerialNumber,
                  (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

base::Result<NewFile> NewFile::Make(const fs::path& path) {
  HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::WindowsError(GetLastError(), "open", base::PathText(path)));
  return NewFile(path, reinterpret_cast<intptr_t>(h));
}

base::Status NewFile::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 20));
    DWORD n = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data.data() + done, chunk, &n, nullptr) || n == 0) {
      return base::Fail(base::WindowsError(GetLastError(), "write", base::PathText(path_)));
    }
    done += n;
  }
  return {};
}

base::Status NewFile::Close(bool flush) {
  if (handle_ == kNone) return {};
  DWORD err = 0;
  if (flush && !FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) err = GetLastError();
  if (!CloseHandle(reinterpret_cast<HANDLE>(handle_)) && err == 0) err = GetLastError();
  handle_ = kNone;
  if (err != 0) return base::Fail(base::WindowsError(err, "write", base::PathText(path_)));
  return {};
}

NewFile::~NewFile() {
  if (handle_ == kNone) return;
  (void)Close(false);
  DeleteFileW(path_.wstring().c_str());
}

}  // namespace quillmere::update
