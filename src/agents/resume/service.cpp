#include "agents/resume/service.h"

#include <algorithm>
#include <cmath>

#include "agents/limits/model.h"
#include "agents/resume/prompt.h"
#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/format.h"
#include "core/base/json.h"
#include "core/base/json_members.h"
#include "core/base/log.h"
#include "core/base/path_text.h"
#include "core/base/time_units.h"
#include "net/mailbox/mailbox.h"

namespace quillmere::agents::resume {

namespace {

using agents::sessions::Session;
using agents::sessions::SessionsNow;

constexpr int64_t kAnswerWait = 40 * kSecond;  // for the prober's fresh numbers
constexpr int64_t kWentSlack = kSecond;
constexpr auto kIdleEnough = std::chrono::seconds(5);
// Account ids are the tool's id and 16 hexadecimal digits; a longer one names
// no account, and kept in 50 entries it could swell the limits snapshot past
// what a record may carry.
constexpr size_t kMostAccount = 256;

const Session* Find(const std::vector<Session>& list, const std::string& id) {
  for (const Session& s : list) {
    if (s.ID() == id && s.ended == agents::sessions::Time{}) return &s;
  }
  return nullptr;
}

std::string LocalSeconds(int64_t ms) {
  const int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const auto t = base::CheckedUnixTime<std::chrono::seconds>(seconds);
  return t ? base::FormatRFC3339(*t) : std::to_string(ms) + " ms";
}

}  // namespace

base::Result<std::string> NoteOf(const std::string& from, const Entry& entry) {
  return mailbox::Frame("continued", base::Json{{"continue", entry.Wire()}, {"from", from}});
}

int64_t Service::SystemNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Service::Service(std::filesystem::path dir, Times times) : dir_(std::move(dir)), times_(times) {
  if (dir_.empty()) return;
  if (auto data = base::ReadFile(dir_ / base::PathFromText(kBookFile))) book_ = ReadBook(*data);
  file_.emplace(dir_, book_.Rev());
  // Entries that ended before a restart were noted then, or never will be.
  for (const Entry& e : book_.entries) {
    if (!e.Scheduled()) told_.insert(e.id);
  }
}

Service::~Service() { Stop(); }

void Service::Stop() { service_.Stop(); }

void Service::Start() {
  std::lock_guard lock(mu_);
  started_ = true;
  book_.Prune(now());
  if (const size_t n = book_.Scheduled().size(); n > 0) base::Logf("continue: %d waiting from before", n);
  AfterLocked();
}

bool Service::Edit(const std::string& device, std::string_view data) {
  auto parsed = base::ParseJson(data);
  if (!parsed || !parsed->is_object()) return false;
  const base::Json& j = *parsed;
  const std::string op = base::MemberText(j, "op");
  if (op != "continue" && op != "cancelContinue") return false;
  if (op == "cancelContinue") {
    const std::string id = base::MemberText(j, "continue");
    if (Cancel(id)) base::Logf("continue: %s cancelled from %s…", id, device.substr(0, 8));
    return true;
  }
  const std::string account = base::MemberText(j, "account");
  if (account.empty()) return true;
  if (account.size() > kMostAccount) {
    base::Logf("continue: an edit for an account id of %d bytes is left out", account.size());
    return true;
  }
  std::string edit = EditID(base::MemberText(j, "id"));
  if (edit.empty()) edit = base::HexEncode(base::SecureRandomBytes(16));
  {
    std::lock_guard lock(mu_);
    // A repeated edit is taken once, also while the first still looks for its sessions.
    if (book_.Took(edit) || !picking_.insert(edit).second) return true;
  }
  auto picked = [this, edit] {
    std::lock_guard lock(mu_);
    picking_.erase(edit);
  };
  const agents::limits::HoldAnswer hold = limits ? limits->Hold(account) : agents::limits::HoldAnswer{};
  const int64_t t = now();
  Entry base;
  base.state = kScheduled;
  base.id = EntryID(edit, "");
  base.edit = edit;
  base.account = account;
  base.tool = account.substr(0, account.find(':'));
  base.tool_name = agents::limits::ToolName(base.tool);
  base.text = Text(base::MemberText(j, "text"));
  base.made = base.due = t;
  base.device = device;
  int64_t at = 0;
  if (const auto it = j.find("at"); it != j.end() && it->is_number()) {
    const double v = it->get<double>();
    if (std::isfinite(v) && std::fabs(v) < 9e18) at = static_cast<int64_t>(v);
  }
  if (at > 0 && t - at > kTwelveHours) {
    Add("late", base);
    picked();
    return true;
  }
  if (hold.state.empty()) {
    Add("nosession", base);
    picked();
    return true;
  }
  base.tool = hold.view.tool;
  base.tool_name = hold.view.tool_name;
  const int64_t due = Due(hold.state, hold.until, t);
  Pick(base::MemberText(j, "session"), hold.view, [this, base, due, picked](std::vector<Session> found) {
    if (found.empty()) {
      Add("nosession", base);
      picked();
      return;
    }
    for (const Session& s : found) {
      Entry e = base;
      e.id = EntryID(e.edit, s.ID());
      e.session = s.ID();
      e.title = s.title;
      e.dir = s.Folder();
      e.due = e.first_due = due;
      Add("", std::move(e));
    }
    picked();
  });
  return true;
}

void Service::Pick(const std::string& session, const agents::limits::AccountView& view,
                   std::function<void(std::vector<Session>)> answer) {
  if (!sessions || !stops) {
    service_.Spawn([answer = std::move(answer)](std::stop_token) { answer({}); });
    return;
  }
  Look([this, session, view, answer = std::move(answer)](const SessionsNow& n) {
    std::vector<Session> kept;
    for (const Session& s : n.list) {
      if (s.ended != agents::sessions::Time{} || s.found.tool == nullptr || s.found.tool->id != view.tool) continue;
      if (!session.empty() && s.ID() != session) continue;
      const StopAnswer stop = stops->Stopped(false, s.found);
      if (stop.ok && stop.account == view.id) kept.push_back(s);
    }
    answer(std::move(kept));
  });
}

void Service::Add(const std::string& why, Entry entry) {
  if (!why.empty()) {
    entry.state = kCancelled;
    entry.why = why;
    entry.done = entry.made;
  }
  const Entry logged = entry;
  {
    std::lock_guard lock(mu_);
    book_.Add(std::move(entry));
    AfterLocked();
  }
  if (!why.empty()) {
    base::Logf("continue: %s for %s: not scheduled (%s)", logged.id, logged.account, why);
  } else {
    base::Logf("continue: %s for %s in session %s, tried at %s", logged.id, logged.account, logged.session,
               LocalSeconds(logged.due));
  }
}

bool Service::Cancel(const std::string& id) {
  std::lock_guard lock(mu_);
  const bool done = book_.Finish(id, kCancelled, "you", now());
  AfterLocked();
  return done;
}

std::vector<Entry> Service::Scheduled() {
  std::lock_guard lock(mu_);
  return book_.Scheduled();
}

base::Json Service::Wire(int64_t at) {
  std::lock_guard lock(mu_);
  base::Json list = base::Json::array();
  for (auto& w : book_.Wire(at)) list.push_back(std::move(w));
  return list;
}

void Service::TakeCancelsLocked(int64_t t) {
  if (!file_) return;
  if (auto request = TakeCancels(dir_)) book_.Cancel(*request, t);
}

void Service::Tick() {
  const int64_t t = now();
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mu_);
    if (ticking_) return;
    ticking_ = true;
    TakeCancelsLocked(t);
    book_.Prune(t);
    for (Entry& e : book_.Scheduled()) {
      if (!trying_.contains(e.id)) entries.push_back(std::move(e));
    }
  }
  for (const Entry& e : entries) {
    if (e.wait == "check") {
      if (t >= e.due) Watch(e);
      continue;
    }
    if (t < e.due) {
      if (!limits) continue;
      const agents::limits::HoldAnswer hold = limits->Hold(e.account);
      if (hold.state.empty()) continue;
      bool moved = false;
      {
        std::lock_guard lock(mu_);
        moved = book_.Replan(e.id, Due(hold.state, hold.until, t), t);
      }
      if (moved) base::Logf("continue: %s: its limit lets go earlier, tried then", e.id);
      continue;
    }
    if (e.asked == 0 && limits && limits->Ask()) {
      std::lock_guard lock(mu_);
      book_.Asked(e.id, t);  // the entry rests until the prober had time to answer
      continue;
    }
    if (e.asked > 0 && t - e.asked < kAnswerWait) continue;
    const agents::limits::HoldAnswer hold = limits ? limits->Hold(e.account) : agents::limits::HoldAnswer{};
    if (hold.state.empty()) {
      std::lock_guard lock(mu_);
      book_.Finish(e.id, kCancelled, "nosession", t);
    } else if (hold.state == "held") {
      {
        std::lock_guard lock(mu_);
        book_.StillHeld(e.id, hold.until, t);
      }
      base::Logf("continue: %s: %s's limit still holds", e.id, e.account);
    } else {
      Attempt(e);
    }
  }
  std::lock_guard lock(mu_);
  ticking_ = false;
  AfterLocked();
}

