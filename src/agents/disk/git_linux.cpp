#include <sys/stat.h>

#include "agents/disk/git.h"

namespace quillmere::agents::disk {

int64_t ModifiedMs(const std::string& path) {
  struct stat sb {};
  if (::lstat(path.c_str(), &sb) != 0) return 0;
  return int64_t(sb.st_mtim.tv_sec) * 1000 + sb.st_mtim.tv_nsec / 1000000;
}

}  // namespace quillmere::agents::disk
