// The store's file, its opening, saving and pruning, the device queues, the
// upgrade of older files, the sign-in histories and the ask state.

#include "agents/limits/store.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>

#include "core/base/files.h"
#include "core/base/log.h"
#include "core/base/path_text.h"

namespace quillmere::agents::limits {

namespace {

// Stored times and counts, held to the range a JSON number keeps exactly
// (2^53), so sums and differences of them never overflow.
int64_t Held(const base::Json& v) {
  // A missing value or one that isn't a whole number becomes 0, and larger ones stop at the bound.
  constexpr int64_t kMost = int64_t(1) << 53;
  return std::clamp<int64_t>(base::WholeNumber(v).value_or(0), -kMost, kMost);
}
int64_t Held(const base::Json& j, std::string_view key) {
  const base::Json* v = base::Member(j, key);
  return v != nullptr ? Held(*v) : 0;
}

}  // namespace

namespace {

constexpr int64_t kDay = 86400000;
// Stands for a folder with no earlier look, a value no real time takes.
constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::unique_ptr<Store> Store::Open(const std::filesystem::path& dir, std::string name, std::function<int64_t()> clock) {
  return Make(dir, std::move(name), std::move(clock), true);
}

// Reads the same file as Open but leaves path_ empty, so Save never writes through this store.
std::unique_ptr<Store> Store::Load(const std::filesystem::path& dir, std::string name, std::function<int64_t()> clock) {
  return Make(dir, std::move(name), std::move(clock), false);
}

std::unique_ptr<Store> Store::Make(const std::filesystem::path& dir, std::string name, std::function<int64_t()> clock,
                                   bool writes) {
  std::unique_ptr<Store> st(new Store());
  st->name_ = std::move(name);
  // Without a clock from the caller, the system's time in milliseconds is used.
  st->clock_ = clock ? std::move(clock) : SystemNow;
  std::lock_guard lock(st->mu_);
  bool upgrade = false;
  if (!dir.empty()) {
    const std::filesystem::path path = dir / base::PathFromText(kStoreFile);
    if (writes) st->path_ = path;
    // A file that can't be read leaves the empty state and asks for no upgrade, as on a first run.
    if (auto data = base::ReadFile(path)) {
      auto j = base::ParseJson(*data);
      if (!j || !j->is_object()) {
        base::Logf("agent limits: %s can't be read (%v): starting again", kStoreFile,
                   j ? base::Error("not an object") : j.error());
        // The upgrade marks the empty state as dirty, so the next Save of a writing store replaces
        // the broken file.
        upgrade = true;
      } else {
        st->Decode(*j);
        // A missing sign-in history is what marks an older file.
        upgrade = !st->has_sign_ins_;
      }
    }
  }
  if (upgrade) st->UpgradeLocked();
  // Runs after the upgrade, which may have dropped accounts or changed their times.
  for (auto& [id, a] : st->s_.accounts) st->AgainLocked(a);
  return st;
}

void Store::SetContinues(std::function<base::Json(int64_t)> f) {
  std::lock_guard lock(mu_);
  continues_ = std::move(f);
}

// Replaces the whole state. Members of the wrong type are skipped or read as empty, so one bad
// entry doesn't cost the rest of the file.
void Store::Decode(const base::Json& j) {
  s_ = State{};
  s_.last_run = Held(j, "lastRun");
  if (auto* accounts = base::FindObject(j, "accounts")) {
    for (auto it = accounts->begin(); it != accounts->end(); ++it) {
      const base::Json& v = it.value();
      if (!v.is_object()) continue;
      Account a;
      a.id = base::MemberText(v, "id");
      a.tool = base::MemberText(v, "tool");
      a.key = base::MemberText(v, "key");
      a.email = base::MemberText(v, "email");
      a.plan = base::MemberText(v, "plan");
      a.where = base::MemberTexts(v, "where");
      a.last_ok = Held(v, "lastOk");
      a.used = Held(v, "used");
      a.worked = Held(v, "worked");
      a.credits = base::MemberFlag(v, "credits");
      a.credits_at = Held(v, "creditsAt");
      if (auto* ws = base::FindObject(v, "windows")) {
        for (auto w = ws->begin(); w != ws->end(); ++w) a.windows[w.key()] = WindowFrom(w.value());
      }
      if (auto* went = base::FindObject(v, "went")) {
        for (auto w = went->begin(); w != went->end(); ++w) {
          if (w.value().is_number()) a.went[w.key()] = Held(w.value());
        }
      }
      a.unmarked = Held(v, "unmarked");
      a.signed_in = Held(v, "signedIn");
      s_.accounts[it.key()] = std::move(a);
    }
  }
  if (auto* hits = base::FindObject(j, "hits")) {
    for (auto it = hits->begin(); it != hits->end(); ++it) {
      if (it.value().is_object()) s_.hits[it.key()] = HitFrom(it.value());
    }
  }
  if (auto* current = base::FindObject(j, "current")) {
    for (auto it = current->begin(); it != current->end(); ++it) {
      if (it.value().is_string()) s_.current[it.key()] = it.value().get<std::string>();
    }
  }
  auto sign_ins = j.find("claudeSignIns");
  // Make reads this flag to decide on the upgrade, so an empty object counts as present.
  has_sign_ins_ = sign_ins != j.end() && sign_ins->is_object();
  if (has_sign_ins_) {
    for (auto it = sign_ins->begin(); it != sign_ins->end(); ++it) {
      if (!it.value().is_array()) continue;
      auto& list = s_.sign_ins[it.key()];
      for (const auto& e : it.value()) {
        if (e.is_object()) list.push_back({Held(e, "at"), base::MemberText(e, "account")});
      }
    }
  }
  if (auto* devices = base::FindObject(j, "devices")) {
    for (auto it = devices->begin(); it != devices->end(); ++it) {
      if (!it.value().is_object()) continue;
      Device d;
      d.alerts = base::MemberFlag(it.value(), "alerts");
      if (auto q = it.value().find("queue"); q != it.value().end() && q->is_array()) {
        for (const auto& a : *q) d.queue.push_back(AlertFrom(a));
      }
      s_.devices[it.key()] = std::move(d);
    }
  }
  if (auto* made = base::FindObject(j, "made")) {
    for (auto it = made->begin(); it != made->end(); ++it) {
      if (it.value().is_number()) s_.made[it.key()] = Held(it.value());
    }
  }
  if (auto* marks = base::FindObject(j, "marks")) {
    for (auto it = marks->begin(); it != marks->end(); ++it) {
      if (it.value().is_object())
        s_.marks[it.key()] = {base::MemberText(it.value(), "mark"), Held(it.value(), "at")};
    }
  }
  // The setting has three states: when the member is absent, ask stays unset, which AskOn reads as
  // on.
  if (auto a = j.find("ask"); a != j.end() && a->is_boolean()) s_.ask = a->get<bool>();
  if (auto* asked = base::FindObject(j, "asked")) {
    for (auto it = asked->begin(); it != asked->end(); ++it) {
      if (it.value().is_number()) s_.asked[it.key()] = Held(it.value());
    }
  }
  s_.edits = base::MemberTexts(j, "edits");
  s_.stamped = Held(j, "stamped");
}

// The counterpart of Decode, so a new persistent member must be added to both. Most empty or zero
// members are left out because Decode gives the same default for them. Only s_ is written; the
// revision, tool states and pending asks live in memory.
base::Json Store::Encode() {
  base::Json j = base::Json::object();
  j["v"] = 1;
  j["lastRun"] = s_.last_run;
  base::Json accounts = base::Json::object();
  for (const auto& [id, a] : s_.accounts) {
    base::Json v = base::Json::object();
    v["id"] = a.id;
    v["tool"] = a.tool;
    v["key"] = a.key;
    if (!a.email.empty()) v["email"] = a.email;
    if (!a.plan.empty()) v["plan"] = a.plan;
    if (!a.where.empty()) v["where"] = a.where;
    if (a.last_ok != 0) v["lastOk"] = a.last_ok;
    if (a.used != 0) v["used"] = a.used;
    if (a.worked != 0) v["worked"] = a.worked;
    if (a.credits) v["credits"] = true;
    if (a.credits_at != 0) v["creditsAt"] = a.credits_at;
    if (!a.windows.empty()) {
      base::Json ws = base::Json::object();
      for (const auto& [wid, w] : a.windows) ws[wid] = ToJson(w);
      v["windows"] = std::move(ws);
    }
    if (!a.went.empty()) {
      base::Json went = base::Json::object();
      for (const auto& [k, t] : a.went) went[k] = t;
      v["went"] = std::move(went);
    }
    if (a.unmarked != 0) v["unmarked"] = a.unmarked;
    if (a.signed_in != 0) v["signedIn"] = a.signed_in;
    accounts[id] = std::move(v);
  }
  j["accounts"] = std::move(accounts);
  base::Json hits = base::Json::object();
  for (const auto& [id, h] : s_.hits) hits[id] = ToJson(h);
  j["hits"] = std::move(hits);
  base::Json current = base::Json::object();
  for (const auto& [f, a] : s_.current) current[f] = a;
  j["current"] = std::move(current);
  base::Json sign_ins = base::Json::object();
  for (const auto& [f, list] : s_.sign_ins) {
    base::Json l = base::Json::array();
    for (const auto& e : list) {
      base::Json x = base::Json::object();
      x["at"] = e.at;
      if (!e.account.empty()) x["account"] = e.account;
      l.push_back(std::move(x));
    }
    sign_ins[f] = std::move(l);
  }
  // Written even when empty, since its absence would make the next opening upgrade the file again.
  j["claudeSignIns"] = std::move(sign_ins);
  base::Json devices = base::Json::object();
  for (const auto& [id, d] : s_.devices) {
    base::Json v = base::Json::object();
    v["alerts"] = d.alerts;
    if (!d.queue.empty()) {
      base::Json q = base::Json::array();
      for (const auto& a : d.queue) q.push_back(ToJson(a));
      v["queue"] = std::move(q);
    }
    devices[id] = std::move(v);
  }
  j["devices"] = std::move(devices);
  base::Json made = base::Json::object();
  for (const auto& [id, t] : s_.made) made[id] = t;
  j["made"] = std::move(made);
  if (!s_.marks.empty()) {
    base::Json marks = base::Json::object();
    for (const auto& [id, m] : s_.marks) marks[id] = base::Json{{"mark", m.mark}, {"at", m.at}};
    j["marks"] = std::move(marks);
  }
  if (s_.ask) j["ask"] = *s_.ask;
  if (!s_.asked.empty()) {
    base::Json asked = base::Json::object();
    for (const auto& [t, at] : s_.asked) asked[t] = at;
    j["asked"] = std::move(asked);
  }
  if (!s_.edits.empty()) j["edits"] = s_.edits;
  if (s_.stamped != 0) j["stamped"] = s_.stamped;
  return j;
}

base::Json Store::StateJson() {
  std::lock_guard lock(mu_);
  return Encode();
}

bool Store::Dirty() {
  std::lock_guard lock(mu_);
  return dirty_;
}

base::Status Store::Save() {
  std::lock_guard lock(mu_);
  // Pruning goes before the dirty check, because what it removes may itself need saving.
  PruneLocked(clock_());
  if (path_.empty() || !dirty_) return base::Ok();
  // A fresh, owner-only temporary file renamed over the store.
  if (auto st = base::WriteFileAtomic(path_, base::WriteJson(Encode()), 0600); !st) return st;
  dirty_ = false;
  return base::Ok();
}

int64_t Store::LastRun() {
  std::lock_guard lock(mu_);
  return s_.last_run;
}

// Kept in memory only, until Ran turns it into the stored time of the last run.
void Store::Looked(int64_t t) {
  std::lock_guard lock(mu_);
  last_look_ = t;
}

void Store::Ran() {
  std::lock_guard lock(mu_);
  // The run is dated by its last look, not by its end, so last_run doesn't claim the time after
  // that look. With no look yet, the clock stands in.
  s_.last_run = last_look_ != 0 ? last_look_ : clock_();
  dirty_ = true;
}

int64_t Store::Rev() {
  std::lock_guard lock(mu_);
  return rev_;
}

// The order matters: hits go first, so that accounts named only by expired hits can follow, and
// marks go after the accounts they belong to.
void Store::PruneLocked(int64_t now) {
  PruneSignInsLocked(now);
  for (auto it = s_.hits.begin(); it != s_.hits.end();) {
    if (it->second.at < now - 90 * kDay) {
      it = s_.hits.erase(it);
      ChangedLocked();
    } else {
      ++it;
    }
  }
  // Past 500, the hits that SortHits places first are kept. Erasing by id relies on each hit being
  // stored under its own id.
  if (s_.hits.size() > 500) {
    std::vector<Hit> all;
    for (auto& [id, h] : s_.hits) all.push_back(h);
    SortHits(all);
    for (size_t i = 500; i < all.size(); ++i) s_.hits.erase(all[i].id);
    ChangedLocked();
  }
  std::set<std::string> named, current;
  for (auto& [id, h] : s_.hits) named.insert(h.account);
  for (auto& [f, a] : s_.current) current.insert(a);
  for (auto it = s_.accounts.begin(); it != s_.accounts.end();) {
    const Account& a = it->second;
    int64_t seen = a.last_ok;
    for (auto& [wid, w] : a.windows) seen = std::max(seen, w.at);
    seen = std::max({seen, a.used, a.signed_in});
    // An account stays while a hit names it, while a folder is signed in to it, or while any of
    // its activity is within 90 days.
    if (!named.contains(it->first) && !current.contains(it->first) && seen < now - 90 * kDay) {
      it = s_.accounts.erase(it);
      ChangedLocked();
    } else {
      ++it;
    }
  }
  for (auto it = s_.marks.begin(); it != s_.marks.end();) {
    if (!s_.accounts.contains(it->first)) {
      it = s_.marks.erase(it);
      ChangedLocked();
    } else {
      ++it;
    }
  }
  // Only entries older than seven days go, so the map can stay above 2000 while they are recent.
  if (s_.made.size() > 2000) {
    std::erase_if(s_.made, [&](const auto& e) { return e.second < now - 7 * kDay; });
  }
}

void Store::TrimQueuesLocked(int64_t now) {
  for (auto& [id, d] : s_.devices) {
    std::erase_if(d.queue, [&](const Alert& a) { return a.at <= now - 7 * kDay; });
    // New alerts are appended, so the front holds the oldest: a queue of 53 loses its first three.
    if (d.queue.size() > 50) d.queue.erase(d.queue.begin(), d.queue.end() - 50);
  }
}

void Store::SetTool(const std::string& tool, const std::string& state, const std::string& message) {
  std::lock_guard lock(mu_);
  const ToolState next{state, message};
  auto it = tools_.find(tool);
  // An unchanged state must not move the revision, or each report would cause another snapshot.
  // The states aren't saved, so dirty_ is left alone.
  if (it != tools_.end() && it->second == next) return;
  tools_[tool] = next;
  ++rev_;
}

void Store::Watching(const std::string& device, bool alerts) {
  std::lock_guard lock(mu_);
  Device& d = s_.devices[device];
  // Turning alerts off also empties the queue, so old alerts don't arrive when the phone turns
  // them on again.
  if (d.alerts != alerts || (!alerts && !d.queue.empty())) {
    d.alerts = alerts;
    if (!alerts) d.queue.clear();
    dirty_ = true;
  }
}

std::vector<std::string> Store::AlertDevices() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& [id, d] : s_.devices) {
    if (d.alerts) out.push_back(id);
  }
  return out;
}

