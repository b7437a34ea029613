/*
 * Carries each link's attempt at a direct path from the offer to a move or a failure. Offer vets
 * the request and spawns Run, which opens a path, answers, connects and waits for the client's
 * switch. Switched spawns Follow, which waits for Run's outcome, moves reads and then writes, and
 * signals Run to end. mu_ guards the attempts, the count and the moved/over pair; each attempt's
 * own mu guards its outcome. Where both are held, mu_ is taken first.
 */
#include "host/upgrade.h"

#include <condition_variable>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/protocol/kinds.h"
#include "host/link.h"

namespace quillmere::host {

namespace {

int64_t MsSince(base::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - t).count();
}

std::string GiveUpPayload(const std::string& why) {
  base::Json j = base::Json::object();
  j["why"] = why;
  return base::WriteJson(j, base::kJsonPhone);
}

}  // namespace

std::string LogWords(std::string_view text, size_t n) {
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7F) out.push_back(c);
  }
  if (out.size() <= n) return out;
  // out is longer than n here, so out[cut] exists. Stepping back over UTF-8 continuation bytes
  // leaves whole characters: "h", C3 A9, "llo" with n = 2 starts at A9, steps to C3 and keeps "h".
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

std::string Describe(std::span<const uint8_t> description) {
  auto j = base::ParseJson(base::AsText(description));
  if (!j || !j->is_object()) return "unreadable";
  const auto c = j->find("c");
  const auto nat = j->find("nat");
  if (c == j->end() || !c->is_array() || nat == j->end() || !nat->is_string()) return "unreadable";
  return base::Sprintf("%d candidates, nat %s", c->size(), LogWords(nat->get<std::string>(), 16));
}

struct Upgrade::Attempt {
  base::Clock::time_point offered;
  base::Context ctx = base::Context::Background();  // ends with the attempt, the phone's give-up or the link
  std::mutex mu;
  std::condition_variable_any cv;
  bool settled = false;
  std::shared_ptr<DirectPath> path;
  bool moved_signal = false;
  // Set when the client gave up itself, so Failed neither logs a failure nor sends a give-up back.
  std::atomic<bool> told{false};
  // At most one of the two becomes true: a path is either moved to or closed by Failed.
  bool moved = false, over = false;  // under Upgrade::mu_

  // The first outcome stays: Finish settles with null on each run, which changes nothing after a
  // success.
  void Settle(std::shared_ptr<DirectPath> p) {
    std::lock_guard lock(mu);
    if (settled) return;
    settled = true;
    path = std::move(p);
    cv.notify_all();
  }
};

Upgrade::Upgrade(const Config& cfg, base::Loop& loop, const base::Lifetime& life, base::TaskGroup& tasks,
                 std::function<void(const std::shared_ptr<Link>&)> raise)
    : cfg_(cfg), loop_(loop), life_(life), tasks_(tasks), raise_(std::move(raise)) {}

int Upgrade::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

void Upgrade::Offer(const std::shared_ptr<Link>& link, std::span<const uint8_t> payload) {
  std::string reason;
  if (!cfg_.direct || link->pairing.load()) {
    reason = "off";
  } else if (link->path() == Path::kDirect) {
    reason = "direct";
  } else if (link->path() != Path::kRelay || link->moving() == nullptr) {
    reason = "off";
  }
  if (reason.empty()) {
    if (auto read = cfg_.direct.read(payload); !read) {
      base::Logf("link %s: direct: a bad offer (%v)", link->Who(), read.error());
      (void)link->Send(protocol::kDirectGiveUp, GiveUpPayload("the offer: " + read.error().message()));
      return;
    }
  }
  std::shared_ptr<Attempt> a;
  if (reason.empty()) {
    std::lock_guard lock(mu_);
    // Checked and counted under one lock, so two offers at once can't both take the last place.
    if (attempts_.count(link.get()) || running_ >= kMaxAttempts) {
      reason = "busy";
    } else {
      ++running_;
      a = std::make_shared<Attempt>();
      a->offered = base::Clock::now();
      // A child of the link's life: the link's end ends the attempt.
      a->ctx = link->life().Child();
      attempts_[link.get()] = a;
    }
  }
  if (!reason.empty()) {
    base::Logf("link %s: direct: not trying (%s)", link->Who(), reason);
    (void)link->Send(protocol::kDirectAnswer, "{\"no\":\"" + reason + "\",\"v\":1}");
    return;
  }
  base::Logf("link %s: direct: offer (%s)", link->Who(), Describe(payload));
  // The payload is a view, so the task gets its own copy. It holds this bare: the Upgrade must
  // outlive the task.
  tasks_.Spawn([this, link, a, offer = base::Bytes(payload.begin(), payload.end())] { Run(link, a, offer); });
}

