#include "viewer/upgrade.h"

#include <future>
#include <stop_token>

#include "base/json.h"
#include "base/log.h"
#include "protocol/kinds.h"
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

void DirectLink::ClientAttempt::GiveUp() {
  std::lock_guard lock(mu);
  if (gave_up) return;
  gave_up = true;
  gave_up_ctx.Cancel();
}

bool DirectLink::ClientAttempt::GaveUp() {
  std::lock_guard lock(mu);
  return gave_up;
}

DirectLink::DirectLink(LinkCore& l, std::shared_ptr<wire::Moving> mover, UpgradeTimings t)
    : l_(l), mover_(std::move(mover)), t_(std::move(t)) {}

void DirectLink::Run(const base::Context& ctx) {
  size_t retry = 0;
  while (true) {
    const Outcome out = Attempt(ctx);
    if (out.moved || ctx.Done()) return;
    if (out.wait) {
      if (!ctx.SleepFor(*out.wait + t_.after_block)) return;
      continue;
    }
    if (!out.again || retry >= t_.retries.size()) return;
    base::Logf("viewer: direct: trying again in %s", base::FormatDuration(t_.retries[retry]));
    if (!ctx.SleepFor(t_.retries[retry++])) return;
  }
}

DirectLink::Outcome DirectLink::Fail(DirectPath& path, const std::string& reason) {
  (void)path.Close();
  base::Logf("viewer: direct: failed (%s); the link stays on the relay", reason);
  base::Json why = base::Json::object();
  why["why"] = reason;
  (void)l_.Send(protocol::kDirectGiveUp, base::AsBytes(base::WriteJson(why, base::kJsonSorted)));
  return {false, true, std::nullopt};
}

DirectLink::Outcome DirectLink::Attempt(const base::Context& ctx) {
  auto opened = l_.open_direct();
  if (!opened) {
    base::Logf("viewer: direct: no socket (%v)", opened.error());
    return {false, true, std::nullopt};
  }
  std::shared_ptr<DirectPath> path = std::move(*opened);
  auto a = std::make_shared<ClientAttempt>();
  {
    std::lock_guard lock(mu_);
    cur_ = a;
  }
  struct Clear {
    DirectLink& d;
    std::shared_ptr<ClientAttempt> a;
    ~Clear() {
      std::lock_guard lock(d.mu_);
      if (d.cur_ == a) d.cur_.reset();
    }
  } clear{*this, a};

  const auto offered = base::Clock::now();
  auto description = path->Gather(ctx);
  if (!description) {
    (void)path->Close();
    base::Logf("viewer: direct: gathering: %v", description.error());
    return {false, !ctx.Done(), std::nullopt};
  }
  const std::string key = PathKey(l_.host_id, NetworkOf(*description));
  if (auto rest = Blocked(l_.Memory(), key)) {
    (void)path->Close();
    base::Logf("viewer: direct: a direct path went badly on this network lately: not trying for %s",
               WholeSeconds(*rest));
    return {false, false, *rest};
  }
  if (!l_.Send(protocol::kDirectOffer, base::AsBytes(*description))) {
    (void)path->Close();
    return {false, false, std::nullopt};
  }

  std::optional<std::string> answer;
  {
    const base::Context wait = ctx.WithTimeout(t_.answer);
    std::stop_callback on_give_up(a->gave_up_ctx.token(), [&] { wait.Cancel(); });
    answer = a->answer.Pop(wait);
  }
  if (!answer) {
    if (ctx.Done()) {
      (void)path->Close();
      return {false, false, std::nullopt};
    }
    if (a->GaveUp()) {
      (void)path->Close();
      return {false, true, std::nullopt};
    }
    return Fail(*path, "no answer");
  }
  if (auto j = base::ParseJson(*answer); j && j->is_object()) {
    if (auto no = j->find("no"); no != j->end() && no->is_string() && !no->get<std::string>().empty()) {
      const std::string reason = no->get<std::string>();
      (void)path->Close();
      base::Logf("viewer: direct: the host won't (%s)", reason);
      return {false, reason == "busy", std::nullopt};
    }
  }

  const auto answered = base::Clock::now();
  base::Status connected = base::Ok();
  bool ran_out = false;
  {
    const base::Context c = ctx.WithTimeout(t_.connect);
    std::stop_callback on_give_up(a->gave_up_ctx.token(), [&] { c.Cancel(); });
    connected = path->Connect(c, base::AsBytes(*answer));
    ran_out = !connected && c.deadline() && base::Clock::now() >= *c.deadline();
  }
  if (!connected) {
    if (a->GaveUp() || ctx.Done()) {
      (void)path->Close();
      return {false, !ctx.Done(), std::nullopt};
    }
    if (ran_out) return Fail(*path, "no path within " + base::FormatDuration(t_.connect));
    return Fail(*path, connected.error().message());
  }
  base::Logf("viewer: direct: path chosen, %d ms after the answer", WholeMs(base::Clock::now() - answered));

  const std::string reason = FastEnough(ctx, *path);
  if (reason == "slower") {
    const base::Duration block = Failed(l_.Memory(), key);
    base::Logf("viewer: direct: no direct path on this network for %s", base::FormatDuration(block));
    return Fail(*path, reason);
  }
  if (!reason.empty()) return Fail(*path, reason);

  switch (MoveWrites(*a, path, key)) {
    case 1:
      (void)path->Close();
      return {false, true, std::nullopt};
    case 2:
      return {false, false, std::nullopt};
    default:
      break;
  }
  bool saw;
  {
    std::unique_lock lock(saw_mu_);
    saw = ctx.WaitFor(saw_cv_, lock, t_.switch_wait, [&] { return host_saw_; });
  }
  if (saw) {
    base::Logf("viewer: moved to the direct path, %d ms after the offer", WholeMs(base::Clock::now() - offered));
    return {true, false, std::nullopt};
  }
  if (ctx.Done()) return {false, false, std::nullopt};
  const base::Duration block = Failed(l_.Memory(), key);
  base::Logf("viewer: direct: the host never switched; relinking; no direct path here for %s",
             base::FormatDuration(block));
  (void)mover_->CloseWith(0);
  return {false, false, std::nullopt};
}

