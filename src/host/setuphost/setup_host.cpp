#include "host/setuphost/setup_host.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "core/base/bytes.h"
#include "core/base/clock.h"
#include "core/base/log.h"
#include "net/pairlink/pairlink.h"
#include "net/setupcode/code.h"

namespace quillmere::host::setuphost {

namespace {

constexpr const char* kTypo = "That code has a typo: check it on your phone.";
constexpr const char* kNotACode = "That isn't a code from your phone: it's 10 characters, like ABCDE-FGHJK.";
constexpr const char* kPhonePaired =
    "A phone is already paired with this PC: to add another, run quillmere-host setup in a terminal.";
constexpr const char* kGone = "That code has run out: your phone shows a new one.";
constexpr const char* kUnsent = "Couldn't reach Quillmere's relay to tell your phone where this PC is.";
constexpr const char* kExpired = "The code ran out before your phone linked.";
constexpr const char* kReplaced = "Another setup code took this one's place.";
constexpr const char* kOwnOpened = "Pairing was opened with this PC's own code.";
constexpr const char* kOwnChosen = "You chose this PC's own code.";
constexpr const char* kQuit = "Quillmere was quit.";
constexpr const char* kFailed =
    "That didn't link. Your phone shows a new code now: run quillmere-host setup <code> with it.";
constexpr const char* kThis = "PC";
constexpr base::Duration kNoteFor = std::chrono::minutes(15);

// "15:04" in local time.
std::string HourMinute(base::Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto local = secs + std::chrono::seconds(base::UtcOffsetSeconds(secs.time_since_epoch().count()));
  const std::chrono::hh_mm_ss hms(local - std::chrono::floor<std::chrono::days>(local));
  return base::Sprintf("%02d:%02d", hms.hours().count(), hms.minutes().count());
}

std::string Head(const std::string& code) { return code.substr(0, 3); }

bool ReleaseBuild(std::string_view build) {
  if (build.empty() || build.size() > 18) return false;
  int64_t n = 0;
  for (char c : build) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n != 0;
}

}  // namespace

Lookup DevelopmentEnv(std::string_view build) {
  if (ReleaseBuild(build)) return [](const std::string&) { return std::string(); };
  return [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
}

bool SetupFromHere(const Lookup& lookup) { return lookup("QM_SETUP_LOCAL") == "1"; }

std::shared_ptr<relayaddr::List> SetupRelay(const std::shared_ptr<relayaddr::List>& host_relay, const Lookup& lookup) {
  if (auto own = relayaddr::Parse(lookup("QM_SETUP_RELAY"))) return own;
  if (host_relay) return host_relay;
  return relayaddr::Builtin();
}

std::string SetupRefusal(bool review_code, bool relay_only) {
  if (review_code) return "This PC keeps one pairing code for good (-review-code): it takes no setup codes.";
  if (relay_only) return "This PC links through the relay only (-relay-only): pair it with quillmere-host pair --for.";
  return {};
}

std::vector<std::string> WithoutOnceFlags(std::span<const std::string> args) {
  static const std::string_view kOnce[] = {"-setup", "--setup", "-from", "--from"};
  auto once = [](std::string_view a) { return std::find(std::begin(kOnce), std::end(kOnce), a) != std::end(kOnce); };
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (once(a)) {
      ++i;  // and its value
      continue;
    }
    if (const size_t eq = a.find('='); eq != std::string::npos && once(std::string_view(a).substr(0, eq))) continue;
    out.push_back(a);
  }
  return out;
}

base::Status OwnCodeUp(store::Store& st) {
  if (st.PairingOpen().open) return base::Ok();
  return st.OpenPairing(store::kDefaultWindow);
}

std::string SetupNote(const Words& words, base::Time now, bool linked, const SetupStatus& status) {
  if (linked || now - status.at > kNoteFor) return {};
  if (status.state == "failed") return words.setup_failed;
  if (status.state == "unsent") return words.setup_unsent;
  if (status.state == "expired") return words.setup_expired;
  if (status.state == "gone") return words.setup_gone;
  return {};
}

SetupHost::SetupHost(store::Store& st, std::filesystem::path dir) : st_(st), dir_(std::move(dir)) { NotReady(dir_); }

SetupHost::~SetupHost() {
  life_.End();
  stop_.Cancel();
  tasks_.Wait();
}

base::Time SetupHost::Now() const {
  if (clock) return clock();
  return std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
}

void SetupHost::Logf(const std::string& line) const {
  if (logf) {
    logf(line);
  } else {
    base::Log(line);
  }
}

SetupStatus SetupHost::Status() const {
  std::lock_guard lock(mu_);
  return cur_;
}

bool SetupHost::PhonePaired() const {
  const auto devices = st_.Devices();
  return std::any_of(devices.begin(), devices.end(), [](const store::Device& d) { return d.kind.empty(); });
}

void SetupHost::RequestLater(std::string id, std::string code, bool ask_first) {
  tasks_.Spawn([this, id = std::move(id), code = std::move(code), ask_first]() mutable {
    Request(std::move(id), code, ask_first);
  });
}

void SetupHost::Request(std::string id, const std::string& code, bool ask_first) {
  if (id.empty()) id = NewSetupID();
  auto parsed = setupcode::Parse(code);
  if (!parsed) {
    EndWith(id, "typo", parsed.error().Is(setupcode::ErrTypo()) ? kTypo : kNotACode);
    return;
  }
  if (!refuse.empty()) return EndWith(id, "refused", refuse);
  if (ask_first && PhonePaired()) {
    if (!ask) return EndWith(id, "refused", kPhonePaired);
    if (!ask(parsed->text)) return EndWith(id, "declined", "");
  }
  ArmFor(id, parsed->text, base::Time{});
}

void SetupHost::EndWith(const std::string& id, const std::string& state, const std::string& why) {
  std::lock_guard lock(mu_);
  SetupStatus s{.id = id, .state = state, .why = why, .at = Now()};
  if (cur_.Waiting()) {
    // The armed code stays current; the requester still learns the outcome.
    RecordLocked(s);
    return;
  }
  SetLocked(std::move(s));
}

void SetupHost::SetLocked(SetupStatus s) {
  s.at = Now();
  if (cur_.Waiting() && cur_.id != s.id) {
    SetupStatus displaced = cur_;
    displaced.state = "ended";
    displaced.why = kReplaced;
    displaced.until = {};
    displaced.at = s.at;
    RecordLocked(displaced);
  }
  cur_ = std::move(s);
  RecordLocked(cur_);
  if (changed) tasks_.Spawn(changed);
}

void SetupHost::RecordLocked(const SetupStatus& s) {
  if (base::Status st = RecordSetupState(dir_, s); !st) {
    Logf(base::Sprintf("setup code: can't keep its state (%v)", st.error()));
  }
}

void SetupHost::ShowOwnCode() {
  if (own_code) own_code();
}

void SetupHost::EndIf(uint64_t gen, const std::string& code, const std::string& state, const std::string& why) {
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || !cur_.Waiting()) return;
    ++gen_;
    if (!code.empty()) st_.DisarmSetup(code);
    Logf(base::Sprintf("setup code %s\u2026: %s", Head(cur_.code), state));
    SetLocked({.id = cur_.id, .state = state, .why = why});
  }
  ShowOwnCode();
}

