// Windows forms of the judging environment's platform functions: 8.3 names
// expanded, links resolved through the final path of an open handle.
#include <windows.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "agents/guard/env.h"
#include "agents/guard/env_platform.h"
#include "core/base/windows_text.h"

namespace quillmere::agents::guard {
namespace {

using base::Wide;
using base::Narrow;

std::string Backslashes(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

std::string Slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

std::string KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path != nullptr) out = Narrow(path);
  // The buffer has to be released whether or not the call succeeded; CoTaskMemFree accepts null.
  CoTaskMemFree(path);
  return out;
}

// Calls a GetXxxPathNameW-style function with a 260-character buffer on the
// stack, retrying once with the size it asks for; "" on failure.
template <class F>
std::wstring PathCall(F call, const std::wstring& in) {
  // These functions return the length without the terminating zero when the text fits, and the
  // needed size including it when it doesn't. A 300-character result first returns 301; big gets
  // 301 characters, the second call returns 300, and resize drops the zero.
  wchar_t small[MAX_PATH];
  DWORD n = call(in.c_str(), small, MAX_PATH);
  if (n == 0) return L"";
  if (n < MAX_PATH) return std::wstring(small, n);
  std::wstring big(n, L'\0');
  DWORD m = call(in.c_str(), big.data(), n);
  // m >= n means the result grew between the two calls; it is treated as a failure, not tried
  // again.
  if (m == 0 || m >= n) return L"";
  big.resize(m);
  return big;
}

// The root a walk up a path stops at: "C:\" or "\\server\share\".
bool IsRoot(const std::string& p) {
  if (p.size() <= 3 && p.size() >= 2 && p[1] == ':') return true;
  if (p.rfind("\\\\", 0) == 0) {
    size_t a = p.find('\\', 2);
    // "\\server\share" has no backslash after the share and "\\server\share\" ends with it, so
    // both are roots; "\\server\share\x" is not.
    return a == std::string::npos || p.find('\\', a + 1) == std::string::npos || p.find('\\', a + 1) + 1 == p.size();
  }
  return p.empty() || p == "\\";
}

// Applies resolve to the longest prefix of path for which it succeeds, with
// the missing last parts carried along; "" when even the root fails.
template <class F>
std::string WalkUp(const std::string& path, F resolve) {
  // If only C:\a exists, "C:\a\b\c" is cut to "C:\a\b" and then "C:\a", with tail "b\c" added to
  // whatever resolve returns. The root check comes after the call, so the root itself is tried
  // once before giving up.
  std::string head = path;
  std::string tail;
  while (!head.empty()) {
    std::string r = resolve(head);
    if (!r.empty()) {
      if (tail.empty()) return r;
      if (r.back() != '\\') r += '\\';
      return r + tail;
    }
    if (IsRoot(head)) break;
    size_t cut = head.find_last_of('\\');
    if (cut == std::string::npos) break;
    std::string part = head.substr(cut + 1);
    tail = tail.empty() ? part : part + "\\" + tail;
    head = head.substr(0, cut);
    // A bare "C:" means the current folder on that drive, not its root, so the backslash is put
    // back.
    if (head.size() == 2 && head[1] == ':') head += '\\';
  }
  return "";
}

std::string FinalPath(const std::string& path) {
  // Access 0 is enough to ask for the name, and FILE_FLAG_BACKUP_SEMANTICS is needed to open
  // folders. Without FILE_FLAG_OPEN_REPARSE_POINT the open follows links, which makes the handle's
  // path the resolved one.
  HANDLE h = CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  std::wstring out;
  wchar_t small[MAX_PATH];
  DWORD n = GetFinalPathNameByHandleW(h, small, MAX_PATH, VOLUME_NAME_DOS);
  if (n > 0 && n < MAX_PATH) {
    out.assign(small, n);
  } else if (n >= MAX_PATH) {
    std::wstring big(n, L'\0');
    DWORD m = GetFinalPathNameByHandleW(h, big.data(), n, VOLUME_NAME_DOS);
    if (m > 0 && m < n) out.assign(big.data(), m);
  }
  CloseHandle(h);
  std::string s = Narrow(out);
  // The UNC form must be tested first, because the shorter prefix matches it too.
  // "\\?\UNC\server\share\x" becomes "\\server\share\x", and "\\?\C:\x" becomes "C:\x".
  if (s.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + s.substr(8);
  if (s.rfind("\\\\?\\", 0) == 0) return s.substr(4);
  return s;
}

}  // namespace

namespace platform {

const bool kWindows = true;

std::string WorkingFolder() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return "";
  std::wstring w(n, L'\0');
  DWORD m = GetCurrentDirectoryW(n, w.data());
  // The first call's size includes the terminating zero, so a good second call returns less; m >=
  // n means the folder changed to a longer one in between.
  if (m == 0 || m >= n) return "";
  w.resize(m);
  return Narrow(w);
}

std::string ProgramFile() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    // A truncated name returns the full buffer size, so only n below it proves the name is whole;
    // otherwise the buffer doubles.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  std::string exe = Narrow(buf);
  std::string real = FinalPath(exe);
  return real.empty() ? exe : real;
}