void Upgrade::Run(std::shared_ptr<Link> link, std::shared_ptr<Attempt> a, base::Bytes offer) {
  std::shared_ptr<DirectPath> path;
  auto fail = [&](const std::string& why) { Failed(link, a, path, why); };
  // The steps sit in a lambda called in place, so each return in it still reaches Finish below.
  [&] {
    // Weak, so a path that keeps this logger doesn't keep the link alive.
    std::weak_ptr<Link> weak = link;
    auto opened = cfg_.direct.open([weak](std::string_view line) {
      if (auto l = weak.lock()) base::Logf("link %s: %s", l->Who(), std::string(line));
    });
    if (!opened) return fail("no socket: " + opened.error().message());
    path = *opened;
    auto desc = path->Gather(a->ctx);
    if (!desc) return fail("gathering: " + desc.error().message());
    if (!link->Send(protocol::kDirectAnswer, *desc)) return fail("the answer didn't go out");
    const auto answered = base::Clock::now();
    base::Logf("link %s: direct: answered (%s) in %d ms", link->Who(), Describe(base::AsBytes(*desc)),
               MsSince(a->offered));
    const base::Context budget = a->ctx.WithTimeout(cfg_.waits.direct_budget);
    if (auto st = path->Connect(budget, offer); !st) {
      // A deadline error while the attempt itself still lives means the budget ran out; with 400
      // ms the client reads "no path within 400ms".
      const bool ran_out = !a->ctx.Done() && st.error().Is(base::ErrDeadlineExceeded());
      return fail(ran_out ? "no path within " + base::FormatDuration(cfg_.waits.direct_budget)
                          : st.error().message());
    }
    base::Logf("link %s: direct: path chosen, %d ms after the answer", link->Who(), MsSince(answered));
    a->Settle(path);
    std::unique_lock lock(a->mu);
    if (a->ctx.WaitFor(a->cv, lock, cfg_.waits.switch_wait, [&] { return a->moved_signal; })) return;
    // Failed takes mu_ and then, through Settle, this same mutex: holding it here would deadlock.
    lock.unlock();
    fail(a->ctx.Done() ? "ended" : "the client didn't switch");
  }();
  Finish(link.get(), a);
}

void Upgrade::Failed(const std::shared_ptr<Link>& link, const std::shared_ptr<Attempt>& a,
                     const std::shared_ptr<DirectPath>& path, const std::string& why) {
  {
    std::lock_guard lock(mu_);
    // Decided under mu_ against Follow: a switch that comes just as the wait in Run times out has
    // either set moved, and the path stays open, or finds over set and fails.
    if (a->moved || a->over) {
      a->Settle(nullptr);
      return;
    }
    a->over = true;
  }
  if (path) (void)path->Close();
  // Said before a switch waiting on the attempt hears of it: that switch ends the link.
  if (!link->Ended() && !a->told.load()) {
    base::Logf("link %s: direct: failed (%s); the link stays on the relay", link->Who(), why);
    (void)link->Send(protocol::kDirectGiveUp, GiveUpPayload(why));
  }
  a->Settle(nullptr);
}

