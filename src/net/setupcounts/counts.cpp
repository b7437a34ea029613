/*
 * Records setup events, each name once, in a ledger file and posts them to the relay in batches.
 * Reach adds an event, saves and sets a timer; the timer spawns Flush, which posts without holding
 * the lock, then drops what was sent or sets a timer to try again. mu_ guards the ledger and the
 * flags that steer this. Two marker files beside the ledger switch counting off or record that the
 * relay refused this computer. Close has to end timers and tasks before the object goes.
 */
#include "net/setupcounts/counts.h"

#include <algorithm>
#include <cstdlib>

#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/json_members.h"
#include "core/base/log.h"
#include "core/base/path_text.h"
#include "core/proc/proc.h"

namespace quillmere::setupcounts {

namespace fs = std::filesystem;

namespace {

constexpr size_t kAnswerLimit = 4096;
constexpr const char* kRefusedText =
    "The relay placed this computer in the EEA, the UK or Switzerland: anonymous counts are never sent from it.\n";

fs::path LedgerPath(const fs::path& dir) { return dir / "setup-counts.json"; }
fs::path OffPath(const fs::path& dir) { return dir / "counts-off"; }
fs::path RefusedPath(const fs::path& dir) { return dir / "counts-refused"; }

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

From FromJson(const base::Json& j) {
  return {base::MemberText(j, "source"), base::MemberText(j, "campaign"), base::MemberText(j, "content")};
}

void PutFrom(base::Json& j, const From& f) {
  if (!f.source.empty()) j["source"] = f.source;
  if (!f.campaign.empty()) j["campaign"] = f.campaign;
  if (!f.content.empty()) j["content"] = f.content;
}

// EventOf must read the same member names, because a pending event goes through the file and back
// between runs.
base::Json EventJson(const Event& e) {
  base::Json j = base::Json::object();
  j["name"] = e.name;
  j["at"] = e.at;
  if (!e.kind.empty()) j["kind"] = e.kind;
  if (!e.via.empty()) j["via"] = e.via;
  j["version"] = e.version;
  j["edition"] = e.edition;
  j["system"] = e.system;
  if (e.sdk != 0) j["sdk"] = e.sdk;
  PutFrom(j, e.from);
  return j;
}

Event EventOf(const base::Json& j) {
  Event e;
  e.name = base::MemberText(j, "name");
  if (auto it = j.find("at"); it != j.end() && it->is_number_integer()) e.at = it->get<int64_t>();
  e.kind = base::MemberText(j, "kind");
  e.via = base::MemberText(j, "via");
  e.version = base::MemberText(j, "version");
  e.edition = base::MemberText(j, "edition");
  e.system = base::MemberText(j, "system");
  if (auto it = j.find("sdk"); it != j.end() && it->is_number_integer()) e.sdk = static_cast<int>(std::clamp<int64_t>(it->get<int64_t>(), 0, 99));
  e.from = FromJson(j);
  return e;
}

base::Status Save(const fs::path& dir, const Ledger& l) {
  base::Json j = base::Json::object();
  j["installId"] = l.install_id;
  // An empty list is written as null; Load takes only arrays, so null reads back as an empty list.
  j["seen"] = l.seen.empty() ? base::Json(nullptr) : base::Json(l.seen);
  base::Json pending = base::Json::array();
  for (const auto& e : l.pending) pending.push_back(EventJson(e));
  j["pending"] = l.pending.empty() ? base::Json(nullptr) : pending;
  if (!l.from.Empty()) {
    base::Json f = base::Json::object();
    PutFrom(f, l.from);
    j["from"] = f;
  }
  return base::WriteJsonFile(LedgerPath(dir), j, base::kJsonFile);
}

std::shared_ptr<web::Client> OwnClient() {
  static const std::shared_ptr<web::Client> client = [] {
    web::Options o;
    o.request_timeout = 15s;
    return std::make_shared<web::Client>(o);
  }();
  return client;
}

}  // namespace

std::string From::String() const {
  if (Empty()) return {};
  return source + "+" + campaign + "+" + content;
}

// Accepts or refuses the text as a whole instead of stripping characters: News-1 becomes news-1,
// while -news, a text with a space or one over 32 bytes gives an empty string.
std::string Token(std::string_view text) {
  if (text.empty() || text.size() > 32) return {};
  std::string t;
  for (char c : text) t += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(t[0])) return {};
  for (char c : t) {
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return {};
  }
  return t;
}