// Takes the new alerts exactly once: they are queued for each device with alerts on and returned
// for delivery. The queued copies stay until Ack or trimming removes them, whether or not delivery
// worked.
std::vector<Alert> Store::Flush() {
  std::lock_guard lock(mu_);
  std::vector<Alert> out = std::move(fresh_);
  // A moved-from vector has no guaranteed content, so it is cleared before reuse.
  fresh_.clear();
  for (auto& [id, d] : s_.devices) {
    if (!d.alerts) continue;
    for (const auto& a : out) d.queue.push_back(a);
  }
  if (!out.empty()) {
    TrimQueuesLocked(clock_());
    dirty_ = true;
  }
  return out;
}

// Returns a copy of the unacknowledged alerts, oldest first as queued; an unknown device has none.
std::vector<Alert> Store::Kept(const std::string& device) {
  std::lock_guard lock(mu_);
  TrimQueuesLocked(clock_());
  auto it = s_.devices.find(device);
  return it == s_.devices.end() ? std::vector<Alert>{} : it->second.queue;
}

void Store::Ack(const std::string& device, const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  auto it = s_.devices.find(device);
  if (it == s_.devices.end() || ids.empty()) return;
  const size_t before = it->second.queue.size();
  std::erase_if(it->second.queue,
                [&](const Alert& a) { return std::find(ids.begin(), ids.end(), a.id) != ids.end(); });
  // Ids that match nothing are ignored and cause no write.
  if (it->second.queue.size() != before) dirty_ = true;
}

