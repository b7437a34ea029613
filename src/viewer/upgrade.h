#pragma once
// Moving a relayed viewer link onto a peer-to-peer direct path: offer this
// side's description, take the host's answer, connect, check the path is
// not slower than the relay, then move the writes (after DIRECT_SWITCH, this
// side's last record on the relay) and, when the host's DIRECT_SWITCH comes,
// the reads. The records keep their counters; only the carrier changes.

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "viewer/after_move.h"
#include "wire/framer.h"
#include "wire/moving.h"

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

// One relayed carrier's upgrade.
class DirectLink {
 public:
  DirectLink(LinkCore& l, std::shared_ptr<wire::Moving> mover, UpgradeTimings t = {});

  // The attempts of this carrier, until one moves the link, ctx ends, or
  // nothing is left to try.
  void Run(const base::Context& ctx);
  // Every DIRECT_* record the link reads, on its strand; an error ends the link.
  base::Status Record(uint8_t kind, std::span<const uint8_t> payload);

  struct Outcome {
    bool moved = false;
    bool again = false;
    std::optional<base::Duration> wait;
  };
  Outcome Attempt(const base::Context& ctx);
  // A reason not to move, or "".
  std::string FastEnough(const base::Context& ctx, DirectPath& path);

 private:
  struct ClientAttempt {
    base::Queue<std::string> answer{1};
    std::mutex mu;
    std::condition_variable_any cv;
    bool gave_up = false;
    base::Context gave_up_ctx = base::Context::Background().Child();  // cancelled when the host gives up
    void GiveUp();
    bool GaveUp();
  };
  Outcome Fail(DirectPath& path, const std::string& reason);
  // 0 moved, 1 the host gave up, 2 DIRECT_SWITCH could not be sent.
  int MoveWrites(ClientAttempt& a, const std::shared_ptr<DirectPath>& path, const std::string& key);
  base::Status HostSwitched();

  LinkCore& l_;
  const std::shared_ptr<wire::Moving> mover_;
  const UpgradeTimings t_;
  std::mutex mu_;
  std::shared_ptr<ClientAttempt> cur_;
  std::shared_ptr<DirectPath> writes_;
  std::string key_;
  bool reads_moved_ = false;
  std::mutex saw_mu_;
  std::condition_variable_any saw_cv_;
  bool host_saw_ = false;
};

}  // namespace quillmere::viewer