void SetupHost::UseOwnCode() {
  std::lock_guard lock(mu_);
  if (!cur_.Waiting()) return;
  ++gen_;
  st_.DisarmSetup(cur_.code);
  WithdrawLocked();
  SetLocked({.id = cur_.id, .state = "ended", .why = kOwnChosen});
}

void SetupHost::Quit() {
  SetupStatus was;
  {
    std::lock_guard lock(mu_);
    if (!cur_.Waiting()) return;
    was = cur_;
    ++gen_;
    st_.DisarmSetup(cur_.code);
    SetLocked({.id = cur_.id, .state = "ended", .why = kQuit});
  }
  Withdrawal(was, timing.withdraw_on_quit);
}

void SetupHost::Watch(const base::Context& stop) {
  if (base::Status s = WriteReady(dir_); !s) Logf(base::Sprintf("setup codes: can't say they're taken (%v)", s.error()));
  for (;;) {
    if (auto r = TakeSetupRequest(dir_)) RequestLater(r->id, r->code, r->ask);
    NoticeEnded();
    if (!stop.SleepFor(timing.tick)) break;
  }
  NotReady(dir_);
}

void SetupHost::ArmFor(const std::string& id, const std::string& code, base::Time end) {
  uint64_t g = 0;
  const std::string arming = NewSetupID();
  {
    std::lock_guard lock(mu_);
    g = ++gen_;
    if (cur_.Waiting()) {
      st_.DisarmSetup(cur_.code);
      WithdrawLocked();
    }
    SetLocked({.id = id, .state = "starting", .code = code, .arming = arming});
  }
  Logf(base::Sprintf("setup code %s\u2026: telling the relay this %s started with it", Head(code), kThis));
  base::Duration life{0};
  auto step = relay.Step(stop_, code, "started");
  if (!step && step.error().Is(setupcode::ErrRunOut())) return EndIf(g, "", "gone", kGone);
  if (step) {
    life = *step;
  } else {
    Logf(base::Sprintf("setup code %s\u2026: the relay didn't hear it started (%v)", Head(code), step.error()));
  }

  base::Time until{};
  {
    std::lock_guard lock(mu_);
    if (g != gen_) return;
    auto armed = end != base::Time{} ? st_.ArmSetupUntil(code, end) : st_.ArmSetup(code);
    if (!armed) {
      SetLocked({.id = id, .state = "refused", .why = armed.error().message()});
      return;
    }
    until = *armed;
    if (life > base::Duration::zero()) {
      if (auto longer = st_.ExtendSetup(code, Now() + life)) until = *longer;
    }
    SetLocked({.id = id, .state = "armed", .until = until, .code = code, .arming = arming});
  }
  Logf(base::Sprintf("setup code %s\u2026: armed until %s, mode 2 only, one try: waiting for the phone", Head(code),
                     HourMinute(until)));
  NoticeAt(until);
  WaitForRelay(g);

  auto claimed = relay.ClaimUntilAnswered(stop_, code, ClaimLink(arming), [this, g] { return IsArmed(g); });
  if (claimed) {
    Logf(base::Sprintf("setup code %s\u2026: the relay has where to find this %s (claim %d)", Head(code), kThis,
                       claimed->n));
    if (claimed->left > base::Duration::zero()) Extend(g, code, claimed->left);
    return;
  }
  if (!IsArmed(g)) return;
  if (claimed.error().Is(setupcode::ErrRunOut())) return EndIf(g, code, "gone", kGone);
  Logf(base::Sprintf("setup code %s\u2026: the claim didn't reach the relay (%v)", Head(code), claimed.error()));
  EndIf(g, code, "unsent", kUnsent);
}