void Store::Forget(const std::function<bool(const std::string&)>& keep) {
  std::lock_guard lock(mu_);
  for (auto it = s_.devices.begin(); it != s_.devices.end();) {
    // keep runs with the mutex held, so it must not call the store's locking methods.
    if (!keep(it->first)) {
      it = s_.devices.erase(it);
      dirty_ = true;
    } else {
      ++it;
    }
  }
}

// Older files.

void Store::DropLocked(const std::string& id) {
  // The id must be the caller's own copy, since a reference to the erased account's key would
  // dangle in the lines below. Folders still pointing to the account are left for the caller.
  s_.accounts.erase(id);
  s_.marks.erase(id);
  std::erase_if(s_.hits, [&](const auto& e) { return e.second.account == id; });
  for (auto& [dev, d] : s_.devices) std::erase_if(d.queue, [&](const Alert& a) { return a.account.id == id; });
}

// Brings an older state to the present form: it drops Claude accounts that can't be told apart,
// rounds reset times with ToMinute and starts a sign-in history for the current Claude folders.
void Store::UpgradeLocked() {
  std::vector<std::string> drop;
  for (auto& [id, a] : s_.accounts) {
    if (a.tool != kClaude) continue;
    if (a.email.empty() && a.windows.empty()) {
      // Ids are collected first because erasing inside the loop would break its iterator.
      drop.push_back(id);
      continue;
    }
    for (auto& [wid, w] : a.windows) w.resets_at = ToMinute(w.resets_at);
  }
  for (const auto& id : drop) DropLocked(id);
  for (auto& [id, h] : s_.hits) {
    const Account* a = Find(h.account);
    // Hits taken from usage get the same treatment as the windows, so their reset times stay
    // comparable.
    if (a != nullptr && a->tool == kClaude && h.source == "usage") h.resets_at = ToMinute(h.resets_at);
  }
  for (auto it = s_.current.begin(); it != s_.current.end();) {
    // The lookup creates an empty history when there is none, so the paths that add no entry erase
    // it again.
    auto& list = s_.sign_ins[it->first];
    if (!it->second.starts_with("claude-code:") || !list.empty()) {
      if (list.empty()) s_.sign_ins.erase(it->first);
      ++it;
      continue;
    }
    if (s_.accounts.contains(it->second)) {
      // The sign-in is dated a minute before the last run, as for a first entry in SignedInLocked:
      // a last run at 10:00 gives 09:59.
      list.push_back({s_.last_run - 60000, it->second});
      ++it;
    } else {
      s_.sign_ins.erase(it->first);
      // The account was dropped above, so the folder must not go on pointing to it.
      it = s_.current.erase(it);
    }
  }
  // Set even when nothing changed, so that the next Save writes the history and the upgrade isn't
  // repeated.
  dirty_ = true;
}