std::string DirectLink::FastEnough(const base::Context& ctx, DirectPath& path) {
  const auto until = base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(t_.rtt_wait);
  auto relay = l_.RelayRTT();
  while (!relay && base::Clock::now() < until && !ctx.Done()) {
    (void)ctx.SleepFor(t_.rtt_look);
    relay = l_.RelayRTT();
  }
  if (!relay) {
    base::Log("viewer: direct: too few round trips on the relay to compare with: staying on it");
    return "no relay round trip yet";
  }
  const PathStats s = path.Stats();
  const bool slower = SlowerThanRelay(s.rtt, *relay);
  base::Logf("viewer: direct: round trip %.1f ms direct against %.1f ms on the relay%s", Ms(s.rtt), Ms(*relay),
             slower ? ": slower, staying on the relay" : "");
  return slower ? "slower" : "";
}

int DirectLink::MoveWrites(ClientAttempt& a, const std::shared_ptr<DirectPath>& path, const std::string& key) {
  auto written = std::make_shared<std::promise<bool>>();
  auto sent = written->get_future();
  {
    // Nothing may be sealed or queued between the switch record and the move.
    std::lock_guard write_lock(l_.wmu);
    {
      std::lock_guard lock(mu_);
      if (a.GaveUp()) return 1;
      writes_ = path;
      key_ = key;
    }
    auto done = [written](const base::Status& st) { written->set_value(bool(st)); };
    if (!l_.QueueLocked(protocol::kDirectSwitch, {}, done)) {
      (void)path->Close();
      return 2;
    }
    mover_->MoveWrites(path);
  }
  // The record leaves the relay, or fails within its write limit; this task
  // waits for that, the link's loop does not.
  if (!sent.get()) {
    (void)path->Close();
    return 2;
  }
  return 0;
}

base::Status DirectLink::Record(uint8_t kind, std::span<const uint8_t> payload) {
  if (kind == protocol::kDirectSwitch) return HostSwitched();
  std::lock_guard lock(mu_);
  if (kind == protocol::kDirectGiveUp && writes_) {
    const base::Duration block = Failed(l_.Memory(), key_);
    return base::Failf(
        "the host gave up on the direct path as this side switched to it (no direct path here for %s)",
        base::FormatDuration(block));
  }
  if (!cur_) return base::Ok();
  if (kind == protocol::kDirectAnswer) {
    (void)cur_->answer.Push(std::string(base::AsText(payload)));  // a second answer is dropped
  } else if (kind == protocol::kDirectGiveUp) {
    std::string why;
    if (auto j = base::ParseJson(base::AsText(payload)); j && j->is_object()) {
      if (auto it = j->find("why"); it != j->end() && it->is_string()) why = it->get<std::string>();
    }
    base::Logf("viewer: direct: the host gave up (%s)", base::Quote(Cut(why, 120)));
    cur_->GiveUp();
  }
  return base::Ok();
}

base::Status DirectLink::HostSwitched() {
  std::shared_ptr<DirectPath> w;
  std::string key;
  {
    std::lock_guard lock(mu_);
    if (!writes_ || reads_moved_) return base::Fail("DIRECT_SWITCH without a direct path to move to");
    reads_moved_ = true;
    w = writes_;
    key = key_;
  }
  mover_->MoveReads(w);
  l_.StartWatch(w, key);
  l_.Moved(std::string(kPathP2P));
  {
    std::lock_guard lock(saw_mu_);
    host_saw_ = true;
  }
  saw_cv_.notify_all();
  return base::Ok();
}

}  // namespace quillmere::viewer
