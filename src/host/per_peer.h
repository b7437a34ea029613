#pragma once
// What a feature keeps for each peer (its sender to a service, its flags),
// made on the peer's first record that needs it and handed back when the
// link ends, so the service hears of the end once, outside the lock.

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "host/peer.h"

namespace quillmere::host {

template <class State>
class PerPeer {
 public:
  // The peer's state, made as Made(peer, args...) when it has none yet.
  template <class Made = State, class... Args>
  std::shared_ptr<State> Of(const std::shared_ptr<Peer>& peer, Args&&... args) {
    std::lock_guard lock(mu_);
    auto& s = states_[peer.get()];
    if (!s) s = std::make_shared<Made>(peer, std::forward<Args>(args)...);
    return s;
  }

  // The peer's state, or null when it has none.
  std::shared_ptr<State> Find(const Peer* peer) {
    std::lock_guard lock(mu_);
    const auto it = states_.find(peer);
    return it == states_.end() ? nullptr : it->second;
  }

  // Takes the peer's state out; null when it had none.
  std::shared_ptr<State> Take(const Peer* peer) {
    std::lock_guard lock(mu_);
    const auto it = states_.find(peer);
    if (it == states_.end()) return nullptr;
    std::shared_ptr<State> s = std::move(it->second);
    states_.erase(it);
    return s;
  }

 private:
  std::mutex mu_;
  std::map<const Peer*, std::shared_ptr<State>> states_;
};

}  // namespace quillmere::host