// Sign-ins and holds.

int64_t Store::SignedInLocked(const std::string& folder, const std::string& account, int64_t login, int64_t since) {
  // Records who is signed in to a folder and returns the time of a change to a new account. It
  // returns 0 for a first entry, an unchanged account or a sign-out.
  const int64_t now = clock_();
  auto& history = s_.sign_ins[folder];
  if (history.empty()) {
    // The account was probably there before the first look, so it is dated a minute before since,
    // or now when there was no earlier look.
    history.push_back({since == kUnset ? now : since - 60000, account});
    dirty_ = true;
    return 0;
  }
  // A copy, because push_back may move the entries while last is still needed.
  const SignInEntry last = history.back();
  if (last.account == account) return 0;
  int64_t at;
  // The stated login time is used only if it falls after the previous look and the last entry and
  // isn't in the future.
  if (!account.empty() && login > since && login > last.at && login <= now) {
    at = login;
  } else {
    // Keeps the history strictly rising even if the clock has gone back.
    at = std::max(now, last.at + 1);
  }
  // After a gap of over two minutes nobody knows when the old account left, so a blank entry ends
  // it just after the last look. With since at 10:00:00 and a login at 10:05:00, the blank starts
  // at 10:00:00.001. The kUnset check must come first, or the subtraction would overflow.
  if (since != kUnset && at - since > 120000 && !last.account.empty() && last.at <= since && since + 1 < at) {
    history.push_back({since + 1, ""});
  }
  history.push_back({at, account});
  dirty_ = true;
  return account.empty() ? 0 : at;
}

