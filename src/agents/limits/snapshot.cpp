// The read side of the store: the limits snapshot phones receive, each
// account's hold, and the text summary and usage rows of the command line.

#include <algorithm>

#include "agents/limits/store.h"
#include "core/base/format.h"

namespace quillmere::agents::limits {

namespace {

// Tells whether a window's allowance came back before its stated reset, which makes the stored
// percent stale. The evidence is the window's own early flag, a later success, or a hit already
// marked over.
bool ResetEarly(const Store::Account& a, const std::vector<const Hit*>& mine, const Window& w) {
  if (w.early) return true;
  // With credits, work can succeed while the window is still full, so a success proves nothing.
  if (a.credits) return false;
  const bool model = IsModelWindow(w.id);
  // A success over ten minutes after a full reading counts: full at 12:00 and work at 12:11 means
  // an early reset. Model windows are excluded because last_ok belongs to the whole account and
  // may come from another model.
  if (!model && w.percent >= 100 && a.last_ok > w.at + 600000) return true;
  for (const Hit* h : mine) {
    // A model window heeds only hits on itself; an account-wide window also heeds hits on the
    // general "limit".
    if (h->window != w.id && (model || h->window != "limit")) continue;
    // A hit last seen before the window was read is older news than the reading.
    if (h->credits || LastSeen(*h) < w.at) continue;
    if (h->over != 0) return true;
    if (model) continue;
    const int64_t grace = h->source == "usage" ? 600000 : 2000;
    // The success must follow the hit by more than the grace, ten minutes for hits taken from
    // usage and two seconds for others, and come before the stated reset. For a non-usage hit last
    // seen at 12:00:00 that resets at 15:00, work at 12:00:03 shows an early reset, but work at
    // 15:01 is just the normal one.
    if (a.last_ok > LastSeen(*h) + grace && (h->resets_at == 0 || h->resets_at > a.last_ok)) return true;
  }
  return false;
}

// The percent that still counts now: zero once the reset has passed or, with no reset time known,
// once the reading is older than the window is long.
double Effective(const Window& w, int64_t now) {
  if (w.resets_at > 0) return now < w.resets_at ? w.percent : 0;
  return now < w.at + WindowLength(w.id) ? w.percent : 0;
}

std::vector<Window> SortedWindows(const std::map<std::string, Window>& windows) {
  std::vector<Window> out;
  for (const auto& [id, w] : windows) out.push_back(w);
  SortWindows(out);
  return out;
}

struct Group {
  // until is the latest stated reset among the causes; end is the latest estimated end among hits
  // that state none.
  int64_t until = 0, end = 0;
  std::vector<std::string> names;
  void Add(const std::string& n) {
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  }
};

std::string LocalStamp(int64_t ms) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Division truncates toward zero, so a negative remainder needs one second less: -1 ms belongs
  // to second -1, not 0.
  const int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  const Civil c = ProcessZone()->At(secs);
  const int64_t days = DaysFromCivil(c.year, c.month, c.day);
  // Day 0, 1 January 1970, gives 11 % 7 = 4, a Thursday. Adding 11 also keeps the index positive
  // for earlier days: -1 gives 10 % 7 = 3, Wednesday.
  const int wday = int(((days % 7) + 11) % 7);
  return base::Sprintf("%s %s %d %02d:%02d", kDays[wday], kMonths[c.month - 1], c.day, c.hour, c.minute);
}

base::Json Strings(const std::vector<std::string>& v) {
  base::Json j = base::Json::array();
  for (const auto& s : v) j.push_back(s);
  return j;
}

}  // namespace

std::vector<Hit> Store::HitsLocked() {
  std::vector<Hit> out;
  for (const auto& [id, h] : s_.hits) out.push_back(h);
  SortHits(out);
  return out;
}

