#include "viewer/upgrade.h"

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/protocol/kinds.h"
#include "viewer/link_core.h"
#include "viewer/path_memory.h"

namespace quillmere::viewer {
namespace {

using namespace std::chrono_literals;

double Ms(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int64_t WholeMs(base::Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::string WholeSeconds(base::Duration d) {
  return base::FormatDuration(std::chrono::round<std::chrono::seconds>(d));
}

// The first n characters of UTF-8 text.
std::string Cut(std::string_view s, size_t n) {
  size_t chars = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<uint8_t>(s[i]) & 0xC0) != 0x80 && chars++ == n) break;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

bool SlowerThanRelay(base::Duration direct, base::Duration relay) {
  return direct > base::Duration(relay.count() * 5 / 4) + 10ms;
}

DirectLink::DirectLink(LinkCore& l, base::Service& service, std::shared_ptr<wire::Moving> mover, UpgradeTimings t)
    : l_(l), service_(service), mover_(std::move(mover)), t_(std::move(t)) {}

// ---- Off the strand, and back

template <class R>
void DirectLink::OffStrand(const AttemptPtr& a, std::function<R(DirectPath&)> call,
                           void (DirectLink::*then)(const AttemptPtr&, R)) {
  {
    std::lock_guard lock(a->mu);
    a->calling = true;
  }
  const bool spawned = service_.Spawn([w = weak_from_this(), a, call = std::move(call), then](std::stop_token) {
    R got = call(*a->path);
    {
      std::lock_guard lock(a->mu);
      a->calling = false;
      // The attempt ended while the call ran: nothing waits for its result.
      if (a->close_after) {
        (void)a->path->Close();
        return;
      }
    }
    if (auto self = w.lock()) {
      self->service_.Post([self, a, then, got = std::move(got)]() mutable {
        if (self->stopped_ || self->cur_ != a) return;
        ((*self).*then)(a, std::move(got));
      });
    }
  });
  if (!spawned) {  // the link is going
    {
      std::lock_guard lock(a->mu);
      a->calling = false;
    }
    ClosePath(a);
  }
}

void DirectLink::After(base::Duration d, void (DirectLink::*fn)(const AttemptPtr&), const AttemptPtr& a) {
  timer_.Arm(d, [w = weak_from_this(), fn, a] {
    auto self = w.lock();
    if (!self || self->stopped_ || self->cur_ != a) return;
    ((*self).*fn)(a);
  });
}

void DirectLink::ClosePath(const AttemptPtr& a) {
  {
    std::lock_guard lock(a->mu);
    if (a->close_after) return;
    a->close_after = true;
    if (a->calling) return;  // the call's task closes it when the call returns
  }
  CloseOff([p = a->path] { (void)p->Close(); });
}

void DirectLink::CloseOff(std::function<void()> close) {
  if (!service_.Spawn([close](std::stop_token) { close(); })) close();
}

// ---- The attempts of one carrier

void DirectLink::Run(base::Context ctx) {
  ctx_ = std::move(ctx);
  retry_ = 0;
  Next();
}

void DirectLink::Next() {
  if (stopped_ || ctx_.Done()) return;
  Attempt(ctx_, [this](const Outcome& out) { Ended(out); });
}

void DirectLink::Ended(const Outcome& out) {
  if (out.moved || stopped_ || ctx_.Done()) return;
  auto next = [w = weak_from_this()] {
    if (auto self = w.lock()) self->Next();
  };
  if (out.wait) {
    timer_.Arm(*out.wait + t_.after_block, next);
    return;
  }
  if (!out.again || retry_ >= t_.retries.size()) return;
  base::Logf("viewer: direct: trying again in %s", base::FormatDuration(t_.retries[retry_]));
  timer_.Arm(t_.retries[retry_++], next);
}

void DirectLink::Stop() {
  stopped_ = true;
  timer_.Cancel();
  if (AttemptPtr a = std::exchange(cur_, nullptr)) {
    a->over = true;
    a->stop.Cancel();
    // A path that carries the writes already goes with the carrier.
    if (a->step != Step::kSwitching) ClosePath(a);
  }
}

// ---- One attempt, step by step

void DirectLink::Attempt(base::Context ctx, std::function<void(Outcome)> done) {
  auto opened = l_.open_direct();
  if (!opened) {
    base::Logf("viewer: direct: no socket (%v)", opened.error());
    return done({false, true, std::nullopt});
  }
  auto a = std::make_shared<ClientAttempt>();
  a->path = std::move(*opened);
  a->ctx = ctx;
  a->stop = ctx.Child();
  a->give_up = a->stop.Child();
  a->done = std::move(done);
  a->offered = base::Clock::now();
  cur_ = a;
  OffStrand<base::Result<std::string>>(
      a, [stop = a->stop](DirectPath& p) { return p.Gather(stop); }, &DirectLink::Gathered);
}

void DirectLink::Gathered(const AttemptPtr& a, base::Result<std::string> description) {
  if (!description) {
    ClosePath(a);
    base::Logf("viewer: direct: gathering: %v", description.error());
    return Finish(a, {false, !a->ctx.Done(), std::nullopt});
  }
  a->key = PathKey(l_.host_id, NetworkOf(*description));
  if (auto rest = Blocked(l_.Memory(), a->key)) {
    ClosePath(a);
    base::Logf("viewer: direct: a direct path went badly on this network lately: not trying for %s",
               WholeSeconds(*rest));
    return Finish(a, {false, false, *rest});
  }
  if (!l_.Send(protocol::kDirectOffer, base::AsBytes(*description))) {
    ClosePath(a);
    return Finish(a, {false, false, std::nullopt});
  }
  a->step = Step::kAnswer;
  if (a->gave_up) {
    ClosePath(a);
    return Finish(a, {false, true, std::nullopt});
  }
  if (a->answer) return Answered(a);
  After(t_.answer, &DirectLink::NoAnswer, a);
}

void DirectLink::NoAnswer(const AttemptPtr& a) {
  if (a->ctx.Done()) {
    ClosePath(a);
    return Finish(a, {false, false, std::nullopt});
  }
  Fail(a, "no answer");
}

void DirectLink::Answered(const AttemptPtr& a) {
  timer_.Cancel();
  const std::string& answer = *a->answer;
  if (auto j = base::ParseJson(answer); j && j->is_object()) {
    if (auto no = j->find("no"); no != j->end() && no->is_string() && !no->get<std::string>().empty()) {
      const std::string reason = no->get<std::string>();
      ClosePath(a);
      base::Logf("viewer: direct: the host won't (%s)", reason);
      return Finish(a, {false, reason == "busy", std::nullopt});
    }
  }
  a->step = Step::kConnecting;
  a->answered = base::Clock::now();
  OffStrand<Connection>(
      a,
      [c = a->give_up.WithTimeout(t_.connect), answer](DirectPath& p) {
        Connection out;
        out.st = p.Connect(c, base::AsBytes(answer));
        out.ran_out = !out.st && c.deadline() && base::Clock::now() >= *c.deadline();
        return out;
      },
      &DirectLink::Connected);
}

void DirectLink::Connected(const AttemptPtr& a, Connection c) {
  if (!c.st) {
    if (a->gave_up || a->ctx.Done()) {
      ClosePath(a);
      return Finish(a, {false, !a->ctx.Done(), std::nullopt});
    }
    if (c.ran_out) return Fail(a, "no path within " + base::FormatDuration(t_.connect));
    return Fail(a, c.st.error().message());
  }
  base::Logf("viewer: direct: path chosen, %d ms after the answer", WholeMs(base::Clock::now() - a->answered));
  a->step = Step::kComparing;
  a->compare_until = base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(t_.rtt_wait);
  Compare(a);
}

// Whether the path is fast enough: the relay's round trips, looked for a
// while when there are too few yet, against the path's.
void DirectLink::Compare(const AttemptPtr& a) {
  const auto relay = l_.RelayRTT();
  if (!relay && base::Clock::now() < a->compare_until && !a->ctx.Done()) {
    return After(t_.rtt_look, &DirectLink::Compare, a);
  }
  if (!relay) {
    base::Log("viewer: direct: too few round trips on the relay to compare with: staying on it");
    return Compared(a, "no relay round trip yet");
  }
  const PathStats s = a->path->Stats();
  const bool slower = SlowerThanRelay(s.rtt, *relay);
  base::Logf("viewer: direct: round trip %.1f ms direct against %.1f ms on the relay%s", Ms(s.rtt), Ms(*relay),
             slower ? ": slower, staying on the relay" : "");
  Compared(a, slower ? "slower" : "");
}

void DirectLink::Compared(const AttemptPtr& a, const std::string& reason) {
  if (reason == "slower") {
    const base::Duration block = Failed(l_.Memory(), a->key);
    base::Logf("viewer: direct: no direct path on this network for %s", base::FormatDuration(block));
  }
  if (!reason.empty()) return Fail(a, reason);

  // The writes move: nothing may be sealed or queued between the switch
  // record and the move.
  {
    std::lock_guard write_lock(l_.wmu);
    if (a->gave_up) {
      ClosePath(a);
      return Finish(a, {false, true, std::nullopt});
    }
    writes_ = a->path;
    key_ = a->key;
    auto sent = [w = weak_from_this(), a](const base::Status& st) {
      if (auto self = w.lock()) self->service_.Post([self, a, ok = bool(st)] { self->SwitchSent(a, ok); });
    };
    if (!l_.QueueLocked(protocol::kDirectSwitch, {}, std::move(sent))) {
      ClosePath(a);
      return Finish(a, {false, false, std::nullopt});
    }
    mover_->MoveWrites(a->path);
  }
  a->step = Step::kSwitching;
}

// The switch record left the relay, or failed within its write limit.
void DirectLink::SwitchSent(const AttemptPtr& a, bool sent) {
  if (cur_ != a) return;
  if (!sent) {
    ClosePath(a);
    return Finish(a, {false, false, std::nullopt});
  }
  if (host_saw_) {
    base::Logf("viewer: moved to the direct path, %d ms after the offer", WholeMs(base::Clock::now() - a->offered));
    return Finish(a, {true, false, std::nullopt});
  }
  After(t_.switch_wait, &DirectLink::NeverSwitched, a);
}

void DirectLink::NeverSwitched(const AttemptPtr& a) {
  if (a->ctx.Done()) return Finish(a, {false, false, std::nullopt});
  const base::Duration block = Failed(l_.Memory(), a->key);
  base::Logf("viewer: direct: the host never switched; relinking; no direct path here for %s",
             base::FormatDuration(block));
  CloseOff([m = mover_] { (void)m->CloseWith(0); });
  Finish(a, {false, false, std::nullopt});
}

void DirectLink::Fail(const AttemptPtr& a, const std::string& reason) {
  ClosePath(a);
  base::Logf("viewer: direct: failed (%s); the link stays on the relay", reason);
  base::Json why = base::Json::object();
  why["why"] = reason;
  (void)l_.Send(protocol::kDirectGiveUp, base::AsBytes(base::WriteJson(why, base::kJsonSorted)));
  Finish(a, {false, true, std::nullopt});
}

void DirectLink::Finish(const AttemptPtr& a, Outcome out) {
  if (a->over) return;
  a->over = true;
  if (cur_ == a) cur_.reset();
  timer_.Cancel();
  auto done = std::move(a->done);
  done(out);
}

// ---- The host's records

base::Status DirectLink::Record(uint8_t kind, std::span<const uint8_t> payload) {
  if (kind == protocol::kDirectSwitch) return HostSwitched();
  if (kind == protocol::kDirectGiveUp && writes_) {
    const base::Duration block = Failed(l_.Memory(), key_);
    return base::Failf(
        "the host gave up on the direct path as this side switched to it (no direct path here for %s)",
        base::FormatDuration(block));
  }
  if (!cur_) return base::Ok();
  const AttemptPtr a = cur_;
  if (kind == protocol::kDirectAnswer) {
    if (a->answer) return base::Ok();  // a second answer is dropped
    a->answer = std::string(base::AsText(payload));
    if (a->step == Step::kAnswer) Answered(a);
  } else if (kind == protocol::kDirectGiveUp) {
    std::string why;
    if (auto j = base::ParseJson(base::AsText(payload)); j && j->is_object()) {
      if (auto it = j->find("why"); it != j->end() && it->is_string()) why = it->get<std::string>();
    }
    base::Logf("viewer: direct: the host gave up (%s)", base::Quote(Cut(why, 120)));
    if (a->gave_up) return base::Ok();
    a->gave_up = true;
    a->give_up.Cancel();  // a connect under way ends now
    if (a->step == Step::kAnswer) {
      ClosePath(a);
      Finish(a, {false, true, std::nullopt});
    }
  }
  return base::Ok();
}

base::Status DirectLink::HostSwitched() {
  if (!writes_ || reads_moved_) return base::Fail("DIRECT_SWITCH without a direct path to move to");
  reads_moved_ = true;
  mover_->MoveReads(writes_);
  l_.StartWatch(writes_, key_);
  l_.Moved(std::string(kPathP2P));
  host_saw_ = true;
  if (cur_ && cur_->step == Step::kSwitching) {
    const AttemptPtr a = cur_;
    base::Logf("viewer: moved to the direct path, %d ms after the offer", WholeMs(base::Clock::now() - a->offered));
    Finish(a, {true, false, std::nullopt});
  }
  return base::Ok();
}

}  // namespace quillmere::viewer
