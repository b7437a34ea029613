#pragma once
// Keeps the limits store up to date with the agents' files while the program
// runs: discovers the folders, has the reader do its first read, follows change
// notices for local folders (batched for 1 s), looks at the account files every
// 15 s, rescans while notices are missing, looks into running WSL
// distributions every minute, rediscovers every 10 minutes, and after each
// step flushes new alerts, tells its owner and saves the store.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agents/limits/folders.h"
#include "agents/limits/notifier.h"
#include "agents/limits/reader.h"
#include "agents/limits/store.h"
#include "agents/limits/zone.h"

namespace quillmere::limits {

struct WatcherTimes {
  std::chrono::milliseconds look{15000}, rescan{30000}, rediscover{600000}, save{30000}, batch{1000};
  std::chrono::milliseconds ran{600000};  // the longest a last-run stamp waits
};

class Watcher {
 public:
  Watcher(Store& store, std::string home, Getenv getenv);
  ~Watcher();

  // Set before Start.
  std::function<void(const std::vector<Alert>&)> on_change;
  bool save = false;
  std::function<void(const std::string&)> changed;
  WatcherTimes times;
  // Where the watcher's zone comes from; made from TZ when unset.
  std::unique_ptr<LocalZone> zone;

  void Start();
  void Stop();
  Folders Watched();
  void Look();
  void Settle(bool force);
  // The log line of the first read (tests).
  std::string Started() const { return started_; }

 private:
  void Loop();
  void LookLocked();
  void RescanLocked(const std::function<bool(const std::string&)>& filter);
  void Rescan(const std::function<bool(const std::string&)>& filter);
  void WslLook();
  void Rediscover();
  void WatchFolders(const Folders& folders);
  void SaveLocked(bool force);
  void Save(bool force);

  Store& st_;
  std::string home_;
  Getenv getenv_;

  std::mutex mu_;  // the folder lock: the reader, its folders, the notifier's list, wake_
  std::unique_ptr<Reader> r_;
  std::function<bool(const std::string&)> wake_;
  std::unique_ptr<Notifier> notify_;

  std::mutex tell_;  // flushing, telling, saving
  int64_t saved_rev_ = -1, told_rev_ = -1;
  std::chrono::steady_clock::time_point ran_at_{};

  std::mutex loop_mu_;  // the loop's wake-ups and the pending paths
  std::condition_variable cv_;
  bool stop_ = false;
  std::set<std::string> pending_;
  std::optional<std::chrono::steady_clock::time_point> batch_at_;
  std::thread loop_;
  bool started_once_ = false;
  bool stopped_ = false;
  std::string started_;
};

}  // namespace quillmere::limits
