/*
 * Decides which phones get a note about an event and queues it with the mailbox sender. Checked
 * drives the session part: it compares each session with the Stay of the previous check, settles
 * alerts whose wait has ended, then tells new states and offers nudges. The sender later calls a
 * note's again before a retry and its done at the end, which lead back into Rebuild and Posted.
 * Methods ending in Locked expect mu_ to be held; since the mutex is not recursive, they must not
 * call the public methods, which take it themselves.
 */
#include "agents/away/service.h"

#include <algorithm>
#include <condition_variable>

#include "agents/away/notes.h"
#include "core/base/bytes.h"
#include "core/base/log.h"

namespace quillmere::agents::away {
namespace {

using namespace std::chrono_literals;

constexpr Duration kHour = 1h;
constexpr Duration kHold = 19500ms;     // a state holds this long before it is told
constexpr Duration kGap = 60s;          // checks further apart start every hold again
constexpr Duration kOld = 2h;           // a wait older than this is not told
constexpr Duration kOldDone = 6h;       // nor finished work older than this
constexpr Duration kLeftFor = 2h;       // a waiting alert is settled within this, else dropped
// How long a told_ key blocks the same alert or nudge for a device before TellLocked may clear it
// away.
constexpr Duration kToldFor = 24h;

int64_t Ms(Time t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }
// Negative when to lies before from, which Checked uses to notice a clock that was set back.
int64_t MsBetween(Time from, Time to) { return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count(); }
int64_t MsOf(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::string Short(const std::string& device) { return device.substr(0, 8); }
// Checked reads the alert id back as what follows the first bar, so a device id must not contain
// one.
std::string Key(const std::string& device, const std::string& alert) { return device + "|" + alert; }

// A device at level needs hears of waiting sessions but not of finished ones, and one at level all
// hears of both. Other states, such as working, are not told at any level.
bool Wants(const Level& level, const std::string& state) {
  if (state == "waiting") return level == "needs" || level == "all";
  if (state == "done") return level == "all";
  return false;
}

bool HasQuestion(const Session& s) { return s.guard && !s.guard->is_null(); }

base::Bytes BytesOf(const std::string& text) { return base::Bytes(text.begin(), text.end()); }

Time SystemNow() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

}  // namespace

// A sliding window rather than a counter per clock hour: after 20 notes at 10:00 the next is
// accepted from 11:00 on, when the first is a full hour old. A refused attempt is not recorded and
// so does not lengthen the wait. Callers ask this last, because a yes already uses up one place.
bool Service::Hourly::Take(const std::string& device, Time now) {
  std::deque<Time>& q = times[device];
  while (!q.empty() && now - q.front() >= kHour) q.pop_front();
  if (q.size() >= static_cast<size_t>(kPerHour)) return false;
  q.push_back(now);
  return true;
}

Service::Service(const std::filesystem::path& folder, std::string name, std::unique_ptr<mailbox::Sender> mail,
                 std::function<Time()> now)
    : name_(std::move(name)), now_(now ? std::move(now) : SystemNow), st_(Store::Open(folder)), mail_(std::move(mail)) {
  // Devices unpaired since the store was last written are dropped before anything is sent. This
  // needs mail_, whose key function says who is paired, so it runs after the members are set.
  std::lock_guard lock(mu_);
  ForgetUnpairedLocked();
}

Service::~Service() = default;

void Service::SetReconsider(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  reconsider_ = std::move(fn);
}

// Asked anew at each use, so a relay that appears or goes away takes effect without a restart. A
// missing relay function means off.
bool Service::OnLocked() const { return mail_->relay && mail_->relay().has_value(); }

bool Service::PairedLocked(const std::string& device) const {
  // Without a key function no device counts as paired, and ForgetUnpairedLocked then forgets them
  // all.
  return mail_->device_key && mail_->device_key(device).has_value();
}

// An unpaired or unknown device gets the default Setting, so callers need no check of their own.
Setting Service::AsksLocked(const std::string& device, Time now) const {
  if (!PairedLocked(device)) return {};
  auto it = st_.devices.find(device);
  return it == st_.devices.end() ? Setting{} : it->second.Asks(Ms(now));
}

// A device can have several links, and one that watches is enough.
bool Service::WatchingLocked(const std::string& device) const {
  return std::any_of(links_.begin(), links_.end(), [&](const auto& kv) { return kv.second.device == device; });
}

// Clears the hourly counts too, so a device that pairs anew starts with its full allowance.
// Answers whether the store changed and leaves saving to the caller, which may forget several
// devices first.
bool Service::ForgetLocked(const std::string& device) {
  began_.erase(device);
  alerted_.times.erase(device);
  noticed_.times.erase(device);
  return st_.Forget(device);
}

void Service::ForgetUnpairedLocked() {
  bool changed = false;
  for (const std::string& id : st_.Ids()) {
    // ForgetLocked stands before the || so that it runs for each unpaired device; the other way
    // round, the first success would skip the rest.
    if (!PairedLocked(id)) changed = ForgetLocked(id) || changed;
  }
  if (changed) st_.Save();
}

void Service::Said(const std::string& device, std::span<const uint8_t> payload) {
  const Setting setting = Parse(payload);
  const Time now = now_();
  bool changed = false;
  std::function<void()> reconsider;
  {
    std::lock_guard lock(mu_);
    ForgetUnpairedLocked();
    auto it = st_.devices.find(device);
    const Setting before = it == st_.devices.end() ? Setting{} : it->second.Asks(Ms(now));
    // The old level must be read before the new setting replaces it below. NewsLocked compares
    // against this time, so turning alerts on does not bring notes about states already seen by
    // then.
    if (before.agents == "off") began_[device] = now;
    changed = it == st_.devices.end() || it->second.setting != setting;
    st_.devices[device] = agents::away::Said{setting, Ms(now)};
    // Saved even when the setting is the same, because the time it was said has changed.
    st_.Save();
    reconsider = reconsider_;
  }
  if (changed) {
    base::Logf("away alerts: %s\u2026 asks for sessions: %s, notifications: %v", Short(device), setting.agents,
               setting.notices);
  }
  // Runs after the lock is released: the callback may well ask Wanted or Listening, which take the
  // same mutex and would deadlock.
  if (reconsider) reconsider();
}

void Service::Forget(const std::string& device) {
  std::function<void()> reconsider;
  {
    std::lock_guard lock(mu_);
    if (ForgetLocked(device)) st_.Save();
    reconsider = reconsider_;
  }
  if (reconsider) reconsider();
}

void Service::Watching(const void* link, const std::string& device, bool on) {
  const Time now = now_();
  std::lock_guard lock(mu_);
  if (on) {
    // A link that says on again gets a new start time. The pointer serves only as a key and is not
    // dereferenced.
    links_[link] = Watch{device, now};
  } else {
    links_.erase(link);
  }
}

bool Service::Wanted(Time now) {
  std::lock_guard lock(mu_);
  ForgetUnpairedLocked();
  if (!OnLocked()) return false;
  for (const auto& [id, said] : st_.devices) {
    // A phone that watches does not count here, unlike in Listening.
    if (!WatchingLocked(id) && AsksLocked(id, now).agents != "off") return true;
  }
  return false;
}

bool Service::Listening(Time now) {
  std::lock_guard lock(mu_);
  if (!OnLocked()) return false;
  for (const auto& [id, said] : st_.devices) {
    if (AsksLocked(id, now).agents != "off") return true;
  }
  return false;
}

bool Service::RecapsWanted(Time now) {
  std::lock_guard lock(mu_);
  if (!OnLocked()) return false;
  for (const auto& [id, said] : st_.devices) {
    // Only the level all hears of done sessions, and a recap goes only into a done alert.
    if (AsksLocked(id, now).agents == "all") return true;
  }
  return false;
}

bool Service::Notice(const std::string& device, const std::string& what, const notices::Notice& notice,
                     std::function<bool()> still) {
  const Time now = now_();
  std::lock_guard lock(mu_);
  ForgetUnpairedLocked();
  if (!OnLocked() || !AsksLocked(device, now).notices) return false;
  // Built before the allowance is asked, so a notice too long to frame does not use up one of the
  // 20 places.
  auto text = NoticeNote(notice);
  if (!text) {
    base::Logf("away alerts: notification %s waits for %s\u2026's link: %v", what, Short(device), text.error());
    return false;
  }
  if (!noticed_.Take(device, now)) {
    base::Logf("away alerts: notification %s waits for %s\u2026's link: %d in an hour already", what, Short(device),
               kPerHour);
    return false;
  }
  mailbox::Note note;
  note.what = "away alerts: notification " + what;
  note.device = device;
  note.plaintext = BytesOf(*text);
  // The sender calls this later from its own task, so it takes the lock itself and owns copies of
  // what it needs. The lock ends before still() runs, which keeps the caller's code out from under
  // it. A missing still counts as yes.
  note.again = [this, device, plain = note.plaintext, still = std::move(still)]() -> std::pair<base::Bytes, bool> {
    bool on;
    {
      std::lock_guard lock(mu_);
      on = AsksLocked(device, now_()).notices;
    }
    return {plain, on && (!still || still())};
  };
  mail_->Leave(std::move(note));
  return true;
}

void Service::Guarded(Time now, const agents::guard::Notice& decision) {
  std::lock_guard lock(mu_);
  if (!OnLocked()) return;
  auto text = GuardedNote(name_, decision);
  if (!text) {
    base::Logf("away alerts: background run %s: %v", decision.id, text.error());
    return;
  }
  // One text serves all devices. The skips come before Take, so a phone that watches or has agent
  // notes off loses nothing from the allowance, which decisions share with alerts and nudges.
  for (const std::string& device : st_.Ids()) {
    if (WatchingLocked(device) || AsksLocked(device, now).agents == "off") continue;
    if (!alerted_.Take(device, now)) {
      base::Logf("away alerts: background run %s not left for %s\u2026: %d in an hour already", decision.id,
                 Short(device), kPerHour);
      continue;
    }
    mailbox::Note note;
    note.what = "away alerts: background run " + decision.id;
    note.device = device;
    note.plaintext = BytesOf(*text);
    mail_->Leave(std::move(note));
  }
}

int Service::Leaving(const std::string& why, Duration wait) {
  const Time now = now_();
  std::vector<std::string> devices;
  {
    // The lock covers only the choice of devices. Holding it during the wait below would block
    // sender tasks that need it, such as those calling Posted. Phones that watch are told as well,
    // and the hourly cap is not asked.
    std::lock_guard lock(mu_);
    if (OnLocked()) {
      for (const auto& [id, said] : st_.devices) {  // ascending
        if (AsksLocked(id, now).agents != "off") devices.push_back(id);
      }
    }
  }
  if (devices.empty()) return 0;
  auto text = AwayNote(why, Ms(now), name_);
  if (!text) return 0;
  // Shared by the waiting call and the done callbacks. It is held by shared_ptr because a callback
  // may still come after the wait has timed out and Leaving has returned.
  struct Count {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
  };
  auto count = std::make_shared<Count>();
  count->left = devices.size();
  for (const std::string& device : devices) {
    mailbox::Note note;
    note.what = "away alerts: going away (" + why + ")";
    note.device = device;
    note.plaintext = BytesOf(*text);
    note.once = true;
    note.done = [count, counted = false](bool) mutable {
      // A second call for the same note must not count: left is unsigned and would wrap below
      // zero, or reach zero while another note is still on its way.
      if (std::exchange(counted, true)) return;
      std::lock_guard lock(count->mu);
      --count->left;
      count->cv.notify_all();
    };
    mail_->Leave(std::move(note));
  }
  std::unique_lock lock(count->mu);
  if (!count->cv.wait_for(lock, wait, [&] { return count->left == 0; })) {
    base::Logf("away alerts: the relay hadn't taken every note within %v", wait);
  }
  // Counts the devices a note was queued for, including those whose note the relay had not taken
  // in time.
  return static_cast<int>(devices.size());
}

// The session checks.

void Service::Checked(const std::vector<Session>& sessions, Time now) {
  std::lock_guard lock(mu_);
  // Before the first check checked_ is the clock's zero, so that check counts as a gap too.
  const int64_t since_last = MsBetween(checked_, now);
  const bool gap = since_last < 0 || since_last > MsOf(kGap);
  std::map<std::string, std::shared_ptr<Stay>> next;
  std::set<std::string> alerts;
  for (const Session& s : sessions) {
    const std::string id = s.ID();
    std::shared_ptr<Stay> prev;
    if (stays_) {
      auto it = stays_->find(id);
      if (it != stays_->end()) prev = it->second;
    }
    std::shared_ptr<Stay> stay;
    // A changed state gets a new Stay object instead of an altered one. Rebuild compares the
    // pointers, so a retry for an earlier wait is refused even if the session is waiting again. A
    // session that is done when first seen is no news; one that is waiting is.
    if (!prev || prev->state != s.state) {
      stay = std::make_shared<Stay>();
      stay->state = s.state;
      stay->from = stay->held = now;
      // The first check since the start (or a stop) only learns the states.
      stay->news = stays_.has_value() &&
                   (s.state == "waiting" ||
                    (s.state == "done" && prev && (prev->state == "working" || prev->state == "waiting")));
    } else {
      stay = prev;
      // Only the hold starts again, while from keeps the first sighting. A wait seen at 0 s and
      // next checked at 70 s is told from 89.5 s on, not at once.
      if (gap) stay->held = now;
    }
    next[id] = std::move(stay);
    if (s.alert) alerts.insert(s.alert->id);
  }
  // Sessions missing from this check drop out here. SettleLocked reads the new map, so it must
  // come after this line, and it takes a missing session as one that no longer waits.
  stays_ = std::move(next);
  checked_ = now;
  // A refusal is remembered only while its alert is still carried.
  std::erase_if(refused_, [&](const std::string& key) { return !alerts.contains(key.substr(key.find('|') + 1)); });
  SettleLocked(now);
  for (const Session& s : sessions) {
    const std::shared_ptr<Stay> stay = stays_->at(s.ID());
    // A waiting session with a guard question skips the hold, but not the news test: a question
    // already open at the first check is not told.
    if (stay->news && (now - stay->held >= kHold || (HasQuestion(s) && s.state == "waiting"))) {
      stay->news = false;  // told at most once, whatever telling achieves
      TellLocked(s, stay, now);
    }
    if (s.alert) NudgeLocked(s, now);
  }
}

void Service::Stopped() {
  std::lock_guard lock(mu_);
  // The next check then only learns states again, and alert retries that come in between are given
  // up, because Rebuild finds no stays.
  stays_.reset();
}

// Measured from the session's own start of the state, not from when a check first saw it: work
// finished five hours ago is still told, a wait of three hours is not.
bool Service::Old(const Session& s, Time now) const {
  return MsBetween(s.since, now) > MsOf(s.state == "done" ? kOldDone : kOld);
}

// Tells whether the state is news to this device: its level covers the state, the state was first
// seen after the level was turned on, and no link was already watching when it appeared. A link
// that began at or after that moment does not hold the note back.
bool Service::NewsLocked(const std::string& device, const std::string& state, Time from, Time now) const {
  if (!Wants(AsksLocked(device, now).agents, state)) return false;
  if (auto it = began_.find(device); it != began_.end() && !(from > it->second)) return false;
  for (const auto& [link, w] : links_) {
    if (w.device == device && w.since < from) return false;
  }
  return true;
}

void Service::TellLocked(const Session& s, const std::shared_ptr<Stay>& stay, Time now) {
  if (s.via == "activity" || Old(s, now) || !OnLocked()) return;
  const std::string alert = AlertID(s);
  auto text = AlertNote(Ms(now), name_, s);
  if (!text) {
    base::Logf("away alerts: alert %s: %v", alert, text.error());
    return;
  }
  std::erase_if(told_, [&](const auto& kv) { return now - kv.second >= kToldFor; });
  bool appended = false;
  for (const std::string& device : st_.Ids()) {
    if (told_.contains(Key(device, alert)) || !NewsLocked(device, s.state, stay->from, now)) continue;
    // A refusal here is final for this stay, since Checked has already cleared news.
    if (!alerted_.Take(device, now)) {
      base::Logf("away alerts: alert %s not left for %s\u2026: %d in an hour already", alert, Short(device), kPerHour);
      continue;
    }
    told_[Key(device, alert)] = now;
    if (s.state == "waiting") {
      // Remembers the alert so that a settled note can follow when the wait ends; done alerts need
      // none. It starts as posting, because the sender still has the note.
      st_.left.push_back(Left{alert, s.ID(), device, Ms(now), true, false});
      appended = true;
    }
    mailbox::Note note;
    note.what = "away alerts: alert " + alert;
    note.device = device;
    note.plaintext = BytesOf(*text);
    // Holds its own copy of the session, as a retry can come long after the caller's list is gone.
    note.again = [this, s, stay, device]() -> std::pair<base::Bytes, bool> {
      auto again = Rebuild(s, stay, device);
      if (!again) return {{}, false};
      return {BytesOf(*again), true};
    };
    note.done = [this, alert, device](bool there) { Posted(alert, device, there); };
    mail_->Leave(std::move(note));
  }
  if (appended) st_.Save();
}

// Makes the alert anew just before a retry, with the present time as left, or gives it up when the
// session has moved on, the device no longer wants it or the state is too old.
std::optional<std::string> Service::Rebuild(const Session& s, const std::shared_ptr<Stay>& stay,
                                            const std::string& device) {
  std::lock_guard lock(mu_);
  const Time now = now_();
  if (!stays_) return std::nullopt;
  auto it = stays_->find(s.ID());
  if (it == stays_->end() || it->second != stay) return std::nullopt;
  if (!NewsLocked(device, stay->state, stay->from, now) || Old(s, now)) return std::nullopt;
  auto text = AlertNote(Ms(now), name_, s);
  if (!text) return std::nullopt;
  const std::string alert = AlertID(s);
  for (Left& l : st_.left) {
    // The two hours for settling count from the latest attempt, not from the first.
    if (l.id == alert && l.device == device) l.at = Ms(now);
  }
  return std::move(*text);
}

void Service::Posted(const std::string& alert, const std::string& device, bool there) {
  std::lock_guard lock(mu_);
  auto same = [&](const Left& l) { return l.id == alert && l.device == device; };
  if (auto it = std::find_if(st_.left.begin(), st_.left.end(), same); it != st_.left.end()) {
    // From now on a settled note can be left at once, without waiting for the alert.
    it->posting = false;
    // A note that never reached the mailbox is followed by no settled note.
    if (!there && st_.Drop(same)) st_.Save();
    return;
  }
  // The wait ended while the alert was still posting. Its settled note is due now, but only if the
  // alert arrived. A done alert is in neither list and ends here.
  auto it = std::find_if(settling_.begin(), settling_.end(), same);
  if (it == settling_.end()) return;
  // Copied first, because erasing invalidates the iterator.
  const Left entry = *it;
  settling_.erase(it);
  if (there) LeaveSettledLocked(entry);
}

void Service::SettleLocked(Time now) {
  std::vector<Left> settled;
  // An entry stays while its session is waiting. One whose session has another state or is gone is
  // collected and gets a settled note below.
  const bool removed = st_.Drop([&](const Left& l) {
    if (Ms(now) - l.at > MsOf(kLeftFor)) return true;  // too old: dropped without a note
    auto it = stays_->find(l.session);
    if (it != stays_->end() && it->second->state == "waiting") return false;
    settled.push_back(l);
    return true;
  });
  if (!removed) return;
  st_.Save();
  for (Left& l : settled) {
    l.over = true;
    if (l.posting) {
      // Held back until Posted reports, so that the settled note does not overtake its alert or
      // follow one that never arrived.
      settling_.push_back(l);
    } else {
      LeaveSettledLocked(l);
    }
  }
}

// Not counted against the hourly cap, so a full allowance does not leave an ended wait standing on
// the phone.
void Service::LeaveSettledLocked(const Left& entry) {
  auto text = SettledNote(entry.session, entry.id);
  if (!text) return;
  if (AsksLocked(entry.device, now_()).agents == "off") return;
  mailbox::Note note;
  note.what = "away alerts: alert " + entry.id + " settled,";
  note.device = entry.device;
  note.plaintext = BytesOf(*text);
  note.quiet = true;
  note.again = [this, device = entry.device, plain = note.plaintext]() -> std::pair<base::Bytes, bool> {
    std::lock_guard lock(mu_);
    return {plain, AsksLocked(device, now_()).agents != "off"};
  };
  mail_->Leave(std::move(note));
}

void Service::NudgeLocked(const Session& s, Time now) {
  if (!OnLocked()) return;
  const agents::sessions::Alert& a = *s.alert;
  // Built for the first device that needs it and then shared, so a check with nobody to tell
  // builds nothing.
  std::optional<std::string> text;
  for (const std::string& device : st_.Ids()) {
    const std::string key = Key(device, a.id);
    // A phone that watches is skipped without being recorded, so it can still get the nudge if it
    // stops watching while the alert is carried.
    if (told_.contains(key) || WatchingLocked(device) || AsksLocked(device, now).agents == "off") continue;
    if (!text) {
      auto built = NudgeNote(Ms(now), name_, s);
      if (!built) {
        base::Logf("away alerts: nudge %s: %v", a.id, built.error());
        // Nothing was recorded, so the nudge is tried again at the next check.
        return;
      }
      text = std::move(*built);
    }
    if (!alerted_.Take(device, now)) {
      // The nudge is offered again at every check while the cap is full: said once.
      if (refused_.insert(key).second) {
        base::Logf("away alerts: nudge %s not left for %s\u2026: %d in an hour already", a.id, Short(device), kPerHour);
      }
      continue;
    }
    refused_.erase(key);
    told_[key] = now;
    mailbox::Note note;
    note.what = "away alerts: nudge " + a.id;
    note.device = device;
    note.plaintext = BytesOf(*text);
    // Unlike an alert, a nudge is repeated with its first text; only the device's setting is asked
    // again.
    note.again = [this, device, plain = note.plaintext]() -> std::pair<base::Bytes, bool> {
      std::lock_guard lock(mu_);
      return {plain, AsksLocked(device, now_()).agents != "off"};
    };
    mail_->Leave(std::move(note));
  }
}

}  // namespace quillmere::agents::away
