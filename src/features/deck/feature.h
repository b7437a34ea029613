#pragma once
// The deck sync on live links: each phone's DECK_LAYOUT goes to the deck
// store, and the first one on a link releases the edits queued for that phone
// as DECK_EDIT records and, when the phone shows notices, its pending notices
// as NOTICE records; NOTICE_ACK drops acknowledged notices from the queue. The
// assistant tools hand new edits and notices to a phone through DeliverEdit
// and DeliverNotice and are told what became of them when the phone answers,
// or when the wait is over; no call waits inside the feature.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/format.h"
#include "core/base/service.h"
#include "core/protocol/kinds.h"
#include "features/deck/store.h"
#include "features/notices/notices.h"
#include "host/feature.h"

namespace quillmere::deck {

class Feature : public host::Feature {
 public:
  // Without a notices queue, no notices are released or delivered. The
  // store's saves and the notices' acknowledgements run on the feature's
  // own work queue, off the links' loop.
  explicit Feature(std::unique_ptr<Store> store, std::shared_ptr<notices::Queue> queue = nullptr);
  // Deliveries still waiting are told "sent" at once.
  ~Feature() override;
  // Ends the waits' timers and the work queue, then writes what the store
  // has not saved yet, so nothing is lost; the store keeps saving each
  // change itself from then on. Not from the loop's strand or the queue.
  void Stop();

  // Among the records after MIDI, the first to hear of a link and among the
  // last to hear it went; DECK_LAYOUT and NOTICE_ACK stop here.
  static host::Declared Declaration() {
    return {.place = {.records = 50, .linked = 10, .unlinked = 110},
            .takes = {protocol::kDeckLayout, protocol::kNoticeAck},
            .sends = {protocol::kDeckEdit, protocol::kNotice},
            .words = {{"deckSync", 210}, {"notify", 220}}};
  }
  host::Declared declared() const override { return Declaration(); }
  std::vector<std::string> Caps() const override;

  bool Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) override;
  void Linked(const std::shared_ptr<host::Peer>& peer) override;
  void Unlinked(const std::shared_ptr<host::Peer>& peer) override;

  Store& store() { return *store_; }

  struct Live {
    std::shared_ptr<host::Peer> peer;
    base::Time at;
    bool sync = false;          // the link SyncLink(its device, false) gives
    bool sync_notices = false;  // the link SyncLink(its device, true) gives
  };
  // The links that finished linking, newest first, each marked when it is
  // its device's sync link, read in the one look.
  std::vector<Live> LiveLinks();
  // The device's newest live link that sent an accepted layout (and, when
  // asked, shows notices).
  std::shared_ptr<host::Peer> SyncLink(const std::string& device, bool notices);

  struct Delivery {
    std::string state;  // "applied", "sent" or "queued"
    std::vector<Skip> skipped;
  };
  // Sends an edit already queued with AddEdit; done is called once, with the
  // phone's answer or at the end of the wait, maybe before this returns.
  void DeliverEdit(const std::string& device, const Edit& edit, std::function<void(Delivery)> done);

  struct NoticeDelivery {
    std::string state;     // "shown", "sent" or "queued"
    bool mailbox = false;  // the away alerts also left it as a mailbox note
  };
  // Queues the notice for the phone and sends it to the phone's sync link
  // that shows notices; done is called once, with the acknowledgement or at
  // the end of the wait, maybe before this returns. The error is the queue's.
  void DeliverNotice(const std::string& device, const notices::Notice& notice,
                     std::function<void(base::Result<NoticeDelivery>)> done);

  notices::Queue* queue() { return queue_.get(); }

  base::Duration wait = std::chrono::seconds(3);
  // Where a notice no phone saw goes (the away alerts); true when it left a
  // mailbox note. Absent: nowhere.
  std::function<bool(const std::string& device, const notices::Notice& notice)> away;

 private:
  struct Flags {
    bool deck_said = false;
    bool shows_notices = false;
  };
  struct EditWaiter {
    std::function<void(Delivery)> done;
  };
  struct NoticeWaiter {
    std::string device;
    notices::Notice notice;
    std::function<void(base::Result<NoticeDelivery>)> done;
  };
  void DeckLayout(const std::shared_ptr<host::Peer>& peer, std::span<const uint8_t> payload);
  void NoticeAck(const std::shared_ptr<host::Peer>& peer, std::span<const uint8_t> payload);
  // On the work queue: the notices dropped from the queue, their deliveries told.
  void Acked(const std::string& device, const std::vector<std::string>& ids);
  bool Away(const std::string& device, const notices::Notice& notice) const { return away && away(device, notice); }
  // The waiter out of its map, when still there: whoever takes it tells it,
  // so each is told once.
  template <class W>
  bool Take(std::multimap<std::string, std::shared_ptr<W>>& waiters, const std::string& id, const W* w);
  // What an unacknowledged notice became; the away alerts only when asked.
  NoticeDelivery Unseen(const NoticeWaiter& w, bool away);

  std::unique_ptr<Store> store_;
  const std::shared_ptr<notices::Queue> queue_;
  std::mutex mu_;
  std::vector<Live> live_;  // oldest first
  std::map<const host::Peer*, Flags> flags_;
  std::multimap<std::string, std::shared_ptr<EditWaiter>> edit_waiters_;      // by edit id
  std::multimap<std::string, std::shared_ptr<NoticeWaiter>> notice_waiters_;  // by notice id
  // The waits' timers, and the away alerts of the notices nobody saw.
  base::Service service_;
};

// A record's JSON with the keys sorted at every depth, escaped as the standard writer does.
std::string SortedJson(const base::Json& value);

}  // namespace quillmere::deck