Service::Done Service::Try(const Entry& entry) {
  {
    std::lock_guard lock(mu_);
    trying_.insert(entry.id);
  }
  return [this, id = entry.id](std::function<void(Book&, int64_t)> change, const std::string& text) {
    {
      std::lock_guard lock(mu_);
      trying_.erase(id);
      change(book_, now());
      AfterLocked();
    }
    base::Logf("continue: %s: %s", id, text);
  };
}

void Service::Look(std::function<void(const SessionsNow&)> fn) {
  // The sessions service calls back on its own loop: the work goes to a task
  // of this service at once, so that loop never waits on logs or typing.
  sessions->CheckNow(service_.life().Guard([this, fn = std::move(fn)](SessionsNow n) {
    service_.Spawn([fn, n = std::move(n)](std::stop_token) { fn(n); });
  }));
}

void Service::Attempt(const Entry& entry) {
  if (!sessions || !stops || entry.session.empty()) {
    std::lock_guard lock(mu_);
    book_.Finish(entry.id, kCancelled, "nosession", now());
    return;
  }
  Done done = Try(entry);
  Look([this, entry, done](const SessionsNow& n) { RunAttempt(entry, n, done); });
}

void Service::RunAttempt(const Entry& e, const SessionsNow& n, const Done& done) {
  const std::string id = e.id;
  auto cancel = [&](const char* why) {
    done([id, why](Book& b, int64_t t) { b.Finish(id, kCancelled, why, t); }, base::Sprintf("not typed (%s)", why));
  };
  auto wait = [&](bool (Book::*op)(std::string_view, int64_t), const char* text) {
    done([id, op](Book& b, int64_t t) { (b.*op)(id, t); }, text);
  };
  const Session* s = Find(n.list, e.session);
  if (s == nullptr || s->found.tool == nullptr) return cancel("ended");
  const StopAnswer stop = stops->Stopped(true, s->found);
  if (s->state == "working" || (stop.verdict.kind == "went" && stop.verdict.at > e.made)) return cancel("going");
  if (!stop.ok || stop.account != e.account) return cancel("unsure");
  if (s->state == "waiting") return cancel("asking");
  if (s->found.tmux == 0) {
    const auto [is_locked, knows_lock] = locked ? locked() : std::pair{true, false};
    if (!knows_lock || is_locked) return wait(&Book::Locked, "the screen is locked (or can't be told), again soon");
    const auto [idle_for, knows_idle] = idle ? idle() : std::pair{std::chrono::milliseconds(0), false};
    if (!knows_idle || idle_for < kIdleEnough) {
      return wait(&Book::Idle, "the computer is in use (or can't be told), again soon");
    }
  } else {
    const auto [in_use, knows_use] = n.in_use ? n.in_use(e.session) : std::pair{false, false};
    if (!knows_use || in_use) return wait(&Book::Idle, "someone is at its tmux pane, again soon");
  }
  const auto lines = n.prompt ? n.prompt(e.session) : std::nullopt;
  const PromptState prompt = lines ? PromptEmpty(*lines) : PromptState{};
  if (!prompt.found || !prompt.empty) {
    return wait(&Book::Draft, "its input box isn't empty (or can't be read), again soon");
  }
  if (!n.type_line) return cancel("keys");
  // Right before the keys go, the stop is read again: a session that went on
  // meanwhile, or whose log now names another account, gets nothing.
  auto still = [stops = stops, found = s->found, account = e.account] {
    const StopAnswer again = stops->Stopped(true, found);
    return again.ok && again.account == account;
  };
  const agents::sessions::Typed typed = n.type_line(e.session, e.text, still);
  if (typed.busy) return wait(&Book::Idle, "its tmux pane is busy, again soon");
  if (!typed.message.empty()) {
    base::Logf("continue: %s: %s", id, typed.message);
    return cancel("keys");
  }
  done([id](Book& b, int64_t t) { b.TypedAt(id, t); }, "typed, watching it start");
}

