/*
 * Decides from the sessions' work, the power state and the battery setting whether to hold the
 * system's awake request. Checked takes the request, and lets it go when the work has ended; a
 * timer runs Refresh to reread the file and the power, and asks for a new check when the
 * permission flips. Before and Quit lead to Away, which tells the phones from the counts Checked
 * left. mu_ guards the shared state, and the callbacks continues, reconsider and leave run without
 * it.
 */
#include "agents/awake/keeper.h"

#include <algorithm>
#include <system_error>

#include "core/base/files.h"
#include "core/base/format.h"
#include "core/base/log.h"

namespace quillmere::agents::awake {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMinute = 60'000;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kContinueSlack = 5 * kMinute;  // a due continue holds this long after its due time
constexpr int64_t kRecent = 5 * kMinute;         // the request stays this long after the last work
constexpr int64_t kRetry = 10 * kMinute;
constexpr int64_t kCheckedLately = 30'000;
constexpr int64_t kNoteGap = 10 * kMinute;
constexpr int kLowBattery = 5;
constexpr auto kBeforeWait = std::chrono::milliseconds(1500);

int64_t Millis(agents::sessions::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

base::Status Write(const fs::path& file, bool on, int64_t changed_at) {
  base::Json j = base::Json::object();
  j["battery"] = on;
  if (changed_at != 0) j["changedAt"] = changed_at;
  return base::WriteFileAtomic(file, base::WriteJson(j, {.final_newline = true}));
}

}  // namespace

int64_t Keeper::SystemNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

base::Status Save(const fs::path& dir, bool on) { return Write(dir / kFile, on, Keeper::SystemNow()); }

bool Load(const fs::path& dir) {
  auto data = base::ReadFile(dir / kFile);
  if (!data) return false;
  auto j = base::ParseJson(*data);
  if (!j || !j->is_object()) return false;
  const auto it = j->find("battery");
  return it != j->end() && it->is_boolean() && it->get<bool>();
}

Keeper::Keeper(fs::path dir, std::shared_ptr<System> sys)
    : file_(dir.empty() ? fs::path() : dir / kFile), sys_(std::move(sys)) {
  Read();
  if (!sys_) return;
  power_ = sys_->PowerNow();
  sys_->Before([this](const std::string& why) { Before(why); });
}

Keeper::~Keeper() { Close(); }

void Keeper::Start() {
  // What a write cut short left beside the file goes before anything writes it.
  if (!file_.empty()) base::RemoveLeftovers(file_);
  service_.Post([this] { Every(); });
}

void Keeper::Every() {
  timer_.Arm(refresh_every, [this] {
    if (Refresh() && reconsider) reconsider();
    Every();
  });
}

void Keeper::Checked(const std::vector<agents::sessions::Session>& list, agents::sessions::Time at) {
  const int64_t t = Millis(at);
  const std::vector<Waiting> waits = continues ? continues() : std::vector<Waiting>{};
  std::lock_guard lock(mu_);
  const bool battery = power_.on_battery;
  int holding = 0;
  int busy = 0;
  for (const Waiting& w : waits) {
    // A continue due at 12:00 holds until 12:05; on battery it must also have been made less than
    // an hour ago.
    if (t < w.due + kContinueSlack && (!battery || t - w.made < kHour)) ++holding;
  }
  busy += holding;
  const int64_t waiting_limit = battery ? kHour : 8 * kHour;
  for (const auto& s : list) {
    if (s.state != "working" && s.state != "waiting") continue;
    ++busy;
    // A waiting session stops holding after 8 hours, or 1 on battery, but still counts as busy, so
    // the phones are told about it. One with no start time holds without a limit.
    if (s.state == "working" || s.since == agents::sessions::Time{} || t - Millis(s.since) < waiting_limit) ++holding;
  }
  busy_ = busy;
  checked_ = t;
  if (holding > 0) busy_at_ = t;
  // Work last seen at 12:00 holds until 12:05, which bridges short gaps; a busy_at_ ahead of t, as
  // after the clock was set back, doesn't count.
  const bool recent = busy_at_ != 0 && t >= busy_at_ && t < busy_at_ + kRecent;
  HoldLocked(AllowedLocked() && (holding > 0 || recent), t);
}

// The caller holds mu_. A refused take leaves held_ false and waits ten minutes before the next
// try; a failed release is logged and still counts as let go.
void Keeper::HoldLocked(bool want, int64_t at) {
  if (want == held_ || !sys_) return;
  if (want && (at < retry_at_ || closed_)) return;  // a check after Close takes nothing again
  if (base::Status st = sys_->Hold(want); !st) {
    if (want) {
      if (st.error().message() != failure_) {
        failure_ = st.error().message();
        base::Logf("awake: %v (tried again every %v)", st.error(), base::FormatDuration(std::chrono::minutes(10)));
      }
      retry_at_ = at + kRetry;
      return;
    }
    base::Logf("awake: %v", st.error());
  }
  failure_.clear();
  retry_at_ = 0;
  held_ = want;
  base::Log(want ? "awake: keeping this computer awake while its AI works" : "awake: this computer may sleep again");
}

void Keeper::Stopped() {
  std::lock_guard lock(mu_);
  busy_ = 0;
  HoldLocked(false, now());
}

bool Keeper::Wanted(agents::sessions::Time) {
  std::lock_guard lock(mu_);
  // held_ counts too, so that a check still comes to let go after the permission is gone.
  return sys_ && (AllowedLocked() || held_);
}

std::optional<base::Json> Keeper::Wire() {
  std::lock_guard lock(mu_);
  if (!sys_) return std::nullopt;
  auto* partial = dynamic_cast<Partial*>(sys_.get());
  base::Json j = base::Json::object();
  j["ai"] = held_ && (partial == nullptr || partial->Full());
  j["battery"] = battery_;
  j["hasBattery"] = power_.percent >= 0 || power_.on_battery;
  j["onBattery"] = power_.on_battery;
  return j;
}

bool Keeper::Held() {
  std::lock_guard lock(mu_);
  return held_;
}

bool Keeper::OnBattery() {
  std::lock_guard lock(mu_);
  return battery_;
}

void Keeper::Read() {
  if (file_.empty()) return;
  std::error_code ec;
  const auto modified = fs::last_write_time(file_, ec);
  if (ec) return;
  {
    std::lock_guard lock(mu_);
    if (stamp_ == modified) return;
    stamp_ = modified;  // a file that does not decode is not read again until it changes
  }
  auto data = base::ReadFile(file_);
  if (!data) return;
  auto j = base::ParseJson(*data);
  if (!j || !j->is_object()) return;
  std::lock_guard lock(mu_);
  if (auto it = j->find("battery"); it != j->end() && it->is_boolean()) battery_ = it->get<bool>();
  if (auto it = j->find("changedAt"); it != j->end() && it->is_number_integer()) changed_at_ = it->get<int64_t>();
}

bool Keeper::Refresh() {
  bool before = false;
  {
    std::lock_guard lock(mu_);
    before = AllowedLocked();
  }
  Read();
  std::lock_guard lock(mu_);
  if (sys_) power_ = sys_->PowerNow();
  return AllowedLocked() != before;
}

std::pair<bool, base::Status> Keeper::SetOnBatteryAt(bool on, int64_t stamp) {
  Read();  // a change the awake command made meanwhile counts
  bool changed = false;
  base::Status saved = base::Ok();
  {
    std::lock_guard lock(mu_);
    const int64_t t = now();
    // The phone's clock may run ahead, so its stamp is capped at ours: with now 1000 and a stamp
    // of 5000 the word is 1000, and a later word at 1500 isn't refused as old. A stamp of 0 stays
    // 0 and is taken as a change made now.
    const int64_t word = std::min(t, stamp);
    if (word != 0 && word < changed_at_) {
      base::Log("awake: a phone's word from before the last change is left out");
      return {false, base::Ok()};
    }
    changed = battery_ != on;
    battery_ = on;
    changed_at_ = word != 0 ? word : t;
    if (!file_.empty()) {
      saved = Write(file_, battery_, changed_at_);
      std::error_code ec;
      // The time of our own write is kept, so the next Read doesn't parse it again.
      if (const auto modified = fs::last_write_time(file_, ec); !ec) stamp_ = modified;
    }
  }
  if (changed) {
    base::Logf("awake: on battery too: %v", on);
    // Called with mu_ free, since the check it asks for may come back to Checked, which takes the
    // lock.
    if (reconsider) reconsider();
  }
  return {true, saved};
}

void Keeper::Before(const std::string& why) {
  if (why == "off") {
    std::lock_guard lock(mu_);
    going_ = true;
  }
  Away(why, kBeforeWait);
}

void Keeper::Quit(std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(mu_);
    if (going_) return;  // the system said it switches off: told then
  }
  Away("quit", wait);
}

