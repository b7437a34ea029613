// On Linux this computer's process list is the proc folder itself. The
// folder is read through one descriptor of its root, so each process costs
// one short open, one read and one close.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "agents/process.h"

namespace quillmere::agents::internal {

namespace {

// Processes per reading thread: a long table is read by a few threads at
// once, each one file at a time, so the table's age stays small on a busy
// computer; the order of the listing is kept.
constexpr size_t kPerThread = 512;
constexpr size_t kMaxThreads = 4;

void ReadStats(int dir, const std::vector<std::string>& names, size_t from, size_t to, std::vector<Process>& out) {
  std::string path;
  char buf[1024];
  for (size_t i = from; i < to; ++i) {
    path.assign(names[i]);
    path += "/stat";
    const int fd = ::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone, or not ours to read: skipped, never guessed
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    Process p;
    if (n > 0 && ParseStat(std::string_view(buf, static_cast<size_t>(n)), p)) out.push_back(std::move(p));
  }
}

}  // namespace

Table ProcFolderTable(const std::string& root) {
  const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Table();
  const int listing = ::dup(dir);
  DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
  if (d == nullptr) {
    if (listing >= 0) ::close(listing);
    ::close(dir);
    return Table();
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') names.emplace_back(e->d_name);
  }
  ::closedir(d);
  const size_t threads = std::min(kMaxThreads, (names.size() + kPerThread - 1) / kPerThread);
  std::vector<std::vector<Process>> parts(std::max<size_t>(threads, 1));
  if (threads <= 1) {
    ReadStats(dir, names, 0, names.size(), parts[0]);
  } else {
    std::vector<std::thread> workers;
    const size_t step = (names.size() + threads - 1) / threads;
    for (size_t t = 0; t < threads; ++t) {
      const size_t from = t * step, to = std::min(names.size(), from + step);
      workers.emplace_back([&, t, from, to] { ReadStats(dir, names, from, to, parts[t]); });
    }
    for (auto& w : workers) w.join();
  }
  ::close(dir);
  std::vector<Process> processes;
  for (auto& part : parts) {
    processes.insert(processes.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return Table(std::move(processes));
}

Table SystemTable() { return ProcFolderTable(std::string(kSystemRoot)); }

bool SystemProcess(int pid, Process& out) { return ProcFolderProcess(std::string(kSystemRoot), pid, out); }

Probe SystemProbe() { return ProcFolderProbe(std::string(kSystemRoot)); }

}  // namespace quillmere::agents::internal