void Service::Watch(const Entry& entry) {
  if (!sessions) return;
  Done done = Try(entry);
  Look([this, entry, done](const SessionsNow& n) { RunWatch(entry, n, done); });
}

void Service::RunWatch(const Entry& e, const SessionsNow& n, const Done& done) {
  const std::string id = e.id;
  const Session* s = Find(n.list, e.session);
  if (s == nullptr) {
    done([id](Book& b, int64_t t) { b.Finish(id, kCancelled, "ended", t); }, "ended after typing");
    return;
  }
  const StopFacts facts = stops ? stops->Of(false, s->found) : StopFacts{};
  if (s->state == "working" || (facts.verdict.kind == "went" && facts.verdict.at >= e.typed - kWentSlack)) {
    done([id](Book& b, int64_t t) { b.Finish(id, kTyped, "", t); }, "picked up");
    return;
  }
  done([id](Book& b, int64_t t) { b.Watch(id, t); }, "typed, not started yet");
}

void Service::AfterLocked() {
  const int64_t t = now();
  TellAwayLocked(t);
  if (file_ && file_->Stale(book_)) {
    // A failed save stays due: the next call writes the file again.
    if (base::Status st = file_->Save(book_); !st) {
      const std::string text = st.error().message();
      if (text != save_failure_) base::Logf("continue: %s: %v", std::string(kBookFile), st.error());
      save_failure_ = text;
    } else {
      save_failure_.clear();
    }
  }
  if (book_.Rev() != told_rev_) {
    told_rev_ = book_.Rev();
    if (limits) service_.Post([l = limits] { l->Changed(); });
  }
  service_.Post([this] { ArmTimer(); });
}

