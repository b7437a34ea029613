// Linux forms of the judging environment's platform functions: no 8.3 names,
// symbolic links resolved with realpath.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agents/guard/env.h"
#include "agents/guard/env_platform.h"

namespace quillmere::agents::guard {

namespace platform {

const bool kWindows = false;

std::string WorkingFolder() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

std::string ProgramFile() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned count; a count of
  // 0 or -1 gives "".
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// A relative path is joined to the working folder as it stands, with any "." and ".." steps left
// in.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string cwd = WorkingFolder();
  if (cwd.empty()) return "";
  return cwd + "/" + path;
}

bool ExistsNoFollow(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a link whose target is gone still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> TempRoots() { return {"/tmp", "/private/tmp", "/var/folders", "/private/var/folders"}; }

}  // namespace platform

std::string RealPath(const std::string& path) {
  // Resolve the longest existing prefix, carrying the missing last parts.
  std::string head = path;
  std::string tail;
  // With /tmp/a a link to an empty /srv, "/tmp/a/no/x" fails twice while tail grows to "x" and
  // then "no/x"; "/tmp/a" then resolves and the result is "/srv/no/x". When no prefix resolves,
  // the path comes back unchanged.
  while (!head.empty()) {
    char buf[PATH_MAX];
    if (realpath(head.c_str(), buf) != nullptr) {
      std::string r = buf;
      if (!tail.empty()) r += (r == "/" ? "" : "/") + tail;
      return r;
    }
    size_t cut = head.find_last_of('/');
    if (cut == std::string::npos) break;
    std::string part = head.substr(cut + 1);
    tail = tail.empty() ? part : part + "/" + tail;
    // Cutting "/x" leaves "/", so the root gets its own try; when "/" itself fails, head becomes
    // empty and the loop ends.
    head = cut == 0 ? (head.size() > 1 ? "/" : "") : head.substr(0, cut);
    if (head == "/" && cut == 0 && part.empty()) break;
  }
  return path;
}

std::string LongPath(const std::string& path) { return path; }

std::string ShortPath(const std::string&) { return ""; }

std::vector<DirEntry> ListDir(const std::string& folder) {
  std::vector<DirEntry> out;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = name;
    unsigned char type = e->d_type;
    // Some file systems don't fill in d_type. lstat then tells the kind without following a link;
    // if it fails, the entry is still listed with both flags false.
    if (type == DT_UNKNOWN) {
      struct stat st;
      std::string full = folder + (folder.empty() || folder.back() != '/' ? "/" : "") + name;
      if (lstat(full.c_str(), &st) == 0) {
        entry.dir = S_ISDIR(st.st_mode);
        entry.link = S_ISLNK(st.st_mode);
      }
    } else {
      entry.dir = type == DT_DIR;
      entry.link = type == DT_LNK;
    }
    out.push_back(std::move(entry));
  }
  closedir(d);
  return out;
}

}  // namespace quillmere::agents::guard