// The pointers lead into the stored map, so they hold only while the mutex is held and no account
// is erased. Within a tool, accounts with an email come first, and the id settles ties.
std::vector<const Store::Account*> Store::SortedAccountsLocked() {
  std::vector<const Account*> out;
  for (const auto& [id, a] : s_.accounts) out.push_back(&a);
  std::sort(out.begin(), out.end(), [](const Account* x, const Account* y) {
    if (x->tool != y->tool) return x->tool < y->tool;
    if (x->email.empty() != y->email.empty()) return !x->email.empty();
    if (x->email != y->email) return x->email < y->email;
    return x->id < y->id;
  });
  return out;
}

// Works out whether an account can be used now. The second value is the time the hold ends, or 0
// when unknown; it is also filled for "limited", where hold.until stays unset.
std::pair<Hold, int64_t> Store::HoldLocked(const Account& a, const std::vector<Hit>& hits, int64_t now) {
  Hold hold;
  std::vector<const Hit*> mine;
  for (const auto& h : hits) {
    if (h.account == a.id) mine.push_back(&h);
  }
  std::vector<Window> windows = SortedWindows(a.windows);
  std::map<std::string, Window> by_id;
  for (auto& w : windows) {
    w.percent = ShownPercent(w.percent);
    if (ResetEarly(a, mine, w)) {
      hold.early_ids.push_back(w.id);
      // The stale window becomes an empty one in place, so the loops below no longer see it as
      // full. Keeping its reading time lets it still outdate older hits.
      w = Window{w.id, w.name, 0, 0, w.at, true};
    }
    by_id[w.id] = w;
  }
  Group account, model;
  for (const Hit* h : mine) {
    if (h->over != 0 || h->credits) continue;
    const bool is_model = IsModelWindow(h->window);
    // Any later success ends an account-wide hit, but not a model's hit, since the success may
    // have used another model.
    if (!is_model && a.last_ok > LastSeen(*h)) continue;
    // A newer reading below 100 percent overrides the hit.
    if (auto it = by_id.find(h->window);
        it != by_id.end() && it->second.at > LastSeen(*h) && it->second.percent < 100) {
      continue;
    }
    Group& g = is_model ? model : account;
    // A hit whose stated reset has passed matches neither branch and holds nothing. One without a
    // reset time holds for the window's length, counted from when it was first seen.
    if (now < h->resets_at) {
      g.until = std::max(g.until, h->resets_at);
      g.Add(h->name);
    } else if (h->resets_at == 0 && now < h->at + WindowLength(h->window)) {
      g.end = std::max(g.end, h->at + WindowLength(h->window));
      g.Add(h->name);
    }
  }
  double pct = 0;
  for (const auto& w : windows) {
    // A full window holds the account even without a hit, unless credits let work go on.
    if (w.percent >= 100 && now < w.resets_at && !a.credits) {
      Group& g = IsModelWindow(w.id) ? model : account;
      g.until = std::max(g.until, w.resets_at);
      g.Add(w.name);
    }
    pct = std::max(pct, Effective(w, now));
  }
  std::sort(hold.early_ids.begin(), hold.early_ids.end());
  int64_t held_until = 0;
  // An account-wide cause outranks a model's, because it stops every model.
  if (!account.names.empty()) {
    hold.state = "blocked";
    hold.held_by = account.names;
    // The time is given only when no estimated end lies beyond it. With a stated reset at 15:00
    // and an estimate of 17:00 the answer is 0, unknown; with an estimate of 14:00 it is 15:00.
    hold.until = account.until >= account.end ? account.until : 0;
    held_until = hold.until;
  } else if (!model.names.empty()) {
    hold.state = "limited";
    hold.held_by = model.names;
    held_until = model.until >= model.end ? model.until : 0;
  } else if (pct >= 80) {
    hold.state = "near";
    hold.peak = pct;
  } else {
    hold.state = "free";
  }
  return {hold, held_until};
}

