#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agents/activity/tail_file.h"

namespace quillmere::activity {

base::Result<FileInfo> StatFile(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", path.string()));
  FileInfo info;
  info.volume = static_cast<uint64_t>(st.st_dev);
  info.index = static_cast<uint64_t>(st.st_ino);
  info.size = static_cast<int64_t>(st.st_size);
  info.modified = base::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return info;
}

base::Result<ReadOnlyFile> ReadOnlyFile::Open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path.string()));
  return ReadOnlyFile(fd);
}

ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

base::Result<size_t> ReadOnlyFile::ReadAt(int64_t offset, char* out, size_t n) {
  for (;;) {
    const ssize_t got = ::pread(static_cast<int>(handle_), out, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::Fail(base::Error::FromErrno(errno, "read"));
  }
}

}  // namespace quillmere::activity
