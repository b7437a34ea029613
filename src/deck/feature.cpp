/*
 * Keeps the live links of devices and delivers edits and notices over the newest link that has
 * sent its layout. A delivery registers a waiter under the edit's or notice's id, sends, and
 * sleeps on woke_ until Received hands the answer to DeckLayout or NoticeAck, or the wait runs
 * out. The links, their flags and both waiter maps are shared under mu_, which is released before
 * anything is sent. A link gets pending edits and notices once, after its first readable layout.
 */
#include "deck/feature.h"

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/log.h"
#include "protocol/kinds.h"

namespace quillmere::deck {

using host::Peer;

std::string SortedJson(const base::Json& value) { return base::WriteJson(value, base::kJsonSorted); }

// Notices are offered only when there is a queue to keep them in.
std::vector<std::string> Feature::Caps() const {
  if (!queue_) return {"deckSync"};
  return {"deckSync", "notify"};
}

void Feature::Linked(const std::shared_ptr<Peer>& peer) {
  std::lock_guard lock(mu_);
  // Appending keeps the list oldest first; the lookups rely on this and walk it backwards.
  live_.push_back({peer, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())});
}

void Feature::Unlinked(const std::shared_ptr<Peer>& peer) {
  std::lock_guard lock(mu_);
  std::erase_if(live_, [&](const Live& l) { return l.peer == peer; });
  // The flags are keyed by address, so they must go with the link. Otherwise a later peer at the
  // same address would seem to have sent its layout already.
  flags_.erase(peer.get());
}

std::vector<Feature::Live> Feature::LiveLinks() {
  std::lock_guard lock(mu_);
  std::vector<Live> out(live_.rbegin(), live_.rend());
  // Newest first: the first link of a device that qualifies is its sync link.
  std::set<std::string> synced, noticed;
  // Edits and notices may end up on different links. If a device's newer link shows no notices and
  // its older one does, the newer is marked for edits and the older for notices.
  for (Live& l : out) {
    auto f = flags_.find(l.peer.get());
    if (f == flags_.end() || !f->second.deck_said) continue;
    const std::string device = l.peer->DeviceId();
    l.sync = synced.insert(device).second;
    if (f->second.shows_notices) l.sync_notices = noticed.insert(device).second;
  }
  return out;
}

// Follows the same rule as the marks in LiveLinks, so the two must change together. Returns null
// when no link qualifies; otherwise the shared pointer keeps the peer alive after the lock is
// gone.
std::shared_ptr<Peer> Feature::SyncLink(const std::string& device, bool notices) {
  std::lock_guard lock(mu_);
  for (auto it = live_.rbegin(); it != live_.rend(); ++it) {
    if (it->peer->DeviceId() != device) continue;
    auto f = flags_.find(it->peer.get());
    if (f == flags_.end() || !f->second.deck_said || (notices && !f->second.shows_notices)) continue;
    return it->peer;
  }
  return nullptr;
}

// True means the kind belongs here, even if its payload turns out unreadable.
bool Feature::Received(const std::shared_ptr<Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) {
  if (kind == protocol::kDeckLayout) {
    DeckLayout(peer, payload);
    return true;
  }
  if (kind == protocol::kNoticeAck) {
    NoticeAck(peer, payload);
    return true;
  }
  return false;
}

void Feature::NoticeAck(const std::shared_ptr<Peer>& link, std::span<const uint8_t> payload) {
  if (!queue_) return;
  const auto j = base::ParseJson(base::AsText(payload));
  if (!j || !j->is_object()) return;
  std::vector<std::string> ids;
  if (const auto it = j->find("ids"); it != j->end() && it->is_array()) {
    for (const auto& id : *it) {
      if (id.is_string()) ids.push_back(id.get<std::string>());
    }
  }
  // The queue is told before the waiter. If DeliverNotice has already given up waiting, its last
  // look at the queue can still find the notice acknowledged. An error is only logged, and the
  // waiter is woken regardless.
  if (base::Status st = queue_->Ack(link->DeviceId(), ids); !st) base::Logf("notify: %v", st.error());
  std::lock_guard lock(mu_);
  for (const std::string& id : ids) {
    if (auto w = notice_waiters_.find(id); w != notice_waiters_.end()) {
      *w->second = true;
      notice_waiters_.erase(w);
      // All sleepers share one condition, so each is woken and checks its own answer.
      woke_.notify_all();
    }
  }
}