void Store::PruneSignInsLocked(int64_t now) {
  for (auto& [folder, h] : s_.sign_ins) {
    const size_t n = h.size();
    // At most the newest 32 entries of a folder survive.
    const size_t floor = n > 32 ? n - 32 : 0;
    size_t cut = floor;
    // Finds the newest entry older than eight days and keeps it as the first, since it tells who
    // was signed in when that span began. With entries 20, 10, 5 and 1 days old, the cut is at the
    // second and only the first goes. A history that has entries is never emptied.
    for (size_t i = n; i-- > floor + 1;) {
      if (h[i].at < now - 691200000) {
        cut = i;
        break;
      }
    }
    if (cut > 0) {
      h = std::vector<SignInEntry>(h.begin() + ptrdiff_t(cut), h.end());
      dirty_ = true;
    }
  }
}

std::map<std::string, SignIn> Store::SignIns() {
  std::lock_guard lock(mu_);
  std::map<std::string, SignIn> out;
  for (const auto& [folder, account] : s_.current) {
    if (s_.marks.contains(account)) continue;
    SignIn si{account, 0};
    auto it = s_.sign_ins.find(folder);
    // The start time is given only if the history ends with the same account; otherwise since
    // stays 0, unknown.
    if (it != s_.sign_ins.end() && !it->second.empty() && it->second.back().account == account) {
      si.since = it->second.back().at;
    }
    out[folder] = si;
  }
  return out;
}