void Keeper::Away(std::string why, std::chrono::milliseconds wait) {
  const int64_t t = now();
  bool tell = false;
  {
    std::lock_guard lock(mu_);
    if (why == "sleep" && sys_) {
      const Power p = sys_->PowerNow();
      if (p.lid) {
        why = "lid";
      } else if (p.on_battery && p.percent >= 0 && p.percent <= kLowBattery) {
        // At 5 percent or less on battery, sleep is told as "battery"; the lid goes first, and a
        // negative percent is left out as no reading.
        why = "battery";
      }
    }
    const bool told_lately = noted_ != 0 && t >= noted_ && t < noted_ + kNoteGap;
    // busy_ counts for 30 s after a check: one made at 12:00:00 no longer tells at 12:00:30.
    tell = busy_ > 0 && t - checked_ < kCheckedLately && !told_lately && leave;
    // Set before the lock is dropped, so a second notice within ten minutes, as from Quit after a
    // sleep, isn't sent.
    if (tell) noted_ = t;
  }
  if (!tell) return;
  base::Logf("awake: going away (%s) while its AI works: telling the phones", why);
  leave(why, wait);
}

void Keeper::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set before the timer stops, so a check that comes in between can't take the request again;
    // releasing it still passes HoldLocked.
    closed_ = true;
  }
  // Stopped without mu_, because a round still running takes the lock in Refresh.
  service_.Stop();
  {
    std::lock_guard lock(mu_);
    HoldLocked(false, now());
  }
  if (sys_) sys_->Close();
}

}  // namespace quillmere::agents::awake
