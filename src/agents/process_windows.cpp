// This computer's process list on Windows: one NtQuerySystemInformation call
// for every process, a cached console-host query per process of this
// session, and the probes over NtQueryInformationProcess and the process's
// own memory. Shaping the list into a table is portable (WindowsTable).

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "agents/process.h"
#include "core/base/windows_text.h"

namespace quillmere::agents::internal {

namespace {

using NTSTATUS_ = LONG;
// As signed values these three statuses are negative, so a query loop has to test for them before
// its general check for st < 0.
constexpr NTSTATUS_ kInfoLengthMismatch = static_cast<NTSTATUS_>(0xC0000004L);
constexpr NTSTATUS_ kBufferTooSmall = static_cast<NTSTATUS_>(0xC0000023L);
constexpr NTSTATUS_ kBufferOverflow = static_cast<NTSTATUS_>(0x80000005L);
constexpr ULONG kSystemProcessInformation = 5;
constexpr ULONG kProcessBasicInformation = 0;
constexpr ULONG kProcessConsoleHostProcess = 49;
constexpr ULONG kProcessCommandLineInformation = 60;

using QuerySystem = NTSTATUS_(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
using QueryProcess = NTSTATUS_(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// Finds an ntdll function at run time and gives null when it is absent, which callers must check.
// The module is loaded in every Windows process, so no reference is taken or released.
template <class F>
F Ntdll(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr ? nullptr : reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
}

std::string Narrow(const wchar_t* w, size_t n) { return base::Narrow({w, n}); }

// Copies the bytes out, so the offset need not be aligned; a value that would run past the end of
// the buffer reads as zero.
template <class T>
T At(const std::vector<BYTE>& buf, size_t off) {
  T v{};
  if (off + sizeof(T) <= buf.size()) std::memcpy(&v, buf.data() + off, sizeof(T));
  return v;
}

// Windows reuses process ids, so the creation time is part of the key; a new process with an old
// id does not inherit its console host.
struct ProcKey {
  int pid;
  int64_t created;
  bool operator<(const ProcKey& o) const { return pid != o.pid ? pid < o.pid : created < o.created; }
};

// Console hosts of this session's processes, kept across reads so that a
// process is asked once in its lifetime.
std::mutex cache_mu;
// Guarded by cache_mu.
std::map<ProcKey, int> console_cache;

DWORD OwnSession() {
  static const DWORD session = [] {
    DWORD s = 0;
    // The fallback matches no real session, so after a failure no process is asked for its console
    // host.
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &s)) s = 0xFFFFFFFF;
    return s;
  }();
  return session;
}

int AskConsoleHost(int pid) {
  static const auto query = Ntdll<QueryProcess>("NtQueryInformationProcess");
  if (query == nullptr) return 0;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return 0;
  ULONG_PTR host = 0;
  const NTSTATUS_ st = query(h, kProcessConsoleHostProcess, &host, sizeof(host), nullptr);
  CloseHandle(h);
  if (st < 0) return 0;
  // Process ids are multiples of 4 and the two low bits carry flags, so they are cleared: 3001
  // becomes 3000.
  return static_cast<int>(host & ~ULONG_PTR{3});
}

std::vector<WinProcess> ReadList() {
  static const auto query = Ntdll<QuerySystem>("NtQuerySystemInformation");
  std::vector<WinProcess> list;
  if (query == nullptr) return list;
  std::vector<BYTE> buf(1 << 20);
  for (;;) {
    ULONG need = 0;
    const NTSTATUS_ st = query(kSystemProcessInformation, buf.data(), static_cast<ULONG>(buf.size()), &need);
    // The list can grow between two calls, so the new size leaves room beyond what was asked: a
    // need of 3 MiB after the first 1 MiB gives 3.25 MiB. Once the buffer has reached 64 MiB a
    // mismatch counts as a failure and the list stays empty.
    if (st == kInfoLengthMismatch && buf.size() < 0x4000000) {
      buf.resize(std::max<size_t>(buf.size() * 2, size_t{need} + 0x40000));
      continue;
    }
    if (st < 0) return list;
    break;
  }
  // Held for the whole walk, because the lookups, the inserts and the final pruning all work on
  // console_cache.
  std::lock_guard lock(cache_mu);
  std::set<ProcKey> seen;
  size_t off = 0;
  for (;;) {
    // 104 bytes reach to the end of the last field read below, the session at offset 100.
    if (off + 104 > buf.size()) break;
    const ULONG next = At<ULONG>(buf, off);
    WinProcess p;
    p.created = At<int64_t>(buf, off + 32);
    const USHORT bytes = At<USHORT>(buf, off + 56);
    // The name points into buf itself, so it is converted while buf is alive and unchanged.
    const auto* name = reinterpret_cast<const wchar_t*>(At<ULONG_PTR>(buf, off + 64));
    p.pid = static_cast<int>(At<ULONG_PTR>(buf, off + 80));
    p.ppid = static_cast<int>(At<ULONG_PTR>(buf, off + 88));
    const ULONG session = At<ULONG>(buf, off + 100);
    if (name != nullptr) {
      // The length is in bytes: 22 bytes are 11 characters.
      size_t n = bytes / sizeof(wchar_t);
      for (size_t i = 0; i < n; ++i) {
        if (name[i] == 0) {
          n = i;
          break;
        }
      }
      p.name = Narrow(name, n);
    }
    if (p.pid != 0 && session == OwnSession()) {
      const ProcKey key{p.pid, p.created};
      auto it = console_cache.find(key);
      if (it == console_cache.end()) it = console_cache.emplace(key, AskConsoleHost(p.pid)).first;
      p.console = it->second;
      seen.insert(key);
    }
    list.push_back(std::move(p));
    if (next == 0) break;
    // The step is relative to the current entry, not to the start of the buffer.
    off += next;
  }
  // Forgets processes that are gone, or the cache would grow without end. erase returns the
  // following entry, so the loop header does not advance.
  for (auto it = console_cache.begin(); it != console_cache.end();) {
    it = seen.count(it->first) != 0 ? std::next(it) : console_cache.erase(it);
  }
  return list;
}

// Closes a process handle on every return path. It cannot be copied, since two owners would close
// the same handle twice, and it accepts the null of a failed OpenProcess.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

Arguments ArgumentsOf(int pid) {
  static const auto query = Ntdll<QueryProcess>("NtQueryInformationProcess");
  Arguments a;
  if (query == nullptr) return a;
  Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (h.get() == nullptr) return a;
  std::vector<BYTE> buf(1024);
  for (;;) {
    ULONG need = 0;
    const NTSTATUS_ st =
        query(h.get(), kProcessCommandLineInformation, buf.data(), static_cast<ULONG>(buf.size()), &need);
    // Retrying only when more room is needed than the buffer has keeps the loop from repeating the
    // same call. A need above 0xFFFFF bytes falls through to the failure check.
    if ((st == kInfoLengthMismatch || st == kBufferTooSmall || st == kBufferOverflow) && need > buf.size() &&
        need <= 0xFFFFF) {
      buf.resize(need);
      continue;
    }
    if (st < 0) return a;
    break;
  }
  const USHORT bytes = At<USHORT>(buf, 0);
  const auto* text = reinterpret_cast<const wchar_t*>(At<ULONG_PTR>(buf, 8));
  // An empty line must stop here: CommandLineToArgvW answers an empty string with the path of the
  // calling program, which would pass for the other process's arguments.
  if (bytes == 0 || text == nullptr) return a;
  std::wstring line(text, bytes / sizeof(wchar_t));
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &n);
  if (argv == nullptr) return a;
  for (int i = 0; i < n && a.words.size() < kMaxArguments; ++i) a.words.push_back(Narrow(argv[i], wcslen(argv[i])));
  LocalFree(argv);
  if (a.words.empty()) return a;
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  // When the image path cannot be read, exe stays empty but the words still count as a good
  // answer.
  if (QueryFullProcessImageNameW(h.get(), 0, image.data(), &size)) a.exe = Narrow(image.data(), size);
  a.ok = true;
  return a;
}

// A partial copy counts as a failure, so callers never use a half-filled value.
bool ReadExactly(HANDLE h, ULONG_PTR at, void* out, size_t n) {
  SIZE_T got = 0;
  return ReadProcessMemory(h, reinterpret_cast<LPCVOID>(at), out, n, &got) && got == n;
}

// Follows addresses inside the other process: the basic information gives its PEB, the PEB its
// parameters, and those the length and address of the folder's text. Each step reads that
// process's memory, hence the extra PROCESS_VM_READ right; a step that fails gives an empty
// string.
std::string DirectoryOf(int pid) {
  static const auto query = Ntdll<QueryProcess>("NtQueryInformationProcess");
  if (query == nullptr) return {};
  Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid)));
  if (h.get() == nullptr) return {};
  std::vector<BYTE> basic(48);
  if (query(h.get(), kProcessBasicInformation, basic.data(), static_cast<ULONG>(basic.size()), nullptr) < 0) return {};
  const auto peb = At<ULONG_PTR>(basic, 8);
  ULONG_PTR params = 0;
  if (!ReadExactly(h.get(), peb + 0x20, &params, sizeof(params))) return {};
  std::vector<BYTE> str(16);
  if (!ReadExactly(h.get(), params + 0x38, str.data(), str.size())) return {};
  const USHORT bytes = At<USHORT>(str, 0);
  if (bytes == 0) return {};
  std::wstring text(bytes / sizeof(wchar_t), L'\0');
  if (!ReadExactly(h.get(), At<ULONG_PTR>(str, 8), text.data(), text.size() * sizeof(wchar_t))) return {};
  return TrimFolder(Narrow(text.data(), text.size()));
}

}  // namespace

Table SystemTable() { return WindowsTable(ReadList()); }

bool SystemProcess(int pid, Process& out) {
  // The whole list is read for one process, because its valid parent, group and terminal follow
  // from the other entries.
  const Table t = SystemTable();
  const Process* p = t.Find(pid);
  if (p == nullptr) return false;
  out = *p;
  return true;
}

Probe SystemProbe() {
  Probe probe;
  probe.arguments = ArgumentsOf;
  probe.last_input = [](uint64_t) { return base::Time{}; };
  probe.directory = DirectoryOf;
  return probe;
}

}  // namespace quillmere::agents::internal

namespace quillmere::agents::internal {

Table ProcFolderTable(const std::string& root) { return PortableProcFolderTable(root); }

}  // namespace quillmere::agents::internal
