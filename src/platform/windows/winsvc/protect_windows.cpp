// The service's data folder made its own: the folder is looked at through a
// handle to the folder object itself (never through a link), its access
// list is set through that same handle, and a folder another account made
// is moved aside and deleted without following any link inside it.

#include "core/base/path_text.h"
#include "platform/windows/winsvc/win.h"

#include <aclapi.h>
#include <sddl.h>

#include <chrono>


namespace quillmere::winsvc {

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kSddl = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

struct Descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~Descriptor() { LocalFree(sd); }
};

bool TrustedOwner(PSID owner) {
  return owner != nullptr && (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
}

// Through the handle: a real folder, not a link, owned by the system or the administrators.
bool Trusted(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return false;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return false;
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS) {
    return false;
  }
  const bool ok = TrustedOwner(owner);
  LocalFree(sd);
  return ok;
}

struct Look {
  Owned h;
  bool missing = false;
  bool unreadable = false;
};

base::Result<Look> OpenFolder(const fs::path& dir) {
  Look look;
  for (DWORD rights : {DWORD(READ_CONTROL | FILE_READ_ATTRIBUTES | WRITE_DAC), DWORD(READ_CONTROL | FILE_READ_ATTRIBUTES)}) {
    look.h = Owned(CreateFileW(dir.c_str(), rights, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (look.h) return look;
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
      look.missing = true;
      return look;
    }
    if (e != ERROR_ACCESS_DENIED) return base::Fail(SystemError(e, "open"));
  }
  look.unreadable = true;
  return look;
}

base::Status MakeProtected(const fs::path& dir, PSECURITY_DESCRIPTOR sd) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  if (CreateDirectoryW(dir.c_str(), &sa)) return base::Ok();
  DWORD e = GetLastError();
  if (e == ERROR_INVALID_OWNER) {
    // This process may not make the administrators the owner: the access list alone, its owner the creator's default.
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR only{};
    if (GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) &&
        InitializeSecurityDescriptor(&only, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorDacl(&only, TRUE, dacl, FALSE) &&
        SetSecurityDescriptorControl(&only, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      sa.lpSecurityDescriptor = &only;
      if (CreateDirectoryW(dir.c_str(), &sa)) return base::Ok();
    }
    e = GetLastError();
  }
  return base::Fail(base::Errorf("making %s: %w", base::PathText(dir), SystemError(e, "mkdir")));
}

}  // namespace

base::Status Protect(const fs::path& dir) {
  Descriptor d;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSddl, SDDL_REVISION_1, &d.sd, nullptr)) {
    return base::Fail(LastError("the data folder's security descriptor"));
  }
  auto look = OpenFolder(dir);
  if (!look) return base::Fail(base::Errorf("looking at %s: %w", base::PathText(dir), look.error()));
  if (!look->missing) {
    if (!look->unreadable && Trusted(look->h.get())) {
      BOOL present = FALSE, defaulted = FALSE;
      PACL dacl = nullptr;
      GetSecurityDescriptorDacl(d.sd, &present, &dacl, &defaulted);
      const DWORD e = SetSecurityInfo(look->h.get(), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      dacl, nullptr);
      if (e != ERROR_SUCCESS) {
        return base::Fail(base::Errorf("closing %s to other accounts: %w", base::PathText(dir),
                                       SystemError(e, "SetSecurityInfo")));
      }
      if (!Trusted(look->h.get())) {
        return base::Fail(base::PathText(dir) + " changed while it was being closed to other accounts: try again");
      }
      return base::Ok();
    }
    // Another owner, a link, or a folder this process may not even look at: never used.
    const bool readable = !look->unreadable;
    look->h.Reset();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    fs::path aside = dir;
    aside += L".untrusted-" + std::to_wstring(ns);
    if (!MoveFileExW(dir.c_str(), aside.c_str(), 0)) {
      return base::Fail(base::Errorf("%s was made by another account and can't be moved aside (%w): delete it as "
                                     "administrator, then try again",
                                     base::PathText(dir), LastError("rename")));
    }
    if (readable) (void)RemoveTree(aside);
  }
  return MakeProtected(dir, d.sd);
}

base::Status RemoveTree(const fs::path& dir) {
  const DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return base::Ok();
    return base::Fail(SystemError(e, "looking at " + base::PathText(dir)));
  }
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) SetFileAttributesW(dir.c_str(), attrs & ~DWORD(FILE_ATTRIBUTE_READONLY));
  const bool is_dir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A link goes by itself: removing a junction or a folder link leaves what it points at alone.
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !is_dir) {
    const BOOL ok = is_dir ? RemoveDirectoryW(dir.c_str()) : DeleteFileW(dir.c_str());
    if (!ok) return base::Fail(LastError("deleting " + base::PathText(dir)));
    return base::Ok();
  }
  base::Status first = base::Ok();
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      if (base::Status s = RemoveTree(dir / name); !s && first) first = s;
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }
  if (!RemoveDirectoryW(dir.c_str()) && first) first = base::Fail(LastError("deleting " + base::PathText(dir)));
  return first;
}

}  // namespace quillmere::winsvc
