/*
 * Reads and sets file times through stat and utimensat, keeping the nanoseconds in both
 * directions.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/base/path_text.h"
#include "net/store/file_system.h"

namespace quillmere::store::internal {

base::Result<base::Time> ModTime(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", base::PathText(path)));
  return base::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

base::Status SetFileTimes(const std::filesystem::path& path, base::Time t) {
  const auto ns = t.time_since_epoch().count();
  // Rounds down before 1970 too, as utimensat wants tv_nsec from 0 to 999999999: -1 ns becomes
  // second -1 plus 999999999 ns, where plain division would leave -1.
  const int64_t sec = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(ns - sec * 1000000000);
  const struct timespec both[2] = {ts, ts};
  if (::utimensat(AT_FDCWD, path.c_str(), both, 0) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "utimes", base::PathText(path)));
  }
  return base::Ok();
}

bool IsNotFound(const base::Error& error) {
  const int code = error.SystemCode();
  // ENOTDIR means that a parent in the path is a file, so nothing can exist below it.
  return code == ENOENT || code == ENOTDIR;
}

}  // namespace quillmere::store::internal
