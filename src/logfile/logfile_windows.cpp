/*
 * Implements a log file's low-level operations on Win32 handles, along with a last-gasp crash line
 * and a way to silence standard output. Handle is an integer-like form of HANDLE, cast back at
 * each call, and failures become base errors built from GetLastError. SetCrashOutput publishes a
 * handle through an atomic that the two crash hooks read.
 */
#include <windows.h>

#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include "base/windows_error.h"
#include "logfile/logfile.h"

namespace quillmere::logfile::internal {

namespace {

std::atomic<HANDLE> crash_handle{INVALID_HANDLE_VALUE};

void WriteRaw(HANDLE h, const char* text) {
  DWORD n = 0;
  WriteFile(h, text, static_cast<DWORD>(std::strlen(text)), &n, nullptr);
}

// Formats into a stack buffer, so the handler itself asks for no heap memory in a process that has
// just faulted. Returning EXCEPTION_CONTINUE_SEARCH lets the system's usual crash handling go on
// afterwards.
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

}  // namespace

// FILE_APPEND_DATA without FILE_WRITE_DATA makes each write land at the current end of the file,
// even after another handle has shortened it. FILE_SHARE_DELETE lets the file be renamed or
// deleted while it is open.
base::Result<Handle> OpenAppend(const std::string& path) {
  const std::wstring wide = std::filesystem::path(path).wstring();
  HANDLE h = CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::WindowsError(GetLastError(), "open", path));
  return reinterpret_cast<Handle>(h);
}

base::Result<int64_t> SizeOf(Handle h) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(h), &size)) return base::Fail(base::WindowsError(GetLastError(), "stat"));
  return static_cast<int64_t>(size.QuadPart);
}

// A failure after some progress returns the short count, not an error: if 60 of 100 bytes go out
// and the next write fails, the result is 60. Callers must compare it with the size they passed.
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
  // The leading :: is needed: the plain name would find this namespace's own function.
  if (!::CloseHandle(reinterpret_cast<HANDLE>(h))) return base::Fail(base::WindowsError(GetLastError(), "close"));
  return base::Ok();
}

// Opens a second handle because TRUNCATE_EXISTING needs GENERIC_WRITE, which OpenAppend's handles
// lack. A missing file is an error here and is not created.
base::Status TruncateInPlace(const std::string& path) {
  const std::wstring wide = std::filesystem::path(path).wstring();
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::WindowsError(GetLastError(), "open", path));
  ::CloseHandle(h);
  return base::Ok();
}

Handle Inheritable(Handle h) {
  SetHandleInformation(reinterpret_cast<HANDLE>(h), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return h;
}

void SetCrashOutput(Handle h) {
  // The static initializer installs the hooks on the first call; later calls only swap the handle.
  // The handle is not duplicated, so it must stay open while it is set here.
  static const bool installed = [] {
    SetUnhandledExceptionFilter(OnUnhandled);
    std::set_terminate(OnTerminate);
    return true;
  }();
  (void)installed;
  crash_handle.store(h == kNoHandle ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(h));
}

// SetStdHandle redirects code that asks Win32 for the standard handles, freopen the C runtime's
// streams; neither covers the other. The NUL handle is left open because it now serves as both
// standard handles.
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
