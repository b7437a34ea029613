/*
 * Keeps a Store up to date from the agents' folders while the program runs. File notifications are
 * gathered into batches, and timers cover what notifications can miss: account changes, new
 * folders and WSL folders. Each pass updates the Reader under mu_, releases that lock, and then
 * calls Settle, which flushes alerts, reports changes and saves under tell_. Start must come
 * before the timed steps, because it creates the zone and the Reader they use.
 */
#include "agents/limits/watcher.h"

#include "agents/activity/tail_file.h"
#include "core/base/log.h"
#include "core/base/path_text.h"

namespace quillmere::agents::limits {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

Watcher::Watcher(Store& store, std::string home, Getenv getenv)
    : st_(store), home_(std::move(home)), getenv_(getenv ? std::move(getenv) : Getenv(ProcessEnv)) {}

Watcher::~Watcher() { Stop(); }

void Watcher::Start() {
  const Folders folders = Discover(home_, getenv_);
  if (!zone) {
    const std::string tz = getenv_("TZ");
    // An empty value cannot be told from an unset one through the lookup.
    zone = std::make_unique<LocalZone>(tz, !tz.empty());
  }
  auto wake = AwakeNow();
  {
    std::lock_guard lock(mu_);
    r_ = std::make_unique<Reader>(st_, home_, folders);
    r_->on_change = [this](const std::string& f) {
      if (changed) changed(f);
    };
    // A WSL folder counts as away unless wake_ is set and says it is awake. Since wake_ is set
    // just for the passes that may read such folders, ordinary looks leave them alone.
    r_->away = [this](const std::string& f) { return WslFolder(f) && !(wake_ && wake_(f)); };
    r_->zone = zone->Now();
    wake_ = wake;
    r_->Start(st_.Now());
    wake_ = nullptr;
    started_ = base::Sprintf("agent limits: watching %d Claude Code folder(s), %d Codex folder(s); first read: %s",
                             folders.claude.size(), folders.codex.size(), r_->CostLine());
    base::Log(started_);
    notify_ = NewNotifier([this](const std::string& path) {
      {
        std::lock_guard lock(pending_mu_);
        pending_.insert(path);
        // The first path of a batch arms the timer. Later ones join the set and return, so a log
        // written many times within the delay is read once.
        if (std::exchange(batching_, true)) return;
      }
      service_.Post([this] {
        batch_.Arm(times.batch, [this] { service_.Work([this](std::stop_token) { Batch(); }); });
      });
    });
    WatchFolders(folders);
  }
  Settle(true);
  started_once_ = true;
  service_.Post([this] {
    Every(look_, times.look, &Watcher::LookStep);
    Every(rescan_, times.rescan, &Watcher::RescanStep);
    Every(rediscover_, times.rediscover, &Watcher::Rediscover);
    Every(save_, times.save, &Watcher::SaveStep);
  });
}

void Watcher::Every(base::Timer& timer, std::chrono::milliseconds every, void (Watcher::*step)()) {
  timer.Arm(every, [this, &timer, every, step] {
    // Arms the next round before handing over the step, so a slow step does not push back the
    // timer. The timer is held by reference and must outlive the service's callbacks.
    Every(timer, every, step);
    service_.Work([this, step](std::stop_token) { (this->*step)(); });
  });
}

void Watcher::Stop() {
  if (!started_once_ || stopped_) return;
  stopped_ = true;
  // The service stops first, then the notifier, and the forced save comes last to store the final
  // state. A second call, or one without a finished Start, does nothing.
  service_.Stop();
  if (notify_) notify_->Close();
  Save(true);
}

Folders Watcher::Watched() {
  std::lock_guard lock(mu_);
  return r_ ? r_->Watched() : Folders{};
}

void Watcher::Look() {
  std::lock_guard lock(mu_);
  if (r_) LookLocked();
}

void Watcher::WatchFolders(const Folders& folders) {
  if (!notify_) return;
  for (const auto& f : folders.claude) {
    if (!WslFolder(f)) notify_->Watch(JoinPath(f, "projects"));
  }
  for (const auto& f : folders.codex) {
    if (!WslFolder(f)) notify_->Watch(JoinPath(f, "sessions"));
  }
}

void Watcher::LookLocked() {
  r_->zone = zone->Now();
  r_->ReadAccounts(false);
}

void Watcher::RescanLocked(const std::function<bool(const std::string&)>& filter) {
  LookLocked();
  const auto scanned = [&](const std::string& f) { return filter(f) && !(r_->away && r_->away(f)); };
  std::set<std::string> seen;
  for (const auto& log : r_->LogsIn(scanned)) {
    seen.insert(log.path);
    auto info = agents::activity::StatFile(base::PathFromText(log.path));
    if (!info) continue;
    const Reader::Tailed* t = r_->Record(log.path);
    if (t == nullptr || t->off != info->size) r_->Tail(log.path);
  }
  // A log that was not seen is forgotten if it has no owner or its folder was scanned. Logs of
  // folders that were filtered out or away are kept, because not seeing them proves nothing.
  r_->Forget([&](const std::string& path) {
    if (seen.contains(path)) return false;
    auto owner = r_->Owner(path);
    return !owner || scanned(owner->second);
  });
}

void Watcher::Rescan(const std::function<bool(const std::string&)>& filter) {
  {
    std::lock_guard lock(mu_);
    RescanLocked(filter);
  }
  Settle(false);
}

void Watcher::WslLook() {
  {
    std::lock_guard lock(mu_);
    const Folders& f = r_->Watched();
    bool any = false;
    for (const auto& x : f.claude) any = any || WslFolder(x);
    for (const auto& x : f.codex) any = any || WslFolder(x);
    if (!any) return;
  }
  // Asked without holding mu_, so other passes need not wait for the answer, and skipped when no
  // WSL folder is watched.
  auto wake = AwakeNow();
  {
    std::lock_guard lock(mu_);
    wake_ = wake;
    RescanLocked([](const std::string& f) { return WslFolder(f); });
    wake_ = nullptr;
  }
  Settle(false);
}

void Watcher::Rediscover() {
  const Folders folders = Discover(home_, getenv_);
  auto wake = AwakeNow();
  {
    std::lock_guard lock(mu_);
    if (folders == r_->Watched()) return;
    wake_ = wake;
    r_->SetFolders(folders);
    for (const auto& log : r_->Logs()) {
      if (r_->Known(log.path)) continue;
      auto info = agents::activity::StatFile(base::PathFromText(log.path));
      if (!info) continue;
      // Starts a newly found log at its end. One that already holds 4096 bytes begins at offset
      // 4096, so its old lines are not taken for new events.
      r_->Follow(log.path, log.tool, log.folder).off = info->size;
    }
    r_->ReadAccounts(true);
    wake_ = nullptr;
    WatchFolders(folders);
  }
  base::Logf("agent limits: now watching %d Claude Code folder(s), %d Codex folder(s)", folders.claude.size(),
             folders.codex.size());
  Settle(false);
}

void Watcher::LookStep() {
  {
    std::lock_guard lock(mu_);
    LookLocked();
  }
  Settle(false);
}

void Watcher::RescanStep() {
  // Local folders need a full scan just when there is no notifier or it is full. WSL folders are
  // not given to the notifier, so every second tick scans them instead.
  if (!notify_ || notify_->Full()) Rescan([](const std::string& f) { return !WslFolder(f); });
  if (++rescan_ticks_ % 2 == 0) WslLook();
}

void Watcher::Batch() {
  std::set<std::string> paths;
  {
    std::lock_guard lock(pending_mu_);
    paths.swap(pending_);
    // Cleared under the same lock as the swap, so a path that arrives afterwards arms a new batch
    // and is not left waiting.
    batching_ = false;
  }
  {
    std::lock_guard lock(mu_);
    LookLocked();
    for (const auto& p : paths) r_->Tail(p);
  }
  Settle(false);
}

void Watcher::Settle(bool force) {
  std::lock_guard lock(tell_);
  const std::vector<Alert> alerts = st_.Flush();
  for (const auto& a : alerts) {
    const char* phrase = a.kind == "hit" ? "hit its limit" : a.kind == "usage" ? "near its limit" : "";
    base::Logf("agent limits: %s, %s: %s (alert %s)", a.account.id, a.window.id, phrase, a.id);
  }
  const int64_t rev = st_.Rev();
  // Reports when forced, when there are alerts, or when the revision moved since the last report.
  // It runs with tell_ held, so reports come one at a time.
  if (on_change && (force || !alerts.empty() || rev != told_rev_)) {
    told_rev_ = rev;
    on_change(alerts);
  }
  if (!alerts.empty()) SaveLocked(true);
}

void Watcher::Save(bool force) {
  std::lock_guard lock(tell_);
  SaveLocked(force);
}

void Watcher::SaveLocked(bool force) {
  if (!save) return;
  const int64_t rev = st_.Rev();
  // Stamps the run when forced, after a change, or once times.ran has passed, so an idle store is
  // not stamped on each save tick. The store's Save is called either way.
  if (force || rev != saved_rev_ || Clock::now() - ran_at_ >= times.ran) {
    st_.Ran();
    ran_at_ = Clock::now();
    saved_rev_ = rev;
  }
  if (auto s = st_.Save(); !s) base::Logf("agent limits: %v", s.error());
}

}  // namespace quillmere::agents::limits
