// How the store takes in readings: accounts and their times, window readings,
// limit hits and their episodes, the alerts they make, the early lifts that end
// hits before their announced reset, and the phones' edits and marks.

#include <algorithm>
#include <limits>

#include "agents/activity/lenient.h"
#include "agents/limits/store.h"

namespace quillmere::agents::limits {

namespace {
constexpr int64_t kSixHours = 21600000;
constexpr int64_t kNinetyDays = 7776000000;
// How long after a hit's last sighting a reply must come to count as proof of a lift: ten minutes
// for usage readings, two seconds for the rest. A usage hit last seen at 1000000 is not lifted by
// a reply at 1600000, but is by one at 1600001.
int64_t GraceOf(const Hit& h) { return h.source == "usage" ? 600000 : 2000; }
// An emptied window with no known reset, dated t. Because ReadingLocked refuses readings no newer
// than the stored one, late figures from before the lift cannot bring the old percentage back.
Window EarlyAt(const Window& w, int64_t t) { return Window{w.id, w.name, 0, 0, t, true}; }
}  // namespace

Store::Account* Store::Find(const std::string& id) {
  auto it = s_.accounts.find(id);
  return it == s_.accounts.end() ? nullptr : &it->second;
}

// tool and key matter only when the account is created; an existing account comes back unchanged.
Store::Account& Store::AccountLocked(const std::string& id, const std::string& tool, const std::string& key) {
  auto it = s_.accounts.find(id);
  if (it != s_.accounts.end()) return it->second;
  Account a;
  a.id = id;
  a.tool = tool;
  a.key = key;
  ChangedLocked();
  return s_.accounts.emplace(id, std::move(a)).first->second;
}

// Does not lift a mark by itself, so callers follow it with BackLocked.
void Store::UsedLocked(Account& a, int64_t t) {
  if (a.used < t) {
    a.used = t;
    ChangedLocked();
  }
}

void Store::WentThroughLocked(Account& a, int64_t t) {
  if (a.worked < t) {
    a.worked = t;
    ChangedLocked();
  }
  // Both times must be raised before BackLocked runs, since it compares them with the mark.
  UsedLocked(a, t);
  BackLocked(a);
}

void Store::LastOKLocked(Account& a, int64_t t) {
  if (a.last_ok < t) {
    a.last_ok = t;
    ChangedLocked();
  }
}

void Store::CreditsLocked(Account& a, bool flag, int64_t t) {
  // Readings can arrive out of order, and the flag follows the newest one. A reading of equal time
  // is still accepted.
  if (t < a.credits_at) return;
  if (flag != a.credits) ChangedLocked();
  a.credits = flag;
  a.credits_at = t;
  dirty_ = true;
}

void Store::SeenIn(Account& a, const std::string& folder) {
  // Keeps just the last path part, without trailing slashes of either kind: "/srv/work/.claude/"
  // becomes ".claude". Folders that end in the same name share one entry.
  std::string last = folder;
  while (!last.empty() && (last.back() == '/' || last.back() == '\\')) last.pop_back();
  const size_t i = last.find_last_of("/\\");
  if (i != std::string::npos) last = last.substr(i + 1);
  if (std::find(a.where.begin(), a.where.end(), last) != a.where.end()) return;
  a.where.push_back(last);
  std::sort(a.where.begin(), a.where.end());
  ChangedLocked();
}

void Store::NameLocked(Account& a, const std::string& email, const std::string& plan) {
  // An empty email or plan means nothing was learned, so the known value stays.
  if (!email.empty() && email != a.email) {
    a.email = email;
    ChangedLocked();
  }
  if (!plan.empty() && plan != a.plan) {
    a.plan = plan;
    ChangedLocked();
  }
}

void Store::LeftLocked(const std::string& id) {
  if (Account* a = Find(id)) {
    a->signed_in = clock_();
    dirty_ = true;
  }
}

void Store::SetCurrentLocked(const std::string& folder, const std::string& id) {
  auto it = s_.current.find(folder);
  // Nothing to do if the folder already has this account, or has none and id is empty.
  if (it != s_.current.end() ? it->second == id : id.empty()) return;
  // Must come before the entry is erased or overwritten, because the old id is read from it.
  if (it != s_.current.end()) LeftLocked(it->second);
  if (id.empty()) {
    s_.current.erase(folder);
  } else {
    s_.current[folder] = id;
  }
  ChangedLocked();
}

void Store::SetClaudeAccount(const std::string& folder, const std::optional<ClaudeAccount>& rec, int64_t since) {
  std::lock_guard lock(mu_);
  const std::string id = rec ? rec->id : "";
  const int64_t switched = SignedInLocked(folder, id, rec ? rec->login_at : 0, since);
  SetCurrentLocked(folder, id);
  // No record means nobody is signed in; the folder's entry has just been cleared and no account
  // is touched.
  if (!rec) return;
  Account& a = AccountLocked(rec->id, std::string(kClaude), rec->key);
  NameLocked(a, rec->email, rec->plan);
  SeenIn(a, folder);
  // A non-zero time marks a new sign-in, which counts as use and can bring back a removed account,
  // though not an inactive one.
  if (switched != 0) {
    UsedLocked(a, switched);
    BackLocked(a);
  }
  ClaudeUsageLocked(a, *rec);
}

void Store::ClaudeAsked(const std::string& folder, const ClaudeAccount& rec) {
  std::lock_guard lock(mu_);
  Account* a = Find(rec.id);
  auto it = s_.current.find(folder);
  // The folder may have changed accounts while the question was under way; such an answer is
  // dropped.
  if (a == nullptr || it == s_.current.end() || it->second != rec.id) return;
  ClaudeUsageLocked(*a, rec);
}

void Store::ClaudeUsageLocked(Account& a, const ClaudeAccount& rec) {
  // Credits go first, because the readings below end in PastLocked, which leaves windows alone
  // while a.credits is set.
  if (rec.cache_at > 0) CreditsLocked(a, rec.credits, rec.cache_at);
  for (const auto& w : rec.windows) ReadingLocked(a, w, rec.credits);
  for (const auto& id : rec.idle) {
    auto it = a.windows.find(id);
    // An idle window is set to zero only if it is already known and its reading is older than the
    // cache.
    if (it != a.windows.end() && it->second.at < rec.cache_at) {
      ReadingLocked(a, Window{id, WindowName(id), 0, 0, rec.cache_at, false}, rec.credits);
    }
  }
  AgainLocked(a);
}

void Store::ClaudeLine(const std::string& folder, int64_t sent_at, const Reading& r) {
  std::lock_guard lock(mu_);
  const int64_t t = sent_at > 0 ? sent_at : r.at;
  std::string owner;
  if (auto it = s_.sign_ins.find(folder); it != s_.sign_ins.end()) {
    // Searches newest first. With sign-ins of A at 100 and B at 200, a line from 150 skips B and
    // goes to A. A line older than every entry has no owner and is dropped.
    for (auto e = it->second.rbegin(); e != it->second.rend(); ++e) {
      if (e->at <= t) {
        owner = e->account;
        break;
      }
    }
  }
  Account* a = Find(owner);
  if (a == nullptr) return;
  if (r.kind == "ok") {
    // An ok line counts only with its own send time; r.at is not used in its place.
    if (sent_at > 0) RepliedLocked(*a, sent_at, r.model);
  } else if (r.kind == "hit") {
    // A hit proves use but not that a request went through, so it can bring back a removed account
    // and not an inactive one.
    UsedLocked(*a, r.at);
    BackLocked(*a);
    HitLocked(*a, r.window, r.at, r.resets_at, "message", false);
  } else if (r.kind == "reset") {
    RepliedLocked(*a, r.at, "*");
  }
}

// Records the reply and then applies it to the hits and windows its model covers. The record
// matters later: AgainLocked replays it against readings that arrive late.
void Store::RepliedLocked(Account& a, int64_t t, const std::string& model) {
  WentThroughLocked(a, t);
  LastOKLocked(a, t);
  WentLocked(a, model, t);
  PastLocked(a, t, [&](const std::string& w) { return Covers(model, w); });
}

void Store::SetCodexAccount(const std::string& folder, const std::optional<CodexAccount>& rec) {
  std::lock_guard lock(mu_);
  if (!rec) {
    // Noting the empty look makes the next sign-in count as a switch.
    codex_looked_.insert(folder);
    SetCurrentLocked(folder, "");
    return;
  }
  Account& a = AccountLocked(rec->id, std::string(kCodex), CodexKey(rec->user, rec->account));
  NameLocked(a, rec->email, rec->plan);
  SeenIn(a, folder);
  auto it = s_.current.find(folder);
  const bool has_current = it != s_.current.end();
  // A changed account counts as use if the folder was looked at before or had a stored account. A
  // first look at a folder with neither just records who is there.
  if ((!has_current || it->second != rec->id) && (codex_looked_.contains(folder) || has_current)) {
    UsedLocked(a, clock_());
    BackLocked(a);
  }
  codex_looked_.insert(folder);
  SetCurrentLocked(folder, rec->id);
}

void Store::CodexAsked(const std::string& folder, const std::string& account, const Reading& r) {
  std::lock_guard lock(mu_);
  Account* a = Find(account);
  auto it = s_.current.find(folder);
  if (a == nullptr || it == s_.current.end() || it->second != account) return;
  CodexUsageLocked(*a, r);
}

void Store::CodexLine(const std::string& folder, const std::string& user, const std::string& account,
                      const Reading& r) {
  std::lock_guard lock(mu_);
  std::string id, key;
  // The line's own ids decide when both are present; otherwise it goes to the folder's current
  // account, or is dropped if there is none.
  if (!user.empty() && !account.empty()) {
    key = CodexKey(user, account);
    id = AccountID(kCodex, key);
  } else {
    auto it = s_.current.find(folder);
    if (it == s_.current.end()) return;
    id = it->second;
  }
  Account& a = AccountLocked(id, std::string(kCodex), key);
  SeenIn(a, folder);
  if (r.kind == "limit") {
    UsedLocked(a, r.at);
    BackLocked(a);
    const Window* best = nullptr;
    for (const auto& [wid, w] : a.windows) {
      // The message does not say which window is full, so the fullest one at 99 or more that is
      // still running is taken, and on a tie the later reset. At time 400, 100 percent resetting
      // at 500 beats 99.5 resetting at 900; at time 600 only the second is left.
      if (w.percent < 99 || w.resets_at <= r.at) continue;
      if (best == nullptr || w.percent > best->percent ||
          (w.percent == best->percent && w.resets_at > best->resets_at)) {
        best = &w;
      }
    }
    if (best != nullptr) {
      // Copied because HitLocked can overwrite a.windows, where best points, through AgainLocked.
      const std::string wid = best->id;
      const int64_t reset = best->resets_at;
      HitLocked(a, wid, r.at, reset, "message", false);
    } else {
      // No window fits, so the hit is filed under "limit"; a later hit on a named window can take
      // it over.
      HitLocked(a, "limit", r.at, r.resets_at, "message", false);
    }
  } else if (r.kind == "usage") {
    bool full = false;
    for (const auto& w : r.windows) full = full || Percent(w.percent) >= 100;
    // A usage figure shows that a request went through, unless a window is full and no credits
    // cover it. Then it counts as use only.
    if (r.credits || !full) {
      WentThroughLocked(a, r.at);
    } else {
      UsedLocked(a, r.at);
      BackLocked(a);
    }
    CodexUsageLocked(a, r);
  }
}

void Store::CodexUsageLocked(Account& a, const Reading& r) {
  CreditsLocked(a, r.credits, r.at);
  for (const auto& w : r.windows) ReadingLocked(a, w, r.credits);
  AgainLocked(a);
}

void Store::ReadingLocked(Account& a, const Window& in, bool credits) {
  const double p = Percent(in.percent);
  const std::string name = WindowName(in.id);
  // Done before the age check, so a late full reading still records its hit even when the window
  // holds a newer figure. Without a reset time no hit is made.
  if (p >= 100 && in.resets_at > 0) HitLocked(a, in.id, in.at, in.resets_at, "usage", credits);
  auto it = a.windows.find(in.id);
  std::optional<Window> prev;
  if (it != a.windows.end()) {
    // Older and duplicate readings end here.
    if (it->second.at >= in.at) return;
    prev = it->second;
  }
  a.windows[in.id] = Window{in.id, name, p, in.resets_at, in.at, in.early};
  ChangedLocked();
  // Alerts need an earlier reading from the same reset period, so a first reading or a new period
  // raises none. A full window is left to the hit alert.
  if (p < 100 && prev && UsageBucket(prev->resets_at) == UsageBucket(in.resets_at)) {
    // Highest first, one alert per reading: a step from 70 to 96 raises 95 alone, 70 to 85 raises
    // 80, and 96 to 97 raises nothing.
    for (int threshold : {95, 80}) {
      if (prev->percent < threshold && p >= threshold) {
        UsageAlertLocked(a, in.id, name, in.resets_at, in.at, threshold);
        break;
      }
    }
  }
  // A reply already on record may be later than this reading and empty it at once.
  AgainLocked(a);
}

// Files one sighting, joining it with a "limit" hit or a named hit of the same episode so that one
// block is not counted twice.
void Store::HitLocked(Account& a, const std::string& window, int64_t at, int64_t resets_at, const std::string& source,
                      bool credits) {
  Hit c{HitID(a.id, window, resets_at, at), a.id, window, WindowName(window), at, at, resets_at, source, credits, 0};
  const Hit* found = EpisodeLocked(c);
  if (found == nullptr) {
    SightingLocked(a, true, std::move(c));
    return;
  }
  // The sighting names no window, so it takes on the known hit's identity and SightingLocked
  // merges it there.
  if (c.window == "limit") {
    c.id = found->id;
    c.window = found->window;
    c.name = found->name;
    c.resets_at = found->resets_at;
    SightingLocked(a, true, std::move(c));
    return;
  }
  // The named hit replaces the "limit" one; found dangles after the erase, hence the copy. A
  // "limit" hit at 1000 followed by a named one at 1500 becomes a named hit that began at 1000 and
  // was last seen at 1500.
  const Hit f = *found;
  s_.hits.erase(f.id);
  c.at = std::min(c.at, f.at);
  c.last = std::max(at, LastSeen(f));
  c.over = f.over;
  if (f.source == "message") c.source = "message";
  // The id is built from the start time and the reset, so it is worked out again once the start is
  // settled.
  c.id = HitID(c.account, c.window, c.resets_at, c.at);
  SightingLocked(a, false, std::move(c));
}

const Hit* Store::EpisodeLocked(const Hit& c) {
  const Hit* best = nullptr;
  for (const auto& [id, h] : s_.hits) {
    if (h.account != c.account || h.id == c.id) continue;
    // Only a "limit" hit and a named one can pair; two of the same kind are passed over.
    if ((h.window == "limit") == (c.window == "limit")) continue;
    // Matches on the same reset when both are known, otherwise on sightings at most five minutes
    // apart: a hit last seen at 1000000 takes a candidate starting no later than 1300000.
    bool match = h.resets_at > 0 && c.resets_at > 0 && Bucket(h.resets_at, 0) == Bucket(c.resets_at, 0);
    if (!match) match = c.at <= LastSeen(h) + 300000 && h.at <= LastSeen(c) + 300000;
    // The smallest id wins, so the choice does not depend on which match is met first.
    if (match && (best == nullptr || h.id < best->id)) best = &h;
  }
  return best;
}

void Store::SightingLocked(Account& a, bool fresh, Hit c) {
  const int64_t now = clock_();
  auto it = s_.hits.find(c.id);
  if (it == s_.hits.end()) {
    // A hit without a time or older than ninety days is not stored.
    if (c.at <= 0 || c.at < now - kNinetyDays) return;
    // Seen again after its lift, so the hit is open once more.
    if (c.over < c.last) c.over = 0;
    const Hit stored = c;
    s_.hits[c.id] = c;
    ChangedLocked();
    // Runs before the alert: a reply on record may already have lifted this hit, and then no alert
    // goes out.
    AgainLocked(a);
    auto again = s_.hits.find(stored.id);
    const bool over = again != s_.hits.end() && again->second.over != 0;
    if (fresh && !over && stored.at > now - kSixHours) {
      if (stored.source == "message") asks_.after_hit.insert(a.id);
      Alert al = AlertFor(a, "hit", HitAlertID(stored.id), stored.at, stored.window);
      al.hit = stored.id;
      al.resets_at = stored.resets_at;
      al.credits = stored.credits;
      AlertLocked(std::move(al));
    }
    return;
  }
  // Read before the merge, which may clear the flag.
  const bool had_credits = it->second.credits;
  Hit merged = it->second;
  if (!Merge(merged, c)) return;
  // Merging can change the fields the id is made from, so the entry may have to move to a new key.
  const std::string key = RekeyLocked(merged, it->first);
  ChangedLocked();
  auto m = s_.hits.find(key);
  if (m != s_.hits.end()) {
    const Hit& h = m->second;
    // The hit was covered by credits and now blocks. This gets its own alert under HeldAlertID,
    // since AlertLocked lets an id through once and the first alert's id may be used up.
    if (had_credits && !h.credits && h.over == 0 && LastSeen(h) > now - kSixHours) {
      asks_.after_hit.insert(a.id);
      Alert al = AlertFor(a, "hit", HeldAlertID(h.id), LastSeen(h), h.window);
      al.hit = h.id;
      al.resets_at = h.resets_at;
      AlertLocked(std::move(al));
    }
  }
  AgainLocked(a);
}

// Keeps each hit stored under the id its fields give. If that id is already taken, the two are
// merged; the return value is the key to look under. hit is a copy, so erasing the old entry does
// not harm it.
std::string Store::RekeyLocked(Hit hit, const std::string& old_key) {
  hit.id = HitID(hit.account, hit.window, hit.resets_at, hit.at);
  if (hit.id == old_key) {
    s_.hits[old_key] = hit;
    return old_key;
  }
  s_.hits.erase(old_key);
  auto it = s_.hits.find(hit.id);
  if (it == s_.hits.end()) {
    s_.hits[hit.id] = hit;
  } else {
    Merge(it->second, hit);
  }
  return hit.id;
}

// Fills the parts common to both kinds of alert; callers add the hit, reset, credits or percent.
Alert Store::AlertFor(const Account& a, std::string kind, std::string id, int64_t at, const std::string& window) {
  Alert al;
  al.id = std::move(id);
  al.kind = std::move(kind);
  al.at = at;
  al.from = name_;
  al.account = {a.id, a.tool, ToolName(a.tool), a.email, a.plan};
  al.window = {window, WindowName(window)};
  return al;
}

void Store::UsageAlertLocked(Account& a, const std::string& window, const std::string& name, int64_t resets_at,
                             int64_t at, int threshold) {
  // A late reading six hours old or more raises no usage alert.
  if (at <= clock_() - kSixHours) return;
  Alert al = AlertFor(a, "usage", UsageAlertID(a.id, window, resets_at, threshold), at, window);
  al.window.name = name;
  al.resets_at = resets_at;
  al.percent = threshold;
  AlertLocked(std::move(al));
}

void Store::AlertLocked(Alert alert) {
  // Put-away accounts raise nothing. The id is not entered in made in that case, so it is still
  // unused if the account comes back.
  if (s_.marks.contains(alert.account.id) || s_.made.contains(alert.id)) return;
  s_.made[alert.id] = alert.at;
  fresh_.push_back(std::move(alert));
  dirty_ = true;
}

void Store::DropAlertsLocked(const std::function<bool(const Alert&)>& test) {
  std::erase_if(fresh_, test);
  for (auto& [id, d] : s_.devices) {
    const size_t before = d.queue.size();
    std::erase_if(d.queue, test);
    // Only the queues are part of State, so clearing fresh_ alone does not mark it dirty.
    if (d.queue.size() != before) dirty_ = true;
  }
}

// Early lifts.

void Store::OverLocked(Hit& h, int64_t t) {
  h.over = t;
  const std::string id = h.id;
  DropAlertsLocked([&](const Alert& a) { return a.hit == id; });
}

// Applies one piece of evidence, a request that went through at t: lifts the open hits it
// disproves, then empties windows whose figures date from before the lift. test picks the windows
// the evidence speaks for.
void Store::PastLocked(Account& a, int64_t t, const std::function<bool(const std::string&)>& test) {
  std::map<std::string, int64_t> latest;
  bool any = false;
  for (auto& [id, h] : s_.hits) {
    if (h.account != a.id || !test(h.window)) continue;
    // A hit running on credits stays, as a reply proves nothing about it. So does one whose
    // announced reset has passed by t, since that reset already explains the reply.
    if (h.over == 0 && !h.credits && t > LastSeen(h) + GraceOf(h) && (h.resets_at == 0 || t < h.resets_at)) {
      OverLocked(h, t);
      any = true;
    }
    // Hits lifted in earlier calls count too, so a window reading that turns up after the lift is
    // still emptied.
    if (h.over != 0) {
      auto& l = latest[h.window];
      l = std::max(l, LastSeen(h));
    }
  }
  if (!a.credits) {
    for (auto& [wid, w] : a.windows) {
      if (!test(wid) || w.at >= t) continue;
      std::optional<int64_t> c;
      if (auto it = latest.find(wid); it != latest.end()) c = it->second;
      // A lifted "limit" hit speaks for every tested window that is not a model window, and the
      // later of the two times is used.
      if (auto it = latest.find("limit"); it != latest.end() && !IsModelWindow(wid)) {
        c = std::max(c.value_or(it->second), it->second);
      }
      // Empties a reading no newer than the lifted hit, or a full one more than ten minutes older
      // than t: 100 percent read at 1000000 goes with a reply at 1600001.
      if ((c && w.at <= *c) || (w.percent >= 100 && w.at < t - 600000)) {
        w = EarlyAt(w, t);
        any = true;
      }
    }
  }
  if (any) {
    ChangedLocked();
    asks_.now.insert(a.id);
  }
}

void Store::WentLocked(Account& a, const std::string& model, int64_t t) {
  const std::string key = model == "*" ? "*" : AsciiLower(model);
  auto it = a.went.find(key);
  if (it != a.went.end() && it->second >= t) return;
  a.went[key] = t;
  for (;;) {
    // "*" is left out of the count. A thirteenth name pushes out the oldest, which can be the name
    // just added.
    size_t n = a.went.size() - (a.went.contains("*") ? 1 : 0);
    if (n <= 12) break;
    // The oldest goes first; on equal times the smallest key. "*" is never evicted.
    auto victim = a.went.end();
    for (auto e = a.went.begin(); e != a.went.end(); ++e) {
      if (e->first == "*") continue;
      if (victim == a.went.end() || e->second < victim->second) victim = e;
    }
    a.went.erase(victim);
  }
  dirty_ = true;
}

// Replays the recorded replies against the present hits and windows, because readings may arrive
// after the replies that disprove them. Repeating it does no harm: lifted hits are not lifted
// again and a window is touched only by a later time.
void Store::AgainLocked(Account& a) {
  struct Request {
    std::string key;
    int64_t at;
  };
  std::vector<Request> ev;
  for (const auto& [k, t] : a.went) ev.push_back({k, t});
  // last_ok joins with an empty model name, as it does not say which model replied.
  if (a.last_ok > 0) ev.push_back({"", a.last_ok});
  // Newest first, so a lift gets the latest time that proves it; equal times are ordered by key.
  std::sort(ev.begin(), ev.end(), [](const Request& x, const Request& y) {
    if (x.at != y.at) return x.at > y.at;
    return x.key < y.key;
  });
  for (const auto& r : ev) {
    PastLocked(a, r.at, [&](const std::string& w) { return Covers(r.key, w); });
  }
}

// A phone's word that the limits are over. Unlike PastLocked it asks for no grace time and ignores
// credits, but whatever was seen at t or later stays.
void Store::ResetLocked(Account& a, int64_t t) {
  for (auto& [wid, w] : a.windows) {
    if (w.at < t) w = EarlyAt(w, t);
  }
  for (auto& [id, h] : s_.hits) {
    if (h.account == a.id && h.over == 0 && LastSeen(h) < t) OverLocked(h, t);
  }
  LastOKLocked(a, t);
  // Recorded like a reply, so AgainLocked can apply the reset to older readings that arrive later.
  WentLocked(a, "*", t);
  ChangedLocked();
  asks_.now.insert(a.id);
}

// Edits and marks.

std::optional<Edit> ParseEdit(std::string_view payload) {
  auto v = agents::activity::DecodeLenient(payload);
  if (!v || !v->is_object()) return std::nullopt;
  Edit e;
  e.op = AsString(base::Member(*v, "op"));
  e.account = AsString(base::Member(*v, "account"));
  if (const base::Json* on = base::Member(*v, "on"); on != nullptr && on->is_boolean()) e.on = on->get<bool>();
  // A time outside this range stays zero and the edit is still accepted; the upper bound also
  // keeps the cast within int64_t.
  if (auto at = AsNumber(base::Member(*v, "at")); at && *at > 0 && *at < 1e15) e.at = int64_t(*at);
  e.id = AsString(base::Member(*v, "id"));
  // The edit still runs without its id, but Take can then no longer recognise a repeat.
  if (e.id.size() > 64) e.id.clear();
  if (e.op == "ask") return e.on ? std::optional(e) : std::nullopt;
  if (e.op == "refresh") return e;
  if (e.op == "reset" || e.op == "remove" || e.op == "restore" || e.op == "inactive") {
    return e.account.empty() ? std::nullopt : std::optional(e);
  }
  return std::nullopt;
}

int64_t Store::EditTimeLocked(int64_t at) {
  const int64_t now = clock_();
  // A phone's time is used if it is at most thirty days old, and one ahead of the clock is cut to
  // now. Anything else gets now, or the last stamped time if that is later.
  if (at > 0 && at >= now - 2592000000LL) return std::min(at, now);
  return std::max(now, s_.stamped);
}

bool Store::Take(const std::string& op, const std::string& account, int64_t at, const std::string& id) {
  std::lock_guard lock(mu_);
  Account* a = Find(account);
  // Nothing to apply, and the id is not recorded.
  if (a == nullptr || !(op == "remove" || op == "inactive" || op == "restore" || op == "reset")) return true;
  if (!id.empty()) {
    if (std::find(s_.edits.begin(), s_.edits.end(), id) != s_.edits.end()) return false;
    s_.edits.push_back(id);
    if (s_.edits.size() > 200) s_.edits.erase(s_.edits.begin(), s_.edits.end() - 200);
    dirty_ = true;
  }
  int64_t t = EditTimeLocked(at);
  if (op != "reset") {
    // The edit is dated no earlier than the present mark or the last unmarking, so an edit from a
    // phone whose clock runs behind still follows what is already in force.
    if (auto m = s_.marks.find(account); m != s_.marks.end()) t = std::max(t, m->second.at);
    t = std::max(t, a->unmarked);
  }
  if (op == "reset") {
    ResetLocked(*a, t);
  } else if (op == "restore") {
    s_.marks.erase(account);
    a->unmarked = std::max(a->unmarked, t);
    ChangedLocked();
  } else if (op == "remove") {
    // Use after the edit's time wins. With t at 500, used at 600 and worked at 400, a removal is
    // ignored while "inactive" below still applies.
    if (a->used > t) return true;
    PutAwayLocked(account, "removed", t);
  } else {
    if (a->worked > t) return true;
    PutAwayLocked(account, "inactive", t);
  }
  s_.stamped = std::max(s_.stamped, t);
  return true;
}

void Store::PutAwayLocked(const std::string& id, const std::string& word, int64_t t) {
  s_.marks[id] = Mark{word, t};
  // Withdraws alerts already waiting; the new mark stops further ones in AlertLocked.
  DropAlertsLocked([&](const Alert& al) { return al.account.id == id; });
  ChangedLocked();
}

// Lifts a mark once the account shows later activity: any use for "removed", a request that went
// through for "inactive". Activity at exactly the mark's time is not enough.
void Store::BackLocked(Account& a) {
  auto m = s_.marks.find(a.id);
  if (m == s_.marks.end()) return;
  int64_t t = 0;
  if (m->second.mark == "removed" && a.used > m->second.at) {
    t = a.used;
  } else if (m->second.mark == "inactive" && a.worked > m->second.at) {
    t = a.worked;
  } else {
    return;
  }
  s_.marks.erase(m);
  // Remembers when the mark was lifted; Take uses it as the earliest date for the next put-away
  // edit.
  a.unmarked = std::max(a.unmarked, t);
  ChangedLocked();
}

}  // namespace quillmere::agents::limits
