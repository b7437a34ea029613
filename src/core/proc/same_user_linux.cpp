#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/proc/proc.h"

namespace quillmere::proc {

base::Result<bool> OwnedByThisUser(int pid) {
  // /proc/PID belongs to the process's effective user.
  const std::string path = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (pid <= 0 || ::stat(path.c_str(), &st) != 0) {
    return base::Fail(base::Error::FromErrno(pid <= 0 ? ESRCH : errno, "stat", path));
  }
  return st.st_uid == ::geteuid();
}

}  // namespace quillmere::proc
