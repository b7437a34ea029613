// The walk on Linux: each directory is read once (readdir) and each entry
// looked at without following it (fstatat with AT_SYMLINK_NOFOLLOW); the
// space an entry takes is st_blocks × 512, and a file with several links is
// known by (st_dev, st_ino).

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "agents/disk/walk.h"

namespace quillmere::agents::disk {

namespace internal {

namespace {

int64_t WriteMs(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000; }

// Lists one directory, counting its entries; the folders to enter go to below, in listing order.
void Dir(Walk& walk, const std::string& path, std::vector<std::string>& below) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      // Only a file with more than one name can be met twice.
      if (st.st_nlink > 1 && !walk.FirstSight(st.st_dev, st.st_ino)) continue;
      walk.Count(int64_t(st.st_blocks) * 512, WriteMs(st));
      continue;
    }
    std::string child = path;
    if (child.back() != '/') child += '/';
    child += name;
    if (walk.Skipped(child)) continue;
    walk.Count(int64_t(st.st_blocks) * 512, WriteMs(st));
    below.push_back(std::move(child));
  }
  ::closedir(d);
}

}  // namespace

void WalkTree(Walk& walk, const std::string& path) {
  // Depth first in listing order, on a stack of our own: however deep the
  // tree, the thread's stack stays as it is.
  std::vector<std::string> pending = {path};
  std::vector<std::string> below;
  while (!pending.empty() && !walk.Over()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    below.clear();
    Dir(walk, dir, below);
    for (auto it = below.rbegin(); it != below.rend(); ++it) pending.push_back(std::move(*it));
  }
}

}  // namespace internal

void LowPriority() {
  // The lowest CPU share and the idle I/O class for this thread alone.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, tid, 19);
  constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
  (void)::syscall(SYS_ioprio_set, kWhoProcess, static_cast<int>(tid), kClassIdle << kClassShift);
}

}  // namespace quillmere::agents::disk
