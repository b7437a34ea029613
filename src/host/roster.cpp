/*
 * Holds links in two containers under one mutex: a list in arrival order while they shake hands,
 * and a set once admitted. Arrived fills the list, Greeted marks an entry and Handshaken takes it
 * out, while Add and Remove touch the set alone, so a link changes containers only by separate
 * calls. Links are matched by pointer, and an unknown one changes nothing.
 */
#include "host/roster.h"

#include <algorithm>
#include <map>

namespace quillmere::host {

std::shared_ptr<Link> Roster::Arrived(const std::shared_ptr<Link>& link, const std::string& source) {
  std::lock_guard lock(mu_);
  std::map<std::string, size_t> held;
  for (const auto& w : handshaking_) ++held[w.source];
  handshaking_.push_back({link, source});
  ++held[source];
  std::string from;
  // The new link is counted already, so a source's 33rd waiting link is the first past its cap.
  if (held[source] > kMaxPerSource) {
    from = source;
  } else if (handshaking_.size() > kMaxHandshakes) {
    from = std::max_element(held.begin(), held.end(), [](const auto& a, const auto& b) {
             return a.second < b.second;
           })->first;
  } else {
    return nullptr;
  }
  auto victim = handshaking_.end();
  for (auto it = handshaking_.begin(); it != handshaking_.end(); ++it) {
    if (it->source != from) continue;
    // The oldest link without a hello goes first. That can be the link just arrived, when its
    // source's 32 others have all greeted.
    if (!it->greeted) {
      victim = it;
      break;
    }
    if (victim == handshaking_.end()) victim = it;
  }
  std::shared_ptr<Link> dropped = std::move(victim->link);
  handshaking_.erase(victim);
  return dropped;
}

void Roster::Greeted(const Link* link) {
  std::lock_guard lock(mu_);
  for (auto& w : handshaking_) {
    if (w.link.get() == link) w.greeted = true;
  }
}

void Roster::Handshaken(const Link* link) {
  std::lock_guard lock(mu_);
  handshaking_.remove_if([link](const Waiting& w) { return w.link.get() == link; });
}

Roster::Admission Roster::Add(const std::shared_ptr<Link>& link) {
  std::lock_guard lock(mu_);
  // Closing is checked first, so a roster both paused and closing answers kClosing.
  if (closing_) return Admission::kClosing;
  if (paused_) return Admission::kPaused;
  links_.insert(link);
  return Admission::kAdded;
}

bool Roster::Remove(const Link* link) {
  std::lock_guard lock(mu_);
  for (auto it = links_.begin(); it != links_.end(); ++it) {
    if (it->get() == link) {
      links_.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<std::shared_ptr<Link>> Roster::Matching(const std::function<bool(Link&)>& test) {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Link>> out;
  for (const auto& l : links_) {
    // The test runs under mu_, so it must not call back into the roster.
    if (!test || test(*l)) out.push_back(l);
  }
  return out;
}

std::vector<std::shared_ptr<Link>> Roster::All() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Link>> out(links_.begin(), links_.end());
  for (const auto& w : handshaking_) out.push_back(w.link);
  return out;
}

void Roster::SetPaused(bool on) {
  std::lock_guard lock(mu_);
  paused_ = on;
}

bool Roster::Paused() {
  std::lock_guard lock(mu_);
  return paused_;
}

void Roster::Closing() {
  std::lock_guard lock(mu_);
  closing_ = true;
}

}  // namespace quillmere::host