std::string Absolute(const std::string& path) {
  // GetFullPathNameW takes its arguments in another order and has a fourth one, so it is wrapped
  // to fit PathCall.
  auto full = [](LPCWSTR in, LPWSTR out, DWORD size) { return GetFullPathNameW(in, size, out, nullptr); };
  return Narrow(PathCall(full, Wide(Backslashes(path))));
}

bool ExistsNoFollow(const std::string& path) {
  return GetFileAttributesW(Wide(Backslashes(path)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A folder the system can't name is left out, so the list may hold two, one or no entries.
std::vector<std::string> TempRoots() {
  std::vector<std::string> roots;
  std::string local = KnownFolder(FOLDERID_LocalAppData);
  if (!local.empty()) roots.push_back(local + "\\Temp");
  wchar_t win[MAX_PATH];
  UINT n = GetSystemWindowsDirectoryW(win, MAX_PATH);
  if (n > 0 && n < MAX_PATH) roots.push_back(Narrow(std::wstring(win, n)) + "\\Temp");
  return roots;
}

}  // namespace platform

std::string LongPath(const std::string& path) {
  // Generated 8.3 names carry a "~", so other paths skip the disk lookup.
  if (path.find('~') == std::string::npos) return path;
  // Only a path written purely with "/" gets "/" back: "C:/PROGRA~1/x" may become "C:/Program
  // Files/x", while mixed slashes come back as backslashes.
  bool slashes = path.find('/') != std::string::npos && path.find('\\') == std::string::npos;
  auto expand = [](const std::string& p) { return Narrow(PathCall(GetLongPathNameW, Wide(p))); };
  std::string r = WalkUp(Backslashes(path), expand);
  if (r.empty()) return path;
  return slashes ? Slashes(r) : r;
}

std::string ShortPath(const std::string& path) {
  // There is no walk up here, so a path that doesn't exist gives "".
  return Narrow(PathCall(GetShortPathNameW, Wide(Backslashes(path))));
}

std::string RealPath(const std::string& path) {
  std::string r = WalkUp(Backslashes(path), FinalPath);
  if (r.empty()) return path;
  // A resolved path uses "/" even when the input had backslashes; only the unresolved fallback
  // above keeps the caller's form.
  return Slashes(r);
}

std::vector<DirEntry> ListDir(const std::string& folder) {
  std::vector<DirEntry> out;
  std::string f = Backslashes(folder);
  if (f.empty() || f.back() != '\\') f += '\\';
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(Wide(f + "*").c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    DirEntry e;
    e.name = Narrow(name);
    e.dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // dwReserved0 holds the reparse tag only when the attribute is set. Symbolic links and
    // junctions count as links, other reparse points don't. A link to a folder has both dir and
    // link true here, unlike in the Linux listing.
    e.link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
             (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
    out.push_back(std::move(e));
  } while (FindNextFileW(h, &data));
  FindClose(h);
  return out;
}

}  // namespace quillmere::agents::guard