From ParseFrom(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Exactly two plus signs are needed: a+b gives an empty From. A bad part only empties itself, so
  // a+?+c keeps a and c.
  if (parts.size() != 3) return {};
  return {Token(parts[0]), Token(parts[1]), Token(parts[2])};
}

bool Ledger::Seen(std::string_view name) const { return std::find(seen.begin(), seen.end(), name) != seen.end(); }

std::string NewUUID() {
  base::Bytes b = base::SecureRandomBytes(16);
  // These two lines set the version (4) and the variant bits of a random UUID; the other 122 bits
  // stay random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string h = base::HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Nothing comes back when the file is missing, unreadable or without an install id, and Open then
// starts a new ledger. List entries of the wrong type are skipped and the rest is kept.
std::optional<Ledger> Load(const fs::path& dir) {
  auto text = base::ReadFile(LedgerPath(dir));
  if (!text) return std::nullopt;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  Ledger l;
  l.install_id = base::MemberText(*j, "installId");
  if (l.install_id.empty()) return std::nullopt;
  if (auto it = j->find("seen"); it != j->end() && it->is_array()) {
    for (const auto& s : *it) {
      if (s.is_string()) l.seen.push_back(s.get<std::string>());
    }
  }
  if (auto it = j->find("pending"); it != j->end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_object()) l.pending.push_back(EventOf(e));
    }
  }
  if (auto it = j->find("from"); it != j->end() && it->is_object()) l.from = FromJson(*it);
  return l;
}

bool Off(const fs::path& dir) { return Exists(OffPath(dir)); }
bool Refused(const fs::path& dir) { return Exists(RefusedPath(dir)); }

base::Status SetOff(const fs::path& dir, bool off) {
  if (off) return base::WriteFileAtomic(OffPath(dir), "off\n");
  std::error_code ec;
  fs::remove(OffPath(dir), ec);
  if (ec) return base::Fail(base::Error::FromSystem(ec, "remove", base::PathText(OffPath(dir))));
  return base::Ok();
}

bool EnvOff(const Lookup& env) {
  const std::string v = env("QUILLMERE_NO_COUNTS");
  return !v.empty() && v != "0";
}

std::string Edition(bool release_not_test, const std::string& release_word, const Lookup& env) {
  if (release_not_test) return release_word;
  return env("QM_ANALYTICS") == "1" ? "test" : "";
}

std::string Kind(base::Time first_seen, bool updated, base::Time now) {
  // A default Time stands for no known first start. An age of exactly one hour is still new; the
  // test is for more than that.
  if (updated || (first_seen != base::Time{} && now - first_seen > std::chrono::hours(1))) return "update";
  return "new";
}

bool InTestPlace(std::span<const fs::path> places, std::span<const fs::path> paths) {
  auto resolve = [](const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) return p.lexically_normal();
    fs::path r = fs::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal() : r;
  };
  for (const auto& place : places) {
    if (place.empty()) continue;
    const fs::path root = resolve(place);
    if (root == root.root_path() || root.relative_path().empty()) continue;
    for (const auto& path : paths) {
      if (path.empty()) continue;
      const fs::path p = resolve(path);
      auto pi = p.begin();
      bool inside = true;
      // Compared part by part, not as text: /tmp/ab is not inside /tmp/a, and a place is inside
      // itself.
      for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *ri) {
          inside = false;
          break;
        }
      }
      if (inside) return true;
    }
  }
  return false;
}

