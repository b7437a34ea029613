/*
 * Keeps the decks of linked devices and their notices in step with this computer. A link becomes
 * usable for sending once it has delivered a layout, and its first one also releases the edits and
 * notices kept for that device. A delivery over a link puts a waiter in a map and sends; it ends
 * when the device answers, the send fails, the wait runs out or the feature is destroyed. Removing
 * the waiter under mu_ decides which of these calls done, and done runs after the lock is
 * released.
 */
#include "features/deck/feature.h"

#include <algorithm>
#include <future>
#include <set>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/protocol/kinds.h"

namespace quillmere::deck {

using host::Peer;

std::string SortedJson(const base::Json& value) { return base::WriteJson(value, base::kJsonSorted); }

Feature::Feature(std::unique_ptr<Store> store, std::shared_ptr<notices::Queue> queue)
    : store_(std::move(store)), queue_(std::move(queue)) {
  // Saves asked for by the store run as service tasks, not inside the call that asked.
  if (store_) store_->SaveOn([this] { service_.Work([this](std::stop_token) { store_->Save(); }); });
}

// The order matters: finish the queued tasks, stop the service, detach the save hook so the store
// can't queue onto a stopped service, then save once more on this thread. The destructor calls
// this again, and the drain is skipped once the service is stopping.
void Feature::Stop() {
  // The queue's saves and acknowledgements are done before it ends.
  if (!service_.Stopping()) {
    std::promise<void> drained;
    service_.Work([&drained](std::stop_token) { drained.set_value(); });
    drained.get_future().wait();
  }
  service_.Stop();
  if (!store_) return;
  store_->SaveOn(nullptr);
  store_->Save();
}

Feature::~Feature() {
  Stop();
  // The waits' timers will not run: what waits is told now, without the
  // away alerts, which may be going too. The notices stay queued.
  decltype(edit_waiters_) edits;
  decltype(notice_waiters_) notices;
  {
    std::lock_guard lock(mu_);
    // Swapped out so that done runs without the lock held.
    edits.swap(edit_waiters_);
    notices.swap(notice_waiters_);
  }
  for (auto& [_, w] : edits) w->done({"sent", {}});
  for (auto& [_, w] : notices) w->done(Unseen(*w, false));
}

// Removing the waiter is the claim to call done: true for the caller that removed it, false when
// another path got there first. The pointer is compared because several waiters can share an id.
template <class W>
bool Feature::Take(std::multimap<std::string, std::shared_ptr<W>>& waiters, const std::string& id, const W* w) {
  std::lock_guard lock(mu_);
  for (auto [it, end] = waiters.equal_range(id); it != end; ++it) {
    if (it->second.get() != w) continue;
    waiters.erase(it);
    return true;
  }
  return false;
}

std::vector<std::string> Feature::Caps() const {
  if (!queue_) return {"deckSync"};
  return {"deckSync", "notify"};
}

void Feature::Linked(const std::shared_ptr<Peer>& peer) {
  std::lock_guard lock(mu_);
  // Appended, so reading from the back gives the newest link first; LiveLinks and SyncLink depend
  // on it.
  live_.push_back({peer, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())});
}

void Feature::Unlinked(const std::shared_ptr<Peer>& peer) {
  std::lock_guard lock(mu_);
  std::erase_if(live_, [&](const Live& l) { return l.peer == peer; });
  // Keyed by address: left behind, the entry could make a later peer at the same address look as
  // if it had already sent its deck.
  flags_.erase(peer.get());
}

std::vector<Feature::Live> Feature::LiveLinks() {
  std::lock_guard lock(mu_);
  std::vector<Live> out(live_.rbegin(), live_.rend());
  // Newest first: the first link of a device that qualifies is its sync link.
  std::set<std::string> synced, noticed;
  for (Live& l : out) {
    auto f = flags_.find(l.peer.get());
    if (f == flags_.end() || !f->second.deck_said) continue;
    const std::string device = l.peer->DeviceId();
    // insert reports true just for a device's first link, so of two qualifying links the newer is
    // marked. The notice mark can land on an older link when the newest doesn't show notices.
    l.sync = synced.insert(device).second;
    if (f->second.shows_notices) l.sync_notices = noticed.insert(device).second;
  }
  return out;
}

// Applies the rule by which LiveLinks sets its marks, so a change here belongs there too. The
// returned pointer keeps the peer alive after the lock is released.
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

// True means the kind belongs here, even if the payload was then dropped as unreadable.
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
  // The queue writes its file: off the loop, in order with the waits' ends.
  service_.Work([this, device = link->DeviceId(), ids = std::move(ids)](std::stop_token) { Acked(device, ids); });
}

