// inotify, which follows single folders: every folder of a tree gets a watch of
// its own, and a folder made later is added (and its entries reported) as it
// appears.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "agents/limits/notifier.h"
#include "core/base/log.h"

namespace quillmere::agents::limits {

namespace {

namespace fs = std::filesystem;

// Removals and old names are not asked for, so they raise no path. IN_ONLYDIR makes the call fail
// if the folder has become a file since it was checked.
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// One thread reads the events; mu_ guards the maps, sets and pending_, which callers of Watch and
// Full share with it. The object owns both descriptors.
class InotifyNotifier : public Notifier {
 public:
  InotifyNotifier(int fd, int wake, std::function<void(const std::string&)> changed)
      : fd_(fd), wake_(wake), changed_(std::move(changed)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~InotifyNotifier() override { Close(); }

  void Watch(const std::string& root) override {
    std::lock_guard lock(mu_);
    WatchLocked(root);
  }

  bool Full() override {
    std::lock_guard lock(mu_);
    // A copy, because WatchLocked changes missing_ during the loop.
    const std::set<std::string> missing = missing_;
    for (const auto& r : missing) WatchLocked(r);
    return !missing_.empty();
  }

  void Close() override {
    // Must not be called from changed, as the thread would then join itself.
    std::call_once(closed_, [this] {
      const uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      // Joined before the descriptors are closed, so Run cannot poll a number that has been closed
      // or reused.
      if (thread_.joinable()) thread_.join();
      ::close(fd_);
      ::close(wake_);
    });
  }

 private:
  void WatchLocked(const std::string& root) {
    if (roots_.contains(root)) return;
    std::error_code ec;
    // Nothing is reported for a new root: what it already holds is not a change.
    if (!fs::is_directory(root, ec) || !AddTree(root, root, false)) {
      missing_.insert(root);
      return;
    }
    missing_.erase(root);
    roots_.insert(root);
  }

  // Watches a folder and every folder below it; report: tell of what is found.
  bool AddTree(const std::string& dir, const std::string& root, bool report) {
    // The watch comes before the listing, so an entry made in between is seen at least once,
    // perhaps twice. The other order could miss it.
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) return false;
    dirs_[wd] = {dir, root};
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string p = it->path().string();
      if (report) pending_.push_back(p);
      std::error_code dec;
      // Links are not followed, which keeps a link to a parent from looping. A subfolder that
      // fails is passed over; only the top folder decides the result.
      if (it->is_directory(dec) && !it->is_symlink(dec)) AddTree(p, root, report);
    }
    return true;
  }

  // Queues files only. The caller holds mu_.
  void Everything(const std::string& root) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code dec;
      if (!it->is_directory(dec)) pending_.push_back(it->path().string());
    }
  }

  void Run() {
    alignas(struct inotify_event) char buf[65536];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the read, so Close wins over events still queued.
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      // The descriptor does not block, so an empty read just goes back to poll.
      if (n <= 0) continue;
      {
        std::lock_guard lock(mu_);
        // Records vary in length: a 16-byte header, then len bytes of padded name. With len 32 the
        // next one starts 48 bytes on.
        for (ssize_t i = 0; i < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + i);
          i += ssize_t(sizeof(inotify_event) + ev->len);
          Handle(*ev);
        }
      }
      std::vector<std::string> out;
      {
        // Paths are taken out under the lock and delivered without it, so changed may call Watch
        // or Full without deadlock.
        std::lock_guard lock(mu_);
        out.swap(pending_);
      }
      for (const auto& p : out) changed_(p);
    }
  }

  void Handle(const inotify_event& ev) {
    // An overflow event belongs to no watch (its wd is -1), so it has to be handled before the
    // lookup.
    if (ev.mask & IN_Q_OVERFLOW) {
      for (const auto& r : roots_) Everything(r);
      return;
    }
    auto it = dirs_.find(ev.wd);
    // Events of a watch already dropped can still be queued.
    if (it == dirs_.end()) return;
    // Copies, since the entry may be erased below while both names are still needed.
    const auto [dir, root] = it->second;
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
      dirs_.erase(it);
      // A lost root goes back to missing_ for Full to retry. Its other watches go too, because
      // folders moved along with it would report under paths that no longer hold.
      if (dir == root && roots_.erase(root) > 0) {
        missing_.insert(root);
        for (auto d = dirs_.begin(); d != dirs_.end();) {
          if (d->second.second == root) {
            ::inotify_rm_watch(fd_, d->first);
            d = dirs_.erase(d);
          } else {
            ++d;
          }
        }
      }
      return;
    }
    if (ev.len == 0) return;
    const std::string path = (fs::path(dir) / ev.name).string();
    pending_.push_back(path);
    // Entries may have been made in the new folder before its watch, so they are reported from the
    // listing.
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) AddTree(path, root, true);
  }

  const int fd_, wake_;
  std::function<void(const std::string&)> changed_;
  std::mutex mu_;
  std::map<int, std::pair<std::string, std::string>> dirs_;  // watch to (folder, root)
  std::set<std::string> roots_, missing_;
  std::vector<std::string> pending_;
  std::once_flag closed_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Notifier> NewNotifier(std::function<void(const std::string&)> changed) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    base::Logf("agent limits: no word of changes from the system (%s): looking every 30 s", std::strerror(errno));
    return nullptr;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    base::Logf("agent limits: no word of changes from the system (%s): looking every 30 s", std::strerror(errno));
    return nullptr;
  }
  return std::make_unique<InotifyNotifier>(fd, wake, std::move(changed));
}

}  // namespace quillmere::agents::limits
