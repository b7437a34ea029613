#include <windows.h>

#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/windows_error.h"
#include "core/logfile/logfile.h"

namespace quillmere::logfile::internal {

namespace {

std::atomic<HANDLE> crash_handle{INVALID_HANDLE_VALUE};

void WriteRaw(HANDLE h, const char* text) {
  DWORD n = 0;
  WriteFile(h, text, static_cast<DWORD>(std::strlen(text)), &n, nullptr);
}

LONG WINAPI OnUnhandled(EXCEPTION_POINTERS* info) {
  HANDLE h = crash_handle.load();
  if (h != INVALID_HANDLE_VALUE) {
    char line[96];
    std::snprintf(line, sizeof line, "crash: exception 0x%08lx at %p\n", info->ExceptionRecord->ExceptionCode,
                  info->ExceptionRecord->ExceptionAddress);
    WriteRaw(h, line);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

void OnTerminate() {
  HANDLE h = crash_handle.load();
  if (h != INVALID_HANDLE_VALUE) WriteRaw(h, "crash: terminate called\n");
  std::abort();
}

bool NotRegularAttributes(DWORD attributes) {
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0;
}

// A regular file at path opened with the access and disposition, never through a link or junction: the reparse
// point itself is what opens (FILE_FLAG_OPEN_REPARSE_POINT), so a dangling one creates nothing, and it is refused.
base::Result<HANDLE> OpenRegular(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  const std::wstring& wide = path.native();
  HANDLE h = CreateFileW(wide.c_str(), access | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A folder refuses the open itself (as access denied): it is named for what it is.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && NotRegularAttributes(attributes)) {
      return base::Fail(base::Error::Wrap(base::PathText(path), base::ErrNotRegularFile()));
    }
    return base::Fail(base::WindowsError(error, "open", base::PathText(path)));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      NotRegularAttributes(info.dwFileAttributes)) {
    ::CloseHandle(h);
    return base::Fail(base::Error::Wrap(base::PathText(path), base::ErrNotRegularFile()));
  }
  return h;
}

}  // namespace

base::Result<Handle> OpenAppend(const std::filesystem::path& path) {
  auto h = OpenRegular(path, FILE_APPEND_DATA, OPEN_ALWAYS);
  if (!h) return base::Fail(h.error());
  return reinterpret_cast<Handle>(*h);
}

base::Result<int64_t> SizeOf(Handle h) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(h), &size)) return base::Fail(base::WindowsError(GetLastError(), "stat"));
  return static_cast<int64_t>(size.QuadPart);
}

base::Result<size_t> WriteAll(Handle h, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(h), bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n,
                   nullptr)) {
      if (done > 0) return done;
      return base::Fail(base::WindowsError(GetLastError(), "write"));
    }
    done += n;
  }
  return done;
}

base::Status CloseHandle(Handle h) {
  if (!::CloseHandle(reinterpret_cast<HANDLE>(h))) return base::Fail(base::WindowsError(GetLastError(), "close"));
  return base::Ok();
}

base::Status TruncateInPlace(const std::filesystem::path& path) {
  // Cut only once the handle shows a regular file: TRUNCATE_EXISTING would cut whatever the open met.
  auto h = OpenRegular(path, GENERIC_WRITE, OPEN_EXISTING);
  if (!h) return base::Fail(h.error());
  LARGE_INTEGER start{};
  const bool cut = SetFilePointerEx(*h, start, nullptr, FILE_BEGIN) && SetEndOfFile(*h);
  const DWORD error = GetLastError();
  ::CloseHandle(*h);
  if (!cut) return base::Fail(base::WindowsError(error, "truncate", base::PathText(path)));
  return base::Ok();
}

Handle Inheritable(Handle h) {
  SetHandleInformation(reinterpret_cast<HANDLE>(h), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return h;
}

void SetCrashOutput(Handle h) {
  static const bool installed = [] {
    SetUnhandledExceptionFilter(OnUnhandled);
    std::set_terminate(OnTerminate);
    return true;
  }();
  (void)installed;
  crash_handle.store(h == kNoHandle ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(h));
}

void QuietStdio() {
  HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  if (null == INVALID_HANDLE_VALUE) return;
  // The previous handles stay open for the rest of the run.
  SetStdHandle(STD_OUTPUT_HANDLE, null);
  SetStdHandle(STD_ERROR_HANDLE, null);
  std::freopen("NUL", "w", stdout);
  std::freopen("NUL", "w", stderr);
}

}  // namespace quillmere::logfile::internal
