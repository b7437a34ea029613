#pragma once
// Keeps the limits store up to date with the agents' files while the program
// runs: discovers the folders, has the reader do its first read, follows change
// notices for local folders (batched for 1 s), looks at the account files every
// 15 s, rescans while notices are missing, looks into running WSL
// distributions every minute, rediscovers every 10 minutes, and after each
// step flushes new alerts, tells its owner and saves the store.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agents/limits/folders.h"
#include "agents/limits/notifier.h"
#include "agents/limits/reader.h"
#include "agents/limits/store.h"
#include "agents/limits/zone.h"
#include "core/base/service.h"

namespace quillmere::agents::limits {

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
  // Arms the timer for its step, which runs as the service's blocking work
  // and arms it again from then.
  void Every(base::Timer& timer, std::chrono::milliseconds every, void (Watcher::*step)());
  void LookStep();
  void RescanStep();
  void SaveStep() { Save(false); }
  void Batch();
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

  std::mutex pending_mu_;  // the changed paths waiting for their batch
  std::set<std::string> pending_;
  bool batching_ = false;
  int rescan_ticks_ = 0;  // the steps' own
  bool started_once_ = false;
  bool stopped_ = false;
  std::string started_;
  // The steps are its blocking work, in order, on a task only while one runs.
  base::Service service_;
  base::Timer look_{service_}, rescan_{service_}, rediscover_{service_}, save_{service_}, batch_{service_};
};

}  // namespace quillmere::agents::limits