void SetupHost::Extend(uint64_t gen, const std::string& code, base::Duration left) {
  base::Time until{};
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || cur_.state != "armed") return;
    auto longer = st_.ExtendSetup(code, Now() + left);
    if (!longer || *longer == cur_.until) return;
    SetupStatus s = cur_;
    s.until = until = *longer;
    SetLocked(std::move(s));
  }
  Logf(base::Sprintf("setup code %s\u2026: armed until %s, as long as the phone's code lives", Head(code),
                     HourMinute(until)));
  NoticeAt(until);
}

void SetupHost::NoticeAt(base::Time end) {
  const base::Duration wait = std::max(base::Duration::zero(), end - Now()) + timing.notice_after;
  base::After(base::Loop::Shared().io().get_executor(), wait, life_, [this] { NoticeEnded(); });
}

void SetupHost::NoticeEnded() {
  bool expired = false;
  {
    std::lock_guard lock(mu_);
    if (cur_.state != "armed") return;
    if (st_.SetupArmed().code == cur_.code) return;
    ++gen_;
    WithdrawLocked();
    if (Now() < cur_.until) {
      Logf(base::Sprintf("setup code %s\u2026: pairing was opened with this %s's own code", Head(cur_.code), kThis));
      SetLocked({.id = cur_.id, .state = "ended", .why = kOwnOpened});
    } else {
      Logf(base::Sprintf("setup code %s\u2026: its time is over", Head(cur_.code)));
      SetLocked({.id = cur_.id, .state = "expired", .why = kExpired});
      expired = true;
    }
  }
  if (expired) ShowOwnCode();
}

