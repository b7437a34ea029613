#pragma once
// The deck sync on live links: each phone's DECK_LAYOUT goes to the deck
// store, and the first one on a link releases the edits queued for that phone
// as DECK_EDIT records. The assistant tools hand new edits to a phone through
// DeliverEdit and learn within the wait whether the phone applied them.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "deck/store.h"
#include "host/feature.h"

namespace quillmere::host {

class Host;

class DeckFeature : public Feature {
 public:
  explicit DeckFeature(std::unique_ptr<deck::Store> store) : store_(std::move(store)) {}

  // Opens the deck store over <folder>/decks and joins the host.
  static std::shared_ptr<DeckFeature> Attach(Host& host, const std::filesystem::path& folder);

  Stage stage() const override { return Stage::kDeck; }

  bool Received(const std::shared_ptr<Link>& link, uint8_t kind, std::span<const uint8_t> payload) override;
  void Linked(const std::shared_ptr<Link>& link) override;
  void Unlinked(const std::shared_ptr<Link>& link) override;

  deck::Store& store() { return *store_; }

  struct Live {
    std::shared_ptr<Link> link;
    base::Time at;
  };
  // The links that finished linking, newest first.
  std::vector<Live> LiveLinks();
  // The device's newest live link that sent an accepted layout (and, when
  // asked, shows notices).
  std::shared_ptr<Link> SyncLink(const std::string& device, bool notices);

  struct Delivery {
    std::string state;  // "applied", "sent" or "queued"
    std::vector<deck::Skip> skipped;
  };
  // Sends an edit already queued with AddEdit and waits for the phone's answer.
  Delivery DeliverEdit(const std::string& device, const deck::Edit& edit);

  base::Duration wait = std::chrono::seconds(3);

 private:
  struct Flags {
    bool deck_said = false;
    bool shows_notices = false;
  };
  struct Waiter {
    std::optional<deck::Result> result;
  };
  void DeckLayout(const std::shared_ptr<Link>& link, std::span<const uint8_t> payload);

  std::unique_ptr<deck::Store> store_;
  std::mutex mu_;
  std::condition_variable woke_;
  std::vector<Live> live_;  // oldest first
  std::map<const Link*, Flags> flags_;
  std::map<std::string, std::shared_ptr<Waiter>> waiters_;
};

// A record's JSON with the keys sorted at every depth, escaped as the standard writer does.
std::string SortedJson(const base::Json& value);

}  // namespace quillmere::host