void Feature::DeckLayout(const std::shared_ptr<Peer>& link, std::span<const uint8_t> payload) {
  if (!link->ClientKind().empty()) return;  // a computer's viewer has no deck of its own here
  auto message = ParseMessage(base::AsText(payload));
  if (!message) {
    base::Logf("decks: %s sent a layout this host can't read: %v", link->Who(), message.error());
    return;
  }
  const std::string device = link->DeviceId();
  // Stored before any waiter wakes, so DeliverEdit does not report an edit as applied ahead of the
  // store.
  auto result = store_->Received(device, *message);
  if (!result) {
    base::Logf("decks: %s: %v", link->Who(), result.error());
    return;
  }
  bool first = false;
  {
    std::lock_guard lock(mu_);
    Flags& f = flags_[link.get()];
    f.shows_notices = message->notify;
    if (*result) {
      // Only the first answer to an edit is kept; a repeated one leaves the result alone.
      if (auto w = waiters_.find((*result)->edit); w != waiters_.end() && !w->second->result) {
        w->second->result = **result;
        woke_.notify_all();
      }
    }
    // Taken before the flag is set, so only one layout per link sets off the sending below. Later
    // ones just refresh whether notices are shown.
    first = !f.deck_said;
    f.deck_said = true;
  }
  if (*result) {
    base::Logf("decks: %s applied edit %s (%d done, %d kept as the phone had them)", link->Who(), (*result)->edit,
               (*result)->applied, (*result)->skipped.size());
  }
  if (!first) return;
  base::Logf("decks: %s sent its Control Deck (rev %d)", link->Who(), message->rev);
  for (const Edit& e : store_->Pending(device)) (void)link->Send(protocol::kDeckEdit, SortedJson(EditJson(e)));
  if (!message->notify || !queue_) return;
  for (const notices::Notice& n : queue_->For(device)) (void)link->Send(protocol::kNotice, notices::NoticeRecord(n));
}

// Returns "queued" when nothing could be sent, "sent" when no answer came in time and "applied"
// when one did, even if some operations were skipped. It does not store the edit itself.
Feature::Delivery Feature::DeliverEdit(const std::string& device, const Edit& edit) {
  auto link = SyncLink(device, false);
  if (!link) return {"queued", {}};
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mu_);
    // Registered before sending, or a quick answer would find no waiter and be lost.
    waiters_[edit.id] = waiter;
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    // Another call with the same id may have replaced the entry, so only this call's own waiter is
    // removed.
    if (auto it = waiters_.find(edit.id); it != waiters_.end() && it->second == waiter) waiters_.erase(it);
  };
  if (!link->Send(protocol::kDeckEdit, SortedJson(EditJson(edit)))) {
    forget();
    return {"queued", {}};
  }
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping, so an answer that came between the send and this line
  // ends the wait at once.
  const bool answered = woke_.wait_for(lock, wait, [&] { return waiter->result.has_value(); });
  Delivery d{answered ? "applied" : "sent", answered ? waiter->result->skipped : std::vector<Skip>{}};
  if (auto it = waiters_.find(edit.id); it != waiters_.end() && it->second == waiter) waiters_.erase(it);
  return d;
}

base::Result<Feature::NoticeDelivery> Feature::DeliverNotice(const std::string& device,
                                                                     const notices::Notice& notice) {
  if (!queue_) return base::Fail("notices aren't kept on this computer");
  // Queued before a link is looked for, so the notice is kept whether or not the device can be
  // reached.
  if (base::Status st = queue_->Add(device, notice); !st) return base::Fail(st.error());
  auto link = SyncLink(device, true);
  if (!link) return NoticeDelivery{"queued", Away(device, notice)};
  auto acked = std::make_shared<bool>(false);
  {
    std::lock_guard lock(mu_);
    notice_waiters_[notice.id] = acked;
  }
  // Unlike its namesake in DeliverEdit this takes no lock; the caller must hold mu_.
  auto forget = [&] {
    if (auto it = notice_waiters_.find(notice.id); it != notice_waiters_.end() && it->second == acked) {
      notice_waiters_.erase(it);
    }
  };
  if (!link->Send(protocol::kNotice, notices::NoticeRecord(notice))) {
    {
      std::lock_guard lock(mu_);
      forget();
    }
    return NoticeDelivery{"queued", Away(device, notice)};
  }
  {
    std::unique_lock lock(mu_);
    const bool shown = woke_.wait_for(lock, wait, [&] { return *acked; });
    forget();
    if (shown) return NoticeDelivery{"shown", false};
  }
  // Acknowledged meanwhile, after the wait: shown all the same.
  if (!queue_->Waits(device, notice.id)) return NoticeDelivery{"shown", false};
  // Sent but still unacknowledged, so the notice remains in the queue.
  return NoticeDelivery{"sent", Away(device, notice)};
}

}  // namespace quillmere::deck