void Upgrade::Finish(const Link* link, const std::shared_ptr<Attempt>& a) {
  a->Settle(nullptr);
  a->ctx.Cancel();
  std::lock_guard lock(mu_);
  // Run still holds the link here, so its address, the map's key, can't have passed to another
  // link.
  if (auto it = attempts_.find(link); it != attempts_.end() && it->second == a) attempts_.erase(it);
  --running_;
}

void Upgrade::GaveUp(const std::shared_ptr<Link>& link, std::span<const uint8_t> payload) {
  std::shared_ptr<Attempt> a;
  {
    std::lock_guard lock(mu_);
    auto it = attempts_.find(link.get());
    if (it == attempts_.end() || it->second->moved) return;
    a = it->second;
  }
  std::string why;
  if (auto j = base::ParseJson(base::AsText(payload)); j && j->is_object()) {
    if (auto w = j->find("why"); w != j->end() && w->is_string()) why = w->get<std::string>();
  }
  base::Logf("link %s: direct: the client gave up (%s); the link stays on the relay", link->Who(), LogWords(why, 120));
  // Before the cancel: that wakes Run, and its Failed must already see told or it would send a
  // give-up back.
  a->told.store(true);
  a->ctx.Cancel();
}

// Follow can block until the connect ends, so it runs as a task and the caller gets the status
// through done.
void Upgrade::Switched(const std::shared_ptr<Link>& link, std::function<void(base::Status)> done) {
  tasks_.Spawn([this, link, done = std::move(done)] { done(Follow(link)); });
}

base::Status Upgrade::Follow(const std::shared_ptr<Link>& link) {
  std::shared_ptr<Attempt> a;
  {
    std::lock_guard lock(mu_);
    if (auto it = attempts_.find(link.get()); it != attempts_.end()) a = it->second;
  }
  wire::Moving* moving = link->moving();
  if (!a || moving == nullptr) return base::Fail("DIRECT_SWITCH without a direct path");
  std::shared_ptr<DirectPath> path;
  {
    // The phone's later records wait, in order, on the direct path.
    std::unique_lock lock(a->mu);
    // No timeout: this relies on Run settling the attempt on its way out, by Failed or at the
    // latest by Finish.
    a->cv.wait(lock, [&] { return a->settled; });
    path = a->path;
  }
  {
    std::lock_guard lock(mu_);
    // Looked at again, since the attempt may have failed after it settled with a path. A second
    // switch that finds the attempt already moved fails here too.
    if (!path || a->moved || a->over) return base::Fail("DIRECT_SWITCH without a direct path");
    a->moved = true;
  }
  moving->MoveReads(path);
  // The switch is the last record on the relay; nothing is sealed between it and the move of the writes.
  if (auto st = link->SendThen(protocol::kDirectSwitch, {}, [&] { moving->MoveWrites(path); }); !st) {
    return base::Fail(base::Errorf("DIRECT_SWITCH on the relay: %w", st.error()));
  }
  link->MovedToDirect();
  {
    std::lock_guard lock(a->mu);
    a->moved_signal = true;
    a->cv.notify_all();
  }
  base::Logf("link %s: moved to the direct path, %d ms after the offer", link->Who(), MsSince(a->offered));
  LiftAfter(link);
  return base::Ok();
}

void Upgrade::LiftAfter(const std::shared_ptr<Link>& link) {
  // The timer holds the link only weakly: one that ends meanwhile goes at once and is lifted never.
  base::After(loop_.io().get_executor(), cfg_.waits.limits_kept, life_, [this, weak = std::weak_ptr<Link>(link)] {
    auto link = weak.lock();
    if (!link || link->life().Done()) return;
    link->LiftLimits();
    // The limits go first, so raise_ gets a link already free of them; an empty raise_ is skipped.
    if (raise_) raise_(link);
  });
}

}  // namespace quillmere::host
