// The roster of live links, pausing, and closing the host.

#include "base/log.h"
#include "base/queue.h"
#include "host/host.h"

namespace quillmere::host {

namespace {

constexpr const char* kPausedText = "Quillmere is paused on this computer. Resume it there.";

}  // namespace

Host::Admission Host::Add(const std::shared_ptr<Link>& link) {
  std::lock_guard lock(roster_mu_);
  if (closing_) return Admission::kClosing;
  if (paused_) return Admission::kPaused;
  links_.insert(link);
  return Admission::kAdded;
}

void Host::Remove(const Link* link) {
  std::shared_ptr<Link> gone;
  {
    std::lock_guard lock(roster_mu_);
    for (auto it = links_.begin(); it != links_.end(); ++it) {
      if (it->get() == link) {
        gone = *it;
        links_.erase(it);
        break;
      }
    }
  }
  if (!gone) return;
  std::lock_guard lock(mu_);
  decks_.erase(gone);
}

std::vector<std::shared_ptr<Link>> Host::Matching(const std::function<bool(Link&)>& test) {
  std::lock_guard lock(roster_mu_);
  std::vector<std::shared_ptr<Link>> out;
  for (const auto& l : links_) {
    if (!test || test(*l)) out.push_back(l);
  }
  return out;
}

std::vector<std::string> Host::Linked() {
  std::vector<std::string> names;
  for (const auto& l : Matching()) {
    std::string name = l->Name();
    if (name.empty() && l->device_) name = l->device_->name;
    names.push_back(name);
  }
  return names;
}

bool Host::Streaming() {
  std::lock_guard lock(mu_);
  return watcher_ != nullptr && enc_ != nullptr;
}

void Host::Unlink(std::string_view device_id_hex) {
  for (const auto& l : Matching([&](Link& l) { return l.DeviceId() == device_id_hex; })) l->CloseFramer();
}

void Host::SetPaused(bool on) {
  {
    std::lock_guard lock(roster_mu_);
    paused_ = on;
  }
  if (!on) return;
  for (const auto& l : Matching()) {
    Spawn([l] {
      l->SayPaused();
      l->CloseFramer();
    });
  }
}

bool Host::Paused() {
  std::lock_guard lock(roster_mu_);
  return paused_;
}

void Link::SayPaused() {
  StatusWith(kPausedText, base::Json{{"why", "paused"}, {"bye", kPausedText}});
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

void Host::Close() {
  // From here on no link joins, so none can be missed by the list taken below.
  {
    std::lock_guard lock(roster_mu_);
    closing_ = true;
  }
  const auto links = Matching();
  if (!links.empty()) {
    auto closed = std::make_shared<base::Queue<int>>(links.size());
    for (const auto& l : links) {
      Spawn([l, closed] {
        l->CloseFramer();
        closed->Push(1);
      });
    }
    const auto wait = std::chrono::seconds(1);
    const auto ctx = base::Context::Background().WithTimeout(wait);
    size_t in_time = 0;
    while (in_time < links.size() && closed->Pop(ctx)) ++in_time;
    base::Logf("host: closing: ended %d link(s) on purpose, %d closed within %s", links.size(), in_time,
               std::chrono::duration_cast<base::Duration>(wait));
  }
  {
    std::lock_guard lock(mu_);
    ++gen_;
    watcher_.reset();
    decks_.clear();
    StopEncoderLocked();
  }
  std::lock_guard lock(life_mu_);
  closed_ = true;
}

}  // namespace quillmere::host
