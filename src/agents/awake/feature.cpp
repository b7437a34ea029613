/*
 * Connects the keeper to the sessions service and answers the "awake" requests that links send.
 * StartKeeper sets the callbacks between the two and then starts the keeper. Received notes a
 * look-only word first, then handles an awake request in full, refusals included, and returns
 * false for other messages so that they pass on. Looks has its own lock, apart from the keeper's.
 */
#include "agents/awake/feature.h"

#include <cmath>

#include "agents/sessions/wire.h"
#include "core/base/bytes.h"
#include "core/base/json.h"
#include "core/protocol/kinds.h"

namespace quillmere::agents::awake {

namespace {

constexpr auto kQuitWait = std::chrono::milliseconds(3000);

std::optional<base::Json> Object(std::span<const uint8_t> payload) {
  auto j = base::ParseJson(base::AsText(payload));
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

}  // namespace

void Looks::Note(const host::Peer& peer, uint8_t kind, std::span<const uint8_t> payload) {
  if (kind != protocol::kLimitsWatch) return;
  auto j = Object(payload);
  if (!j) return;
  const auto it = j->find("look");
  if (it == j->end() || !it->is_boolean() || !it->get<bool>()) return;  // a later false keeps it
  std::lock_guard lock(mu_);
  // The address is the key, so Drop has to run when a link ends, or a later peer at the same
  // address would count as look-only.
  links_.insert(&peer);
}

bool Looks::Has(const host::Peer& peer) {
  std::lock_guard lock(mu_);
  return links_.contains(&peer);
}

void Looks::Drop(const host::Peer& peer) {
  std::lock_guard lock(mu_);
  links_.erase(&peer);
}

std::shared_ptr<Keeper> StartKeeper(const Wiring& w) {
  if (!w.sessions) return nullptr;
  auto keeper = std::make_shared<Keeper>(w.dir, w.system);
  // Both callbacks hold weak pointers, so these two lambdas don't keep the service and the keeper
  // alive in a ring.
  keeper->reconsider = [weak = std::weak_ptr(w.sessions)] {
    if (auto s = weak.lock()) s->Reconsider();
  };
  keeper->continues = w.continues;
  keeper->leave = w.leave;
  w.sessions->SayAwake([weak = std::weak_ptr(keeper)]() -> std::optional<base::Json> {
    auto k = weak.lock();
    return k ? k->Wire() : std::nullopt;
  });
  w.sessions->CheckAlsoFor(keeper);
  // Started last, since its timer calls reconsider, which must be set by then.
  keeper->Start();
  return keeper;
}

std::vector<std::string> Feature::Caps() const {
  if (!keeper_) return {};
  return {"keepAwake"};
}

bool Feature::Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) {
  looks_.Note(*peer, kind, payload);
  if (kind != protocol::kAgentRequest) return false;
  auto j = Object(payload);
  if (!j) return false;
  const auto op = j->find("op");
  if (op == j->end() || !op->is_string() || op->get<std::string>() != "awake") return false;
  agents::sessions::Result r;
  r.op = "awake";
  if (const auto id = j->find("id"); id != j->end() && id->is_string()) r.id = id->get<std::string>();
  const auto battery = j->find("battery");
  int64_t at = 0;
  if (const auto it = j->find("at"); it != j->end() && it->is_number()) {
    const double v = it->get<double>();
    // The bound keeps the cast inside int64_t, whose largest value is about 9.22e18; a stamp
    // outside it stays 0, which the keeper takes as no stamp.
    if (std::isfinite(v) && std::fabs(v) < 9e18) at = static_cast<int64_t>(v);
  }
  if (!keeper_) {
    r.message = "This computer isn't kept awake for its AI.";
  } else if (looks_.Has(*peer)) {
    r.message = "Change it from the phone's Settings.";
  } else if (battery == j->end() || !battery->is_boolean()) {
    r.message = "Say whether it stays awake on battery.";
  } else {
    auto [taken, saved] = keeper_->SetOnBatteryAt(battery->get<bool>(), at);
    if (!saved) {
      // The new setting is already in force in the keeper here; only the file failed.
      r.message = "Couldn't keep the setting.";
    } else if (!taken) {
      r.message = "It was changed on this computer since.";
    }
  }
  r.ok = r.message.empty();
  // Straight to the link, never behind the sessions service's loop.
  (void)peer->Send(protocol::kAgentResult, r.Encode());
  return true;
}

void Feature::Quitting() {
  if (!keeper_) return;
  // Quit goes first, so the phones are told before Close lets the request go.
  keeper_->Quit(kQuitWait);
  keeper_->Close();
}

}  // namespace quillmere::agents::awake
