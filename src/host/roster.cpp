#include "host/roster.h"

#include <algorithm>

namespace quillmere::host {

std::shared_ptr<Link> Roster::Arrived(const std::shared_ptr<Link>& link) {
  std::lock_guard lock(mu_);
  std::shared_ptr<Link> oldest;
  if (handshaking_.size() >= kMaxHandshakes) {
    oldest = handshaking_.front();
    handshaking_.pop_front();
  }
  handshaking_.push_back(link);
  return oldest;
}

void Roster::Handshaken(const Link* link) {
  std::lock_guard lock(mu_);
  handshaking_.remove_if([link](const std::shared_ptr<Link>& l) { return l.get() == link; });
}

Roster::Admission Roster::Add(const std::shared_ptr<Link>& link) {
  std::lock_guard lock(mu_);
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
    if (!test || test(*l)) out.push_back(l);
  }
  return out;
}

std::vector<std::shared_ptr<Link>> Roster::All() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Link>> out(links_.begin(), links_.end());
  out.insert(out.end(), handshaking_.begin(), handshaking_.end());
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
