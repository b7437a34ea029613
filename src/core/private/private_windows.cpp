#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "core/base/format.h"
#include "core/base/windows_error.h"
#include "core/private/private.h"

namespace quillmere::private_ {

namespace {

using Sid = std::vector<BYTE>;

base::Result<Sid> WellKnown(WELL_KNOWN_SID_TYPE type) {
  DWORD size = SECURITY_MAX_SID_SIZE;
  Sid sid(size);
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) {
    return base::Fail(base::WindowsError(GetLastError(), "CreateWellKnownSid"));
  }
  sid.resize(size);
  return sid;
}

base::Result<Sid> CurrentUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return base::Fail(base::WindowsError(GetLastError(), "OpenProcessToken"));
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    const DWORD e = GetLastError();
    CloseHandle(token);
    return base::Fail(base::WindowsError(e, "GetTokenInformation"));
  }
  CloseHandle(token);
  PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  Sid sid(GetLengthSid(user));
  if (!CopySid(static_cast<DWORD>(sid.size()), sid.data(), user)) {
    return base::Fail(base::WindowsError(GetLastError(), "CopySid"));
  }
  return sid;
}

// The user, Local System and Administrators.
base::Result<std::vector<Sid>> TrustedSids() {
  std::vector<Sid> out;
  auto user = CurrentUser();
  if (!user) return base::Fail(user.error());
  out.push_back(*user);
  for (auto type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    auto sid = WellKnown(type);
    if (!sid) return base::Fail(sid.error());
    out.push_back(*sid);
  }
  return out;
}

std::string SidText(PSID sid) {
  LPSTR text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "?";
  std::string out = text;
  LocalFree(text);
  return out;
}

bool IsProtected(const std::wstring& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                            nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  const bool ok = GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED) != 0;
  LocalFree(sd);
  return ok;
}

}  // namespace

base::Status Check(const std::string& path) {
  const std::wstring wide = std::filesystem::path(path).wstring();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                         &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return base::Fail(base::WindowsError(rc, "GetNamedSecurityInfo", path));
  std::unique_ptr<void, decltype(&LocalFree)> hold(sd, &LocalFree);
  if (dacl == nullptr) return base::Failf("%s has no access list: everyone may open it", path);
  auto trusted = TrustedSids();
  if (!trusted) return base::Fail(trusted.error());
  // CREATOR OWNER and OWNER RIGHTS also count as trusted when checking.
  for (auto type : {WinCreatorOwnerSid, static_cast<WELL_KNOWN_SID_TYPE>(71)}) {
    if (auto sid = WellKnown(type)) trusted->push_back(*sid);
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    LPVOID ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    bool ok = false;
    for (auto& t : *trusted) ok = ok || EqualSid(sid, t.data());
    if (!ok) return base::Failf("%s lets %s in", path, SidText(sid));
  }
  if (!IsProtected(wide)) return base::Failf("%s inherits its parent's access list", path);
  return base::Ok();
}

base::Status internal::Protect(const std::string& path) {
  auto trusted = TrustedSids();
  if (!trusted) return base::Fail(trusted.error());
  std::vector<EXPLICIT_ACCESSW> entries(trusted->size());
  for (size_t i = 0; i < trusted->size(); ++i) {
    entries[i].grfAccessPermissions = GENERIC_ALL;
    entries[i].grfAccessMode = SET_ACCESS;
    entries[i].grfInheritance = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    entries[i].Trustee.ptstrName = reinterpret_cast<LPWSTR>((*trusted)[i].data());
  }
  PACL acl = nullptr;
  DWORD rc = SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &acl);
  if (rc != ERROR_SUCCESS) return base::Fail(base::WindowsError(rc, "SetEntriesInAcl"));
  std::wstring wide = std::filesystem::path(path).wstring();
  rc = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
                             nullptr);
  LocalFree(acl);
  if (rc != ERROR_SUCCESS) return base::Fail(base::WindowsError(rc, "SetNamedSecurityInfo", path));
  return base::Ok();
}

}  // namespace quillmere::private_
