/*
 * Does the move without replacing on Windows: a hard link, or a copy where linking isn't possible,
 * and then the old name is deleted. A taken target fails with ERROR_ALREADY_EXISTS or
 * ERROR_FILE_EXISTS, the two codes AlreadyExists knows. The other functions find the user's
 * Downloads folder and wrap stdio calls.
 */
#include <windows.h>
#include <shlobj.h>
#include <io.h>

#include "core/base/path_text.h"
#include "features/files/names.h"

namespace quillmere::files::internal {

namespace fs = std::filesystem;

base::Status LinkOrCopy(const fs::path& from, const fs::path& to) {
  if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) {
    if (!DeleteFileW(from.c_str())) return base::Fail(base::Error::FromSystem(
        std::error_code(int(GetLastError()), std::system_category()), "removing", base::PathText(from)));
    return base::Ok();
  }
  const DWORD e = GetLastError();
  // These four codes lead to the copy; a taken name isn't among them, so it comes back as the
  // link's failure.
  if (e != ERROR_NOT_SAME_DEVICE && e != ERROR_INVALID_FUNCTION && e != ERROR_NOT_SUPPORTED && e != ERROR_ACCESS_DENIED)
    return base::Fail(base::Error::FromSystem(std::error_code(int(e), std::system_category()), "linking", base::PathText(to)));
  // CopyFile with fail-if-exists is the exclusive create; it leaves no partial target on failure.
  if (!CopyFileW(from.c_str(), to.c_str(), TRUE)) {
    const DWORD c = GetLastError();
    if (c != ERROR_FILE_EXISTS && c != ERROR_ALREADY_EXISTS) DeleteFileW(to.c_str());
    return base::Fail(base::Error::FromSystem(std::error_code(int(c), std::system_category()), "copying to", base::PathText(to)));
  }
  if (!DeleteFileW(from.c_str())) return base::Fail(base::Error::FromSystem(
      std::error_code(int(GetLastError()), std::system_category()), "removing", base::PathText(from)));
  return base::Ok();
}

fs::path SystemDownloads() {
  PWSTR path = nullptr;
  fs::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &path)) && path != nullptr) out = path;
  // Needed whether or not the call succeeded; freeing null does nothing.
  CoTaskMemFree(path);
  return out;
}

bool SyncFile(std::FILE* f) { return _commit(_fileno(f)) == 0; }

std::FILE* OpenFile(const fs::path& path, const char* mode) {
  // Widening char by char is enough because fopen modes are ASCII.
  std::wstring m(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(path.c_str(), m.c_str());
}

// fseek takes a long, which is 32 bits on Windows and ends at 2 GiB.
bool SeekFile(std::FILE* f, uint64_t offset) { return _fseeki64(f, int64_t(offset), SEEK_SET) == 0; }

}  // namespace quillmere::files::internal
