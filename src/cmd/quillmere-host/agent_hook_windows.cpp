#include <windows.h>
#include <tlhelp32.h>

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

}  // namespace quillmere::cmd::platform