std::string Endpoint(std::string_view base) {
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return relayaddr::HTTP(base) + "/v1/events";
}

// Empty tags, kind and via and an sdk of 0 are left out instead of sent empty. The system goes out
// twice, as device and as os.
std::string Body(const std::string& install_id, std::span<const Event> events) {
  base::Json j = base::Json::object();
  j["installId"] = install_id;
  base::Json list = base::Json::array();
  for (const auto& e : events) {
    base::Json props = base::Json::object();
    // Keys in sorted order.
    if (!e.from.campaign.empty()) props["campaign"] = e.from.campaign;
    if (!e.from.content.empty()) props["content"] = e.from.content;
    props["device"] = e.system;
    props["edition"] = e.edition;
    if (!e.kind.empty()) props["kind"] = e.kind;
    props["os"] = e.system;
    if (e.sdk > 0) props["sdk"] = e.sdk;
    if (!e.from.source.empty()) props["source"] = e.from.source;
    props["version"] = e.version;
    if (!e.via.empty()) props["via"] = e.via;
    base::Json one = base::Json::object();
    one["name"] = e.name;
    one["at"] = e.at;
    one["props"] = std::move(props);
    list.push_back(std::move(one));
  }
  j["events"] = std::move(list);
  return base::WriteJson(j);
}

bool Refusal(int status, std::string_view answer) {
  if (status != 200) return false;
  auto j = base::ParseJson(answer);
  if (!j || !j->is_object()) return false;
  auto it = j->find("ask");
  return it != j->end() && it->is_boolean() && it->get<bool>();
}

// Tells whether the events are finished with, accepted or not: a 4xx other than 429 drops them
// just as a 200 does, while 429, 5xx and the rest keep them for a later try.
bool Done(int status) { return status == 200 || (status >= 400 && status <= 499 && status != 429); }

// Matches by value, not by position: while a batch was on its way, Reach may have added events and
// pushed the oldest out of the front. One entry goes for each one sent.
void Drop(std::vector<Event>& pending, std::span<const Event> sent) {
  for (const auto& s : sent) {
    if (auto it = std::find(pending.begin(), pending.end(), s); it != pending.end()) pending.erase(it);
  }
}

Counts::Counts(Options o) : o_(std::move(o)) {}

Counts::~Counts() { Close(); }

base::Time Counts::Now() const {
  if (o_.now) return o_.now();
  return std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
}

void Counts::Logf(const std::string& line) const {
  if (o_.logf) {
    o_.logf(line);
  } else {
    base::Log(line);
  }
}

base::Result<std::shared_ptr<Counts>> Counts::Open(Options o) {
  if (o.edition.empty()) return base::Fail("setupcounts: no edition");
  // A recorded refusal gives a null pointer in a successful result, so a caller has to test both.
  // The ledger goes too, in case it is still there beside the marker.
  if (Refused(o.dir)) {
    std::error_code ignored;
    fs::remove(LedgerPath(o.dir), ignored);
    return std::shared_ptr<Counts>();
  }
  if (!o.http) o.http = OwnClient();
  if (!o.new_install_id) o.new_install_id = NewUUID;
  std::shared_ptr<Counts> c(new Counts(std::move(o)));
  std::lock_guard lock(c->mu_);
  if (auto l = Load(c->o_.dir)) {
    c->l_ = std::move(*l);
  } else {
    c->l_ = Ledger{.install_id = c->o_.new_install_id()};
    // A new ledger that can't be kept fails the opening; otherwise each start would make up
    // another install id.
    if (base::Status s = Save(c->o_.dir, c->l_); !s) return base::Fail(s.error());
  }
  // Switched off: the tags are forgotten here, and events still pending are cleared by the Flush
  // that the next step schedules.
  if (!c->l_.from.Empty() && Off(c->o_.dir)) {
    c->l_.from = {};
    (void)Save(c->o_.dir, c->l_);
  }
  if (!c->l_.pending.empty()) c->ScheduleLocked(c->o_.settle);
  return c;
}

