#pragma once
// The keep-awake keeper on the host: made when the agent features start,
// joined to the sessions service (whose list carries its state under
// "awake"), the continue service (whose scheduled entries it counts) and the
// away alerts; a phone changes its battery setting with the AGENT_REQUEST op
// "awake", unless the link said it only looks.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agents/awake/keeper.h"
#include "agents/sessions/service.h"
#include "core/protocol/kinds.h"
#include "host/feature.h"

namespace quillmere::agents::awake {

// The power request's reason, which the system may show the user.
inline constexpr const char* kReason = "Quillmere keeps this PC awake while your AI works";

// The links that said, with LIMITS_WATCH "look": true, that they only look.
class Looks {
 public:
  void Note(const host::Peer& peer, uint8_t kind, std::span<const uint8_t> payload);
  bool Has(const host::Peer& peer);
  void Drop(const host::Peer& peer);

 private:
  std::mutex mu_;
  std::set<const host::Peer*> links_;
};

struct Wiring {
  std::filesystem::path dir;  // the data folder, for awake.json
  std::shared_ptr<System> system;
  std::shared_ptr<agents::sessions::Service> sessions;
  std::function<std::vector<Waiting>()> continues;  // may be absent
  std::function<void(const std::string& why, std::chrono::milliseconds wait)> leave;  // may be absent
};

// Makes the keeper, joins it to the sessions service and starts it; none without the sessions.
std::shared_ptr<Keeper> StartKeeper(const Wiring& w);

class Feature : public host::Feature {
 public:
  explicit Feature(std::shared_ptr<Keeper> keeper) : keeper_(std::move(keeper)) {}

  // Before the guard and the sessions: the awake request is taken first, and
  // every LIMITS_WATCH is seen before the limits take it.
  static host::Declared Declaration() {
    return {.place = {.records = 65},
            .reads = {protocol::kLimitsWatch, protocol::kAgentRequest},
            .sends = {protocol::kAgentResult},
            .words = {{"keepAwake", 180}}};
  }
  host::Declared declared() const override { return Declaration(); }
  std::vector<std::string> Caps() const override;
  bool Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) override;
  void Unlinked(const std::shared_ptr<host::Peer>& peer) override { looks_.Drop(*peer); }

  // Whether the link said it only looks; for the guard's settings too.
  bool LooksOnly(const host::Peer& peer) { return looks_.Has(peer); }
  // The program quits: the phones are told when agents were busy (waiting at
  // most 3 s), and the request is let go.
  void Quitting();
  const std::shared_ptr<Keeper>& keeper() const { return keeper_; }

 private:
  const std::shared_ptr<Keeper> keeper_;
  Looks looks_;
};

}  // namespace quillmere::agents::awake