// Gives the start of the earliest hit still in force or, when none is, the time of the latest hit;
// 0 without hits. With hits at 09:00 until 14:00 and 11:00 until 16:00, the answer is 09:00 at
// noon and 11:00 from 14:00 on.
int64_t Store::LimitBeganLocked(const std::string& account, int64_t now) {
  int64_t latest = 0, began = 0;
  for (const auto& [id, h] : s_.hits) {
    if (h.account != account) continue;
    latest = std::max(latest, h.at);
    const bool in_force = h.resets_at > 0 ? now < h.resets_at : now < h.at + WindowLength(h.window);
    if (in_force && (began == 0 || h.at < began)) began = h.at;
  }
  return began > 0 ? began : latest;
}

HoldAnswer Store::HoldOf(const std::string& account) {
  std::lock_guard lock(mu_);
  const Account* a = Find(account);
  // An unknown or marked account gets the default answer, neither "held" nor "free".
  if (a == nullptr || s_.marks.contains(account)) return {};
  const int64_t now = clock_();
  HoldAnswer out;
  out.view = {a->id, a->tool, ToolName(a->tool), {}, LimitBeganLocked(account, now)};
  for (const auto& [folder, id] : s_.current) {
    if (id == account) out.view.folders.push_back(folder);
  }
  auto [h, until] = HoldLocked(*a, HitsLocked(), now);
  // A model's limit counts as held too, and until comes from the second value because hold.until
  // is unset for it. Being near a limit counts as free.
  if (h.state == "blocked" || h.state == "limited") {
    out.state = "held";
    out.until = until;
  } else {
    out.state = "free";
  }
  return out;
}