void Counts::SaveLocked(bool log) {
  if (base::Status s = Save(o_.dir, l_); !s && log) Logf(base::Sprintf("setup counts: can't keep them (%v)", s.error()));
}

bool Counts::Reached(std::string_view name) const {
  std::lock_guard lock(mu_);
  return l_.Seen(name);
}

void Counts::Reach(const std::string& name, const std::string& kind, const std::string& via) {
  std::lock_guard lock(mu_);
  if (refused_ || l_.Seen(name)) return;
  // Marked as seen even when counting is off, so switching it on later doesn't report an old step.
  l_.seen.push_back(name);
  const bool off = Off(o_.dir);
  if (off) {
    l_.from = {};
  } else {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
    l_.pending.push_back({name, ms, kind, via, o_.version, o_.edition, o_.system, sdk_, l_.from});
    if (l_.pending.size() > kMostPending) l_.pending.erase(l_.pending.begin(), l_.pending.end() - kMostPending);
  }
  // Saved before the timer is set, so if the program stops in between, the event can still go out
  // at the next run.
  SaveLocked(true);
  if (off) return;
  Logf("setup counts: " + name);
  ScheduleLocked(o_.settle);
}

// The caller holds mu_. Each call replaces the waiting timer, so a burst of events ends in one
// post, a settle time after the last. During a post only again_ is set, and Flush looks at it when
// done.
void Counts::ScheduleLocked(base::Duration wait) {
  if (closed_ || refused_) return;
  if (busy_) {
    again_ = true;
    return;
  }
  const uint64_t n = ++timer_;  // a timer set before does nothing now
  base::After(base::Loop::Shared().io().get_executor(), wait, life_, [this, n] {
    std::lock_guard lock(mu_);
    if (n != timer_ || closed_) return;
    // The post blocks: it runs on a task of its own, not on the loop.
    tasks_.Spawn([this] { (void)Flush(stop_); });
  });
}