bool SetupHost::IsArmed(uint64_t gen) {
  std::lock_guard lock(mu_);
  return gen == gen_ && cur_.state == "armed";
}

void SetupHost::WaitForRelay(uint64_t gen) {
  if (!relay_up) return;
  const auto until = base::Clock::now() + timing.relay_wait;
  while (!relay_up() && IsArmed(gen) && base::Clock::now() < until) {
    if (!stop_.SleepFor(timing.relay_check)) return;
  }
}

std::string SetupHost::ClaimLink(const std::string& arming) {
  std::map<std::string, std::string> f = fields ? fields() : std::map<std::string, std::string>{};
  f["s"] = arming;
  std::string link = pairlink::QueryEncode(f);
  // Trailing addresses go first; every other field stays whole.
  while (link.size() > setupcode::kLongestClaimLink && f.count("a")) {
    std::string& a = f["a"];
    const size_t comma = a.rfind(',');
    if (comma == std::string::npos) {
      f.erase("a");
    } else {
      a.resize(comma);
    }
    link = pairlink::QueryEncode(f);
  }
  return link;
}

void SetupHost::Withdrawal(const SetupStatus& s, base::Duration limit) {
  if (s.code.empty() || s.arming.empty() || !relay.relay) return;
  base::Status st = relay.Withdraw(stop_.WithTimeout(limit), s.code, s.arming);
  if (!st && !st.error().Is(setupcode::ErrRunOut())) {
    Logf(base::Sprintf("setup code %s\u2026: its claim couldn't be taken back (%v)", Head(s.code), st.error()));
  }
}

void SetupHost::WithdrawLocked() {
  tasks_.Spawn([this, s = cur_] { Withdrawal(s, timing.withdraw); });
}

void SetupHost::Tried(const std::string& code, bool ok, const std::string& device_hex) {
  uint64_t g = 0;
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (cur_.state != "armed" || code != cur_.code) return;
    g = gen_;
    id = cur_.id;
    SetLocked({.id = id, .state = ok ? "paired" : "failed", .why = ok ? "" : kFailed});
  }
  if (!ok) {
    Logf(base::Sprintf("setup code %s\u2026: its one try didn't pair: it's gone, this %s's own code is up", Head(code),
                       kThis));
    ShowOwnCode();
    return;
  }
  tasks_.Spawn([this, g, id, code, device_hex] {
    // A text that is not hex gives what could be decoded of it.
    base::Bytes device;
    for (size_t i = 0; i + 1 < device_hex.size(); i += 2) {
      auto byte = base::HexDecode(std::string_view(device_hex).substr(i, 2));
      if (!byte) break;
      device.push_back((*byte)[0]);
    }
    std::string name;
    const auto until = base::Clock::now() + timing.name_wait;
    for (;;) {
      if (auto d = st_.Device(device); d && !d->name.empty()) {
        name = d->name;
        break;
      }
      if (base::Clock::now() >= until || !stop_.SleepFor(timing.name_check)) break;
    }
    if (name.empty()) name = "your phone";
    {
      std::lock_guard lock(mu_);
      if (g == gen_ && cur_.state == "paired") SetLocked({.id = id, .state = "linked", .phone = name});
    }
    Logf(base::Sprintf("setup code %s\u2026: linked to %s", Head(code), name));
  });
}

std::shared_ptr<base::Event> SetupHost::Resume() {
  auto done = std::make_shared<base::Event>();
  auto kept = st_.KeptSetup();
  if (!kept || !setupcode::Parse(kept->code) || !refuse.empty()) {
    done->Set();
    return done;
  }
  Logf(base::Sprintf("setup code %s\u2026: armed again after a restart, until %s", Head(kept->code),
                     HourMinute(kept->until)));
  tasks_.Spawn([this, done, code = kept->code, until = kept->until] {
    ArmFor(NewSetupID(), code, until);
    done->Set();
  });
  return done;
}

}  // namespace quillmere::host::setuphost
