#pragma once
// Moving a relayed viewer link onto a peer-to-peer direct path: offer this
// side's description, take the host's answer, connect, check the path is
// not slower than the relay, then move the writes (after DIRECT_SWITCH, this
// side's last record on the relay) and, when the host's DIRECT_SWITCH comes,
// the reads. The records keep their counters; only the carrier changes.
//
// It runs on the link's strand: every wait (the answer, the relay's round
// trips, the host's switch, the pause before the next attempt) is a timer or
// the handler of the record that ends it, and only the path's own calls
// that may block (gathering, connecting, closing) run on short tasks.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/service.h"
#include "net/wire/framer.h"
#include "net/wire/moving.h"
#include "viewer/after_move.h"

namespace quillmere::viewer {

class LinkCore;

// Whether a direct path's round trip loses to the relay's median by more
// than a quarter and 10 ms.
bool SlowerThanRelay(base::Duration direct, base::Duration relay);

// What this side needs of a direct path.
class DirectPath : public wire::Framer {
 public:
  virtual base::Result<std::string> Gather(const base::Context& ctx) = 0;
  virtual base::Status Connect(const base::Context& ctx, std::span<const uint8_t> description) = 0;
  virtual PathStats Stats() = 0;
};

struct UpgradeTimings {
  base::Duration answer = std::chrono::seconds(10);
  base::Duration connect = std::chrono::seconds(10);
  base::Duration rtt_wait = std::chrono::seconds(5);
  base::Duration rtt_look = std::chrono::milliseconds(50);
  base::Duration switch_wait = std::chrono::seconds(10);
  std::vector<base::Duration> retries = {std::chrono::seconds(30), std::chrono::minutes(2), std::chrono::minutes(10)};
  base::Duration after_block = std::chrono::milliseconds(100);
};

// One relayed carrier's upgrade. Everything but the constructor belongs to
// the strand of service, the link's.
class DirectLink : public std::enable_shared_from_this<DirectLink> {
 public:
  DirectLink(LinkCore& l, base::Service& service, std::shared_ptr<wire::Moving> mover, UpgradeTimings t = {});

  // Starts the attempts of this carrier, which go on until one moves the
  // link, ctx ends, nothing is left to try, or Stop.
  void Run(base::Context ctx);
  // Ends the attempt in progress and any wait at once; nothing of this
  // upgrade happens after it.
  void Stop();
  // Every DIRECT_* record the link reads; an error ends the link.
  base::Status Record(uint8_t kind, std::span<const uint8_t> payload);

  struct Outcome {
    bool moved = false;
    bool again = false;
    std::optional<base::Duration> wait;
  };
  // One attempt; done hears its outcome, unless Stop came first.
  void Attempt(base::Context ctx, std::function<void(Outcome)> done);

 private:
  enum class Step { kGathering, kAnswer, kConnecting, kComparing, kSwitching };
  struct ClientAttempt {
    std::shared_ptr<DirectPath> path;
    base::Context ctx = base::Context::Background();      // the carrier's
    base::Context stop = ctx.Child();                      // cancelled by Stop
    base::Context give_up = stop.Child();                  // and when the host gives up
    std::function<void(Outcome)> done;
    Step step = Step::kGathering;
    std::optional<std::string> answer;  // the host's first answer
    bool gave_up = false;
    bool over = false;
    base::Clock::time_point offered, answered, compare_until;
    std::string key;
    // Between a short task's call on the path and the strand: a path is
    // closed only when no call of it runs.
    std::mutex mu;
    bool calling = false;
    bool close_after = false;
  };
  using AttemptPtr = std::shared_ptr<ClientAttempt>;

  // Runs call on a short task and hands its result to then on the strand,
  // while the attempt is the current one.
  template <class R>
  void OffStrand(const AttemptPtr& a, std::function<R(DirectPath&)> call, void (DirectLink::*then)(const AttemptPtr&, R));
  // fn on the strand after d, while this upgrade lives.
  void After(base::Duration d, void (DirectLink::*fn)(const AttemptPtr&), const AttemptPtr& a);

  void Next();
  void Ended(const Outcome& out);
  void Gathered(const AttemptPtr& a, base::Result<std::string> description);
  void Answered(const AttemptPtr& a);
  void NoAnswer(const AttemptPtr& a);
  struct Connection {
    base::Status st = base::Ok();
    bool ran_out = false;
  };
  void Connected(const AttemptPtr& a, Connection c);
  void Compare(const AttemptPtr& a);
  void Compared(const AttemptPtr& a, const std::string& reason);
  void SwitchSent(const AttemptPtr& a, bool sent);
  void NeverSwitched(const AttemptPtr& a);
  // The attempt's end: its outcome to its done.
  void Finish(const AttemptPtr& a, Outcome out);
  void Fail(const AttemptPtr& a, const std::string& reason);
  void ClosePath(const AttemptPtr& a);
  // A close that may wait for a path's tasks, on a short task.
  void CloseOff(std::function<void()> close);
  base::Status HostSwitched();

  LinkCore& l_;
  base::Service& service_;
  const std::shared_ptr<wire::Moving> mover_;
  const UpgradeTimings t_;
  base::Timer timer_{service_};  // the one wait in progress
  base::Context ctx_ = base::Context::Background();
  size_t retry_ = 0;
  bool stopped_ = false;
  AttemptPtr cur_;
  std::shared_ptr<DirectPath> writes_;
  std::string key_;
  bool reads_moved_ = false;
  bool host_saw_ = false;
};

}  // namespace quillmere::viewer