void Feature::Acked(const std::string& device, const std::vector<std::string>& ids) {
  // Goes before the waiters are taken, because Unseen asks the queue whether the notice still
  // waits. If this fails, the error is logged and the waiters are still told "shown".
  if (base::Status st = queue_->Ack(device, ids); !st) base::Logf("notify: %v", st.error());
  std::vector<std::shared_ptr<NoticeWaiter>> shown;
  {
    std::lock_guard lock(mu_);
    for (const std::string& id : ids) {
      auto [from, to] = notice_waiters_.equal_range(id);
      for (auto it = from; it != to; ++it) shown.push_back(it->second);
      notice_waiters_.erase(from, to);
    }
  }
  for (const auto& w : shown) w->done(NoticeDelivery{"shown", false});
}

void Feature::DeckLayout(const std::shared_ptr<Peer>& link, std::span<const uint8_t> payload) {
  if (!link->ClientKind().empty()) return;  // a computer's viewer has no deck of its own here
  auto message = ParseMessage(base::AsText(payload));
  if (!message) {
    base::Logf("decks: %s sent a layout this host can't read: %v", link->Who(), message.error());
    return;
  }
  const std::string device = link->DeviceId();
  auto result = store_->Received(device, *message);
  if (!result) {
    base::Logf("decks: %s: %v", link->Who(), result.error());
    return;
  }
  bool first = false;
  std::vector<std::shared_ptr<EditWaiter>> applied;
  {
    std::lock_guard lock(mu_);
    Flags& f = flags_[link.get()];
    // Taken from every layout the store accepts, so a device can turn notices on or off without a
    // new link.
    f.shows_notices = message->notify;
    if (*result) {
      auto [from, to] = edit_waiters_.equal_range((*result)->edit);
      for (auto it = from; it != to; ++it) applied.push_back(it->second);
      edit_waiters_.erase(from, to);
    }
    // Read before it is set: later layouts on this link return early and don't send the pending
    // edits again.
    first = !f.deck_said;
    f.deck_said = true;
  }
  for (const auto& w : applied) w->done({"applied", (*result)->skipped});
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

// Ends as queued without a usable link or when the send fails, as applied when DeckLayout sees the
// edit confirmed, and as sent when the wait runs out.
void Feature::DeliverEdit(const std::string& device, const Edit& edit, std::function<void(Delivery)> done) {
  auto link = SyncLink(device, false);
  if (!link) return done({"queued", {}});
  auto waiter = std::make_shared<EditWaiter>(EditWaiter{std::move(done)});
  {
    std::lock_guard lock(mu_);
    edit_waiters_.emplace(edit.id, waiter);
  }
  // In the map before the record goes: the phone may answer at once.
  if (!link->Send(protocol::kDeckEdit, SortedJson(EditJson(edit)))) {
    if (Take(edit_waiters_, edit.id, waiter.get())) waiter->done({"queued", {}});
    return;
  }
  base::After(service_.strand(), wait, service_.life(), [this, id = edit.id, waiter] {
    if (Take(edit_waiters_, id, waiter.get())) waiter->done({"sent", {}});
  });
}

Feature::NoticeDelivery Feature::Unseen(const NoticeWaiter& w, bool away) {
  // Acknowledged as the wait ended: shown all the same.
  if (!queue_->Waits(w.device, w.notice.id)) return {"shown", false};
  // away is tested first, so the destructor's call doesn't reach Away.
  return {"sent", away && Away(w.device, w.notice)};
}

void Feature::DeliverNotice(const std::string& device, const notices::Notice& notice,
                            std::function<void(base::Result<NoticeDelivery>)> done) {
  if (!queue_) return done(base::Fail("notices aren't kept on this computer"));
  // Stored before a link is looked for, so a device that isn't linked now can get the notice after
  // its first layout on a later link.
  if (base::Status st = queue_->Add(device, notice); !st) return done(base::Fail(st.error()));
  auto link = SyncLink(device, true);
  if (!link) return done(NoticeDelivery{"queued", Away(device, notice)});
  auto waiter = std::make_shared<NoticeWaiter>(NoticeWaiter{device, notice, std::move(done)});
  {
    std::lock_guard lock(mu_);
    notice_waiters_.emplace(notice.id, waiter);
  }
  if (!link->Send(protocol::kNotice, notices::NoticeRecord(notice))) {
    if (Take(notice_waiters_, notice.id, waiter.get())) waiter->done(NoticeDelivery{"queued", Away(device, notice)});
    return;
  }
  base::After(service_.strand(), wait, service_.life(), [this, waiter] {
    // The away alerts may wait on the network: off the strand. Until the
    // waiter is taken there, an acknowledgement still makes it "shown".
    service_.Work([this, waiter](std::stop_token) {
      if (Take(notice_waiters_, waiter->notice.id, waiter.get())) waiter->done(Unseen(*waiter, true));
    });
  });
}

}  // namespace quillmere::deck
