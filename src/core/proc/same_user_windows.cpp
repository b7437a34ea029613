#include <windows.h>
#include <wtsapi32.h>

#include <mutex>
#include <optional>
#include <vector>

#include "core/base/format.h"
#include "core/base/windows_error.h"
#include "core/proc/proc.h"

namespace quillmere::proc {

namespace {

using Sid = std::vector<BYTE>;

std::optional<Sid> CopySidOf(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return std::nullopt;
  Sid copy(GetLengthSid(sid));
  if (!CopySid(DWORD(copy.size()), copy.data(), sid)) return std::nullopt;
  return copy;
}

// The user of a token: the identifier in its TOKEN_USER record.
std::optional<Sid> TokenUserOf(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<BYTE> buf(size);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return std::nullopt;
  return CopySidOf(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

// This program's user, read once; none when it could not be read.
const std::optional<Sid>& OwnUser() {
  static std::once_flag once;
  static std::optional<Sid> user;
  std::call_once(once, [] {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    user = TokenUserOf(token);
    CloseHandle(token);
  });
  return user;
}

std::optional<Sid> ByToken(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);  // 0x1000
  if (process == nullptr) return std::nullopt;
  HANDLE token = nullptr;
  std::optional<Sid> user;
  if (OpenProcessToken(process, TOKEN_QUERY, &token)) {  // 8
    user = TokenUserOf(token);
    CloseHandle(token);
  }
  CloseHandle(process);
  return user;
}

// One entry of the Remote Desktop Services process list at level 1
// (WTS_PROCESS_INFO_EXW, 64 bytes), declared here since not every SDK's
// headers have it.
struct ProcessEntry {
  DWORD session_id;
  DWORD process_id;
  LPWSTR name;
  PSID user_sid;
  DWORD threads, handles, pagefile, peak_pagefile, working_set, peak_working_set;
  LARGE_INTEGER user_time, kernel_time;
};
static_assert(sizeof(void*) != 8 || sizeof(ProcessEntry) == 64);

using EnumerateProcessesEx = BOOL(WINAPI*)(HANDLE server, DWORD* level, DWORD session, LPWSTR* list, DWORD* count);
using FreeMemoryEx = BOOL(WINAPI*)(int type_class, PVOID memory, ULONG count);
constexpr DWORD kAnySession = 0xFFFFFFFE;
constexpr int kProcessInfoLevel1 = 1;  // WTSTypeProcessInfoLevel1

// Processes of other users or protected ones keep their tokens closed; the
// session list still names their users.
std::optional<Sid> ByListing(DWORD pid) {
  static const HMODULE wts = LoadLibraryExW(L"wtsapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (wts == nullptr) return std::nullopt;
  const auto enumerate =
      reinterpret_cast<EnumerateProcessesEx>(reinterpret_cast<void*>(GetProcAddress(wts, "WTSEnumerateProcessesExW")));
  const auto free_list = reinterpret_cast<FreeMemoryEx>(reinterpret_cast<void*>(GetProcAddress(wts, "WTSFreeMemoryExW")));
  if (enumerate == nullptr || free_list == nullptr) return std::nullopt;
  DWORD level = 1;
  ProcessEntry* list = nullptr;
  DWORD count = 0;
  if (!enumerate(WTS_CURRENT_SERVER_HANDLE, &level, kAnySession, reinterpret_cast<LPWSTR*>(&list), &count)) {
    return std::nullopt;
  }
  std::optional<Sid> user;
  for (DWORD i = 0; i < count; i++) {
    if (list[i].process_id == pid && list[i].user_sid != nullptr) {
      user = CopySidOf(list[i].user_sid);
      break;
    }
  }
  free_list(kProcessInfoLevel1, list, count);
  return user;
}

}  // namespace

base::Result<bool> OwnedByThisUser(int pid) {
  const std::optional<Sid>& own = OwnUser();
  if (!own) return base::Fail("this program's own user can't be read");
  if (pid <= 0) return base::Failf("no process %d", pid);
  std::optional<Sid> user = ByToken(DWORD(pid));
  if (!user) user = ByListing(DWORD(pid));
  // A shared session id says nothing about the user, so there is no further way.
  if (!user) return base::Failf("process %d has neither a readable token nor an entry in the process list", pid);
  return EqualSid(const_cast<BYTE*>(user->data()), const_cast<BYTE*>(own->data())) != FALSE;
}

}  // namespace quillmere::proc
