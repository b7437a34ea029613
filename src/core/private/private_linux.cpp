#include <sys/stat.h>

#include <cerrno>

#include "core/base/format.h"
#include "core/private/private.h"

namespace quillmere::private_ {

base::Status Check(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", path));
  if ((st.st_mode & 077) != 0) return base::Failf("%s lets others in (mode %04o)", path, st.st_mode & 07777);
  return base::Ok();
}

base::Status internal::Protect(const std::string& path) {
  // Only the owner's bits stay; the owner keeps full access.
  if (::chmod(path.c_str(), 0700) != 0) return base::Fail(base::Error::FromErrno(errno, "chmod", path));
  return base::Ok();
}

}  // namespace quillmere::private_
