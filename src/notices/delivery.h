#pragma once
// The notices' road to the phones: a notice for a phone is kept in the
// queue and sent as NOTICE to its links that show notices; the first deck
// layout of such a link brings the pending ones, and NOTICE_ACK drops them.

#include <memory>
#include <mutex>
#include <set>

#include "host/feature.h"
#include "notices/notices.h"

namespace quillmere::notices {

class Delivery : public host::Feature {
 public:
  explicit Delivery(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

  host::Stage stage() const override { return host::Stage::kDeck; }
  std::vector<std::string> Caps() const override { return {"notify"}; }
  bool Received(const std::shared_ptr<host::Link>& link, uint8_t kind, std::span<const uint8_t> payload) override;
  void Unlinked(const std::shared_ptr<host::Link>& link) override;

  // Keeps the notice for the phone and sends it to the phone's links that
  // show notices; false when none took it (it waits for the next link).
  base::Result<bool> Deliver(const std::string& device, const Notice& notice);

 private:
  const std::shared_ptr<Queue> queue_;
  std::mutex mu_;
  std::set<std::shared_ptr<host::Link>> laid_;     // sent their first deck layout
  std::set<std::shared_ptr<host::Link>> showing_;  // and show notices
};

// NOTICE's payload: the notice with its keys sorted.
std::string NoticeRecord(const Notice& n);

}  // namespace quillmere::notices