void Service::TellAwayLocked(int64_t t) {
  std::set<std::string> ids;
  for (const Entry& e : book_.entries) ids.insert(e.id);
  std::erase_if(told_, [&](const std::string& key) { return !ids.contains(key.substr(0, key.find(':'))); });
  for (const Entry& e : book_.entries) {
    std::string key;
    if (e.Scheduled()) {
      if (e.wait != "draft") continue;
      key = e.id + ":draft";
    } else {
      if (e.state == kCancelled && e.why == "you") continue;
      key = e.id;
    }
    if (!told_.insert(key).second) continue;
    if (!e.Scheduled() && t - e.Ended() >= kTwelveHours) continue;
    if (e.device.empty() || !mail || !limits || limits->Watching(e.device)) continue;
    auto note = NoteOf(name, e);
    if (!note) {
      base::Logf("continue: %s: no note: %v", e.id, note.error());
      continue;
    }
    mailbox::Note m;
    m.what = "continue: " + e.id;
    m.device = e.device;
    m.plaintext = base::Bytes(note->begin(), note->end());
    service_.Post([send = mail, m = std::move(m)]() mutable { send(std::move(m)); });
  }
}

int64_t Service::WakeAt() {
  std::lock_guard lock(mu_);
  return WakeAtLocked(now()).value_or(0);
}

std::optional<int64_t> Service::WakeAtLocked(int64_t t) const {
  std::optional<int64_t> earliest;
  for (const Entry& e : book_.entries) {
    if (!e.Scheduled() || trying_.contains(e.id)) continue;
    int64_t at = e.due;
    // An entry whose prober was asked waits for the answer, not in a loop of ticks.
    if (e.wait != "check" && e.asked > 0 && t >= e.due) at = std::max(e.due, e.asked + kAnswerWait);
    if (!earliest || at < *earliest) earliest = at;
  }
  return earliest;
}

void Service::ArmTimer() {
  std::lock_guard lock(mu_);
  if (!started_) return;
  const int64_t t = now();
  const std::optional<int64_t> earliest = WakeAtLocked(t);
  const bool unsaved = file_ && file_->Stale(book_);
  if (book_.Scheduled().empty() && !unsaved) {
    timer_.Cancel();
    return;
  }
  std::chrono::milliseconds delay = times_.tick;
  if (earliest && *earliest - t < times_.tick.count()) {
    delay = std::chrono::milliseconds(std::max<int64_t>(0, *earliest - t)) + times_.late;
  }
  timer_.Arm(delay, [this] { Tick(); });
}

}  // namespace quillmere::agents::resume