int Counts::Flush(const base::Context& ctx) {
  std::vector<Event> batch;
  std::string body;
  {
    // The lock covers only the choice of the batch; holding it during the post would make Reach
    // wait for the network. busy_ keeps a second post from starting meanwhile.
    std::lock_guard lock(mu_);
    if (busy_) {
      again_ = true;
      return 0;
    }
    if (refused_) return 0;
    // Looked at again for each send, so events recorded before the switch are cleared, not sent.
    if (Off(o_.dir)) {
      if (!l_.pending.empty() || !l_.from.Empty()) {
        l_.pending.clear();
        l_.from = {};
        SaveLocked(true);
      }
      return 0;
    }
    if (l_.pending.empty() || !o_.relay) return 0;
    batch.assign(l_.pending.begin(), l_.pending.begin() + std::min(kBatch, l_.pending.size()));
    body = Body(l_.install_id, batch);
    busy_ = true;
  }

  const web::Headers headers = {{"Content-Type", "application/json"},
                                {"X-Pemberlock-Key", relayaddr::AccessKey()},
                                {"User-Agent", "quillmere-host"}};
  int status = 0;
  std::string answer;
  base::Status tried = o_.relay->Try(ctx, [&](const base::Context& c, const std::string& b) -> base::Status {
    auto res = o_.http->Do(c, "POST", Endpoint(b), headers, body);
    if (!res) return base::Fail(relayaddr::Unreachable(res.error()));
    const relayaddr::Answer a{res->status, res->reason, res->Header("X-Quillmere-Relay")};
    if (auto e = relayaddr::Stamped(b, a)) return base::Fail(*e);
    status = res->status;
    answer = res->body.substr(0, kAnswerLimit);
    return base::Ok();
  });

  std::lock_guard lock(mu_);
  busy_ = false;
  // Tested before Done, which would take this 200 for an ordinary success and keep the ledger.
  if (tried && Refusal(status, answer)) {
    refused_ = true;
    l_ = Ledger{};
    ++timer_;
    // The marker is written before the ledger is removed: if the program stops in between, Open
    // finds the marker and removes the ledger itself.
    base::Status s = base::WriteFileAtomic(RefusedPath(o_.dir), kRefusedText);
    std::error_code ec;
    fs::remove(LedgerPath(o_.dir), ec);
    if (!s) {
      Logf(base::Sprintf("setup counts: can't forget them (%v)", s.error()));
    } else if (ec) {
      Logf(base::Sprintf("setup counts: can't forget them (%v)", base::Error::FromSystem(ec, "remove")));
    }
    Logf("setup counts: the relay keeps none from where this computer is (a yes comes first there): stopped, install "
         "id deleted");
    return status;
  }
  if (tried && Done(status)) {
    Drop(l_.pending, batch);
    SaveLocked(true);
    if (status == 200) {
      Logf(base::Sprintf("setup counts: sent %d", batch.size()));
    } else {
      Logf(base::Sprintf("setup counts: refused (%d) %d", status, batch.size()));
    }
    // A batch holds at most kBatch events, so any left over, or a call that came during the post,
    // start another round at once.
    if (!l_.pending.empty() || again_) {
      again_ = false;
      ScheduleLocked(base::Duration::zero());
    }
    return status;
  }
  if (!tried) {
    Logf(base::Sprintf("setup counts: not sent (%v)", tried.error()));
  } else {
    Logf(base::Sprintf("setup counts: not sent (the relay answered %d)", status));
  }
  again_ = false;
  ScheduleLocked(o_.retry);
  return tried ? status : 0;
}

void Counts::KeepFrom(const From& from) {
  if (from.source.empty()) return;
  std::lock_guard lock(mu_);
  // The first tags win, and only until kFirstOpen is reached; they go with events recorded after
  // this, not with those already pending.
  if (refused_ || l_.Seen(kFirstOpen) || !l_.from.Empty() || Off(o_.dir)) return;
  l_.from = from;
  SaveLocked(true);
}

void Counts::SetSystemVersion(std::string_view text) {
  const size_t dot = text.find('.');
  const std::string_view major = text.substr(0, dot);
  int n = 0;
  // Takes one or two digits before the first dot, or the whole text without one: 14.2 gives 14.
  // Anything else gives 0, which Body leaves out.
  bool ok = !major.empty() && major.size() <= 2;
  for (char c : major) {
    if (c < '0' || c > '9') ok = false;
    n = n * 10 + (c - '0');
  }
  std::lock_guard lock(mu_);
  sdk_ = ok && n >= 1 && n <= 99 ? n : 0;
}

// check runs on the task, without mu_ held, until it says yes, stop ends the wait or stop_ is
// found done after one.
void Counts::WatchPairing(std::function<bool()> check, base::Duration period, const base::Context& stop) {
  if (Reached(kCodeShown)) return;
  tasks_.Spawn([this, check = std::move(check), period, stop] {
    for (;;) {
      if (check()) {
        CodeShown();
        return;
      }
      if (!stop.SleepFor(period) || stop_.Done()) return;
    }
  });
}

void Counts::Close() {
  {
    // closed_ is set first, so that ScheduleLocked sets no more timers. The lock is released
    // before Wait, because a running Flush needs it to finish.
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    ++timer_;
  }
  life_.End();
  stop_.Cancel();
  tasks_.Wait();
}

// An unknown program gives an empty path, which InTestPlace passes over.
std::filesystem::path ProgramPath() { return proc::RunningProgram().value_or(std::filesystem::path()); }

}  // namespace quillmere::setupcounts