void Store::WatchingFolders(const std::vector<std::string>& claude, const std::vector<std::string>& codex) {
  std::lock_guard lock(mu_);
  for (auto it = s_.current.begin(); it != s_.current.end();) {
    // The id's prefix tells which tool's folder list applies.
    const auto& list = it->second.starts_with("claude-code:") ? claude : codex;
    if (std::find(list.begin(), list.end(), it->first) == list.end()) {
      // Must run before the erase, while the entry's account id still exists.
      LeftLocked(it->second);
      it = s_.current.erase(it);
      ChangedLocked();
    } else {
      ++it;
    }
  }
  for (auto it = s_.sign_ins.begin(); it != s_.sign_ins.end();) {
    // Histories are kept for Claude folders alone, so one that is no longer watched loses its own,
    // and a later return starts afresh.
    if (std::find(claude.begin(), claude.end(), it->first) == claude.end()) {
      it = s_.sign_ins.erase(it);
      dirty_ = true;
    } else {
      ++it;
    }
  }
}

// The ask state.

bool Store::AskOn() {
  std::lock_guard lock(mu_);
  // Asking is on until someone turns it off.
  return !s_.ask.has_value() || *s_.ask;
}

void Store::SetAskOn(bool on) {
  std::lock_guard lock(mu_);
  const bool current = !s_.ask.has_value() || *s_.ask;
  if (on == current) return;
  if (on) {
    // Turning it on clears the setting instead of storing true, so the file again carries no ask
    // member.
    s_.ask.reset();
  } else {
    s_.ask = false;
  }
  dirty_ = true;
}

void Store::SetToolAsk(const std::string& tool, const std::string& state) {
  std::lock_guard lock(mu_);
  auto it = asks_.tools.find(tool);
  // Repeating a state must not move the revision. Unlike the time set by Answered, it isn't saved.
  if (it != asks_.tools.end() && it->second == state) return;
  asks_.tools[tool] = state;
  ++rev_;
}

void Store::Answered(const std::string& tool) {
  std::lock_guard lock(mu_);
  s_.asked[tool] = clock_();
  ChangedLocked();
}

int64_t Store::Asked(const std::string& tool) {
  std::lock_guard lock(mu_);
  auto it = s_.asked.find(tool);
  return it == s_.asked.end() ? 0 : it->second;
}

void Store::SetAsking(bool asking) {
  std::lock_guard lock(mu_);
  if (asks_.asking == asking) return;
  asks_.asking = asking;
  ++rev_;
}

// Moves the revision though nothing changed, which makes the service send its links a fresh
// snapshot.
void Store::Touch() {
  std::lock_guard lock(mu_);
  ++rev_;
}

std::pair<std::vector<std::string>, std::vector<std::string>> Store::TakeAsks() {
  std::lock_guard lock(mu_);
  // Copying and clearing under one lock hands each request out once. The first list is for asking
  // now, the second for asking after a hit.
  std::pair<std::vector<std::string>, std::vector<std::string>> out{
      {asks_.now.begin(), asks_.now.end()}, {asks_.after_hit.begin(), asks_.after_hit.end()}};
  asks_.now.clear();
  asks_.after_hit.clear();
  return out;
}

std::map<std::string, std::string> Store::SignedIn() {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [folder, account] : s_.current) {
    // Folders signed in to a marked account are left out, as in SignIns.
    if (!s_.marks.contains(account)) out[folder] = account;
  }
  return out;
}

}  // namespace quillmere::agents::limits