base::Json Store::SnapshotLocked(int64_t now) {
  // Pruning comes first because it can erase accounts and hits that the copies and pointers below
  // would otherwise refer to.
  PruneLocked(now);
  const std::vector<Hit> hits = HitsLocked();
  std::set<std::string> current;
  for (const auto& [f, a] : s_.current) current.insert(a);
  base::Json accounts = base::Json::array(), marked = base::Json::array();
  for (const Account* a : SortedAccountsLocked()) {
    // Marked accounts go into their own shorter list, and their hits are left out further down.
    // Empty or zero members are mostly omitted to keep the payload small.
    if (auto m = s_.marks.find(a->id); m != s_.marks.end()) {
      base::Json o = base::Json::object();
      o["at"] = m->second.at;
      if (current.contains(a->id)) o["current"] = true;
      if (!a->email.empty()) o["email"] = a->email;
      o["id"] = a->id;
      o["mark"] = m->second.mark;
      if (!a->plan.empty()) o["plan"] = a->plan;
      o["tool"] = a->tool;
      o["toolName"] = ToolName(a->tool);
      if (!a->where.empty()) o["where"] = Strings(a->where);
      marked.push_back(std::move(o));
      continue;
    }
    base::Json o = base::Json::object();
    if (a->credits) o["credits"] = true;
    o["current"] = current.contains(a->id);
    if (!a->email.empty()) o["email"] = a->email;
    o["id"] = a->id;
    if (a->last_ok > 0) o["lastOk"] = a->last_ok;
    if (!a->plan.empty()) o["plan"] = a->plan;
    // The latest sign of the account: a success, a window reading or the first sight of a hit.
    int64_t seen = a->last_ok;
    for (const auto& [id, w] : a->windows) seen = std::max(seen, w.at);
    for (const auto& h : hits) {
      if (h.account == a->id) seen = std::max(seen, h.at);
    }
    if (seen > 0) o["seen"] = seen;
    o["tool"] = a->tool;
    o["toolName"] = ToolName(a->tool);
    if (a->unmarked > 0) o["unmarked"] = a->unmarked;
    if (a->used > 0) o["used"] = a->used;
    o["where"] = Strings(a->where);
    base::Json ws = base::Json::array();
    for (const auto& w : SortedWindows(a->windows)) {
      base::Json x = base::Json::object();
      x["at"] = w.at;
      if (w.early) x["early"] = true;
      x["id"] = w.id;
      x["name"] = w.name;
      // This is the stored percent, not the effective one; the reader has at, resetsAt and early
      // to judge it by.
      x["percent"] = w.percent;
      if (w.resets_at > 0) x["resetsAt"] = w.resets_at;
      ws.push_back(std::move(x));
    }
    o["windows"] = std::move(ws);
    if (a->worked > 0) o["worked"] = a->worked;
    accounts.push_back(std::move(o));
  }
  base::Json hit_list = base::Json::array();
  for (const auto& h : hits) {
    if (s_.marks.contains(h.account)) continue;
    base::Json x = base::Json::object();
    x["account"] = h.account;
    x["at"] = h.at;
    if (h.credits) x["credits"] = true;
    x["id"] = h.id;
    if (h.last > h.at) x["last"] = h.last;
    x["name"] = h.name;
    if (h.over > 0) x["over"] = h.over;
    if (h.resets_at > 0) x["resetsAt"] = h.resets_at;
    x["source"] = h.source;
    x["window"] = h.window;
    hit_list.push_back(std::move(x));
  }
  base::Json tools = base::Json::array();
  // Both tools are listed even when nothing is known of them, with the state "none".
  for (std::string_view tool : {kClaude, kCodex}) {
    const std::string t(tool);
    base::Json x = base::Json::object();
    if (auto it = asks_.tools.find(t); it != asks_.tools.end()) x["ask"] = it->second;
    if (auto it = s_.asked.find(t); it != s_.asked.end() && it->second > 0) x["asked"] = it->second;
    auto ts = tools_.find(t);
    if (ts != tools_.end() && !ts->second.message.empty()) x["message"] = ts->second.message;
    x["state"] = ts != tools_.end() ? ts->second.state : "none";
    x["tool"] = t;
    x["toolName"] = ToolName(t);
    tools.push_back(std::move(x));
  }
  base::Json snap = base::Json::object();
  snap["accounts"] = std::move(accounts);
  if (asks_.asking) snap["asking"] = true;
  snap["at"] = now;
  snap["from"] = name_;
  snap["hits"] = std::move(hit_list);
  if (!marked.empty()) snap["marked"] = std::move(marked);
  snap["tools"] = std::move(tools);
  snap["v"] = 1;
  return snap;
}

