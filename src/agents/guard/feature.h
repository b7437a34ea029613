#pragma once
// The guard desk's side on the links. Until the sessions service shows guard
// questions inside its own session list, this feature does it for the
// sessions the desk knows of: each change of the desk's questions goes to
// every linked phone as an AGENT_SESSIONS list, and the phones' guard answers
// (AGENT_REQUEST op "guard") go back to the desk.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <vector>

#include "agents/guard/apply.h"
#include "agents/guard/desk.h"
#include "agents/guard/places.h"
#include "core/protocol/kinds.h"
#include "host/feature.h"

namespace quillmere::host {
class Host;
}

namespace quillmere::agents::guard {

class Feature : public host::Feature, public std::enable_shared_from_this<Feature> {
 public:
  // lists: the feature sends the desk's own list; off where the sessions
  // service shows the questions inside its own.
  Feature(std::shared_ptr<Desk> desk, bool lists) : desk_(std::move(desk)), lists_(lists) {}

  // Joins the host and gives the desk its callbacks; call before the desk listens.
  static std::shared_ptr<Feature> Attach(host::Host& host, std::shared_ptr<Desk> desk, bool lists = true);

  // Among the records after the keep-awake setting, before the sessions.
  static host::Declared Declaration() {
    return {.place = {.records = 70},
            .reads = {protocol::kAgentRequest},
            .sends = {protocol::kAgentSessions, protocol::kAgentResult},
            .words = {{"agentGuard", 190}, {"agentStop", 195}}};
  }
  host::Declared declared() const override { return Declaration(); }
  std::vector<std::string> Caps() const override { return {"agentGuard", "agentStop"}; }

  bool Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) override;
  void Linked(const std::shared_ptr<host::Peer>& peer) override;
  void Unlinked(const std::shared_ptr<host::Peer>& peer) override;

  // Some phone hears a question now: a linked phone where the feature sends
  // its own list, or any listener that says so.
  bool Hearable() const;
  // A way a phone may hear a question (the sessions list, the away alerts);
  // without one that says yes, a risky step falls back at once.
  void AddListener(std::function<bool()> hears);
  // Sends the desk's questions to every linked phone.
  void Changed();
  // The AGENT_SESSIONS payload of the desk's waiting questions and notices.
  std::string List() const;

  // Where a phone's change of the guard settings ("guardSet") is applied:
  // the data folder, the agents' settings and the hook's program. Without a
  // folder the feature answers that this computer doesn't guard.
  struct Settings {
    std::filesystem::path dir;
    Places places;
    std::string program;
    // A link that said it only looks may change the background allowance alone.
    std::function<bool(const host::Peer&)> looks_only;
    // After a change: phones see the new state at once.
    std::function<void()> changed;
    std::function<int64_t()> now_ms;
  };
  void Configure(Settings settings);
  // The guard as phones see it inside the sessions list; built again at most every 2 s.
  base::Json State(bool force = false);
  // Points hooks that run another copy of the program at this one again.
  void Repair();

 private:
  bool GuardSet(const std::shared_ptr<host::Peer>& peer, std::span<const uint8_t> payload);

  const std::shared_ptr<Desk> desk_;
  const bool lists_;
  mutable std::mutex mu_;
  std::set<std::shared_ptr<host::Peer>> peers_;
  std::vector<std::function<bool()>> listeners_;
  Settings settings_;
  std::optional<base::Json> state_;
  std::chrono::steady_clock::time_point state_at_{};
};

}  // namespace quillmere::agents::guard
