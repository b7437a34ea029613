#include <windows.h>
#include <tlhelp32.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmd/quillmere-host/agent_hook.h"

namespace quillmere::cmd::platform {

ParentProcess Parent() {
  ParentProcess p;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return p;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      p.pid = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snapshot);
  if (p.pid == 0) return p;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(p.pid));
  if (process == nullptr) return p;
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    ULARGE_INTEGER t;
    t.LowPart = created.dwLowDateTime;
    t.HighPart = created.dwHighDateTime;
    // 100 ns steps since 1601; Unix time starts 11,644,473,600 s later.
    p.start = static_cast<double>(t.QuadPart) / 1e7 - 11644473600.0;
  }
  CloseHandle(process);
  return p;
}

bool InputIsTerminal() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return true;
  const DWORD type = GetFileType(in);
  return type == FILE_TYPE_CHAR || (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR);
}

std::optional<std::string> ReadStandardInput(size_t most, std::chrono::milliseconds wait) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return std::nullopt;
  // A pipe's read can only block: it runs on a thread of its own, and a late
  // one is cancelled, so that the thread ends and is joined.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, good = false;
  HANDLE self = nullptr;  // the reader's thread, for the cancel
  std::string data;
  std::thread reader([&] {
    {
      std::lock_guard lock(mu);
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    }
    char buf[65536];
    bool ok = true;
    std::string got;
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(in, buf, sizeof buf, &n, nullptr)) {
        ok = GetLastError() == ERROR_BROKEN_PIPE;  // the writer's end: all was read
        break;
      }
      if (n == 0) break;
      got.append(buf, n);
      if (got.size() > most) {
        ok = false;
        break;
      }
    }
    std::lock_guard lock(mu);
    data = std::move(got);
    good = ok;
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, wait, [&] { return done; })) {
      lock.unlock();
      // Repeated: the cancel may come before the read starts.
      for (;;) {
        std::unique_lock again(mu);
        if (self != nullptr) CancelSynchronousIo(self);
        if (cv.wait_for(again, std::chrono::milliseconds(20), [&] { return done; })) break;
      }
      reader.join();
      if (self != nullptr) CloseHandle(self);
      return std::nullopt;
    }
  }
  reader.join();
  if (self != nullptr) CloseHandle(self);
  if (!good) return std::nullopt;
  return data;
}

}  // namespace quillmere::cmd::platform