std::string Store::Snapshot() {
  base::Json snap;
  std::function<base::Json(int64_t)> continues;
  {
    std::lock_guard lock(mu_);
    snap = SnapshotLocked(clock_());
    continues = continues_;
  }
  // The callback runs after the mutex is released, so it may call the store's locking methods
  // without a deadlock. An answer that isn't an array is sent as an empty one.
  if (continues) {
    base::Json list = continues(clock_());
    snap["continues"] = list.is_array() ? std::move(list) : base::Json::array();
  }
  return base::WriteJson(snap, base::kJsonSorted);
}

std::vector<std::string> Store::Summary() {
  std::lock_guard lock(mu_);
  const int64_t now = clock_();
  const std::vector<Hit> hits = HitsLocked();
  std::vector<std::string> out;
  for (const Account* a : SortedAccountsLocked()) {
    const std::string who = !a->email.empty() ? a->email : "an account it can't name (" + a->id + ")";
    auto [h, until] = HoldLocked(*a, hits, now);
    const auto joined = [](const std::vector<std::string>& v) {
      std::string s;
      for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i];
      return s;
    };
    std::string status;
    // A mark hides whatever hold the account has.
    if (auto m = s_.marks.find(a->id); m != s_.marks.end()) {
      status = "put away (" + m->second.mark + " " + LocalStamp(m->second.at) + ")";
    } else if (h.state == "blocked" && h.until > 0) {
      status = "blocked until " + LocalStamp(h.until) + " by " + joined(h.held_by);
    } else if (h.state == "blocked") {
      status = "blocked by " + joined(h.held_by) + ", reset time unknown";
    } else if (h.state == "limited") {
      status = "limited (" + joined(h.held_by) + " used up; other models still work)";
    } else if (h.state == "near") {
      status = "near its limit";
    } else {
      status = "free";
    }
    std::vector<std::string> parts;
    for (const auto& w : SortedWindows(a->windows)) {
      // Windows found stale by HoldLocked are named as reset early instead of showing their old
      // percent.
      if (std::find(h.early_ids.begin(), h.early_ids.end(), w.id) != h.early_ids.end()) {
        parts.push_back(w.name + " reset early");
      } else {
        parts.push_back(base::Sprintf("%s %g%%", w.name, Effective(w, now)));
      }
    }
    std::string line = base::Sprintf("%s · %s: %s", ToolName(a->tool), who, status);
    if (!parts.empty()) line += " (" + joined(parts) + ")";
    if (a->credits) line += ", has credits";
    int kept = 0;
    for (const auto& x : hits) kept += x.account == a->id;
    out.push_back(base::Sprintf("%s; %d hit(s) kept", line, kept));
  }
  return out;
}

// Gives the percent as last read, even past its reset, together with the reading's time, and
// leaves marked accounts out.
std::vector<Use> Store::Uses() {
  std::lock_guard lock(mu_);
  std::vector<Use> out;
  for (const Account* a : SortedAccountsLocked()) {
    if (s_.marks.contains(a->id)) continue;
    for (const auto& w : SortedWindows(a->windows)) out.push_back({a->id, a->tool, w.name, w.percent, w.at});
  }
  return out;
}

}  // namespace quillmere::agents::limits
