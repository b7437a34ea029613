#pragma once
// The away alerts joined to the host and to the sessions service: a phone's
// AWAY_SETTING reaches the service (a computer's viewer has none), HELLO says
// "awayAlerts", and the service follows the session checks as the sessions
// service's background watcher, with the links that watch the list.

#include <functional>
#include <memory>
#include <string>

#include "agents/away/service.h"
#include "agents/sessions/service.h"
#include "core/protocol/kinds.h"
#include "host/feature.h"

namespace quillmere::agents::away {

class Feature : public host::Feature {
 public:
  // is_phone: whether a paired device is a phone (not another computer).
  Feature(std::shared_ptr<Service> service, std::function<bool(const std::string& device)> is_phone)
      : service_(std::move(service)), is_phone_(std::move(is_phone)) {}

  // Among the records after the limits; AWAY_SETTING stops here even
  // without a service.
  static host::Declared Declaration() {
    return {.place = {.records = 110}, .takes = {protocol::kAwaySetting}, .words = {{"awayAlerts", 170}}};
  }
  host::Declared declared() const override { return Declaration(); }
  std::vector<std::string> Caps() const override;
  bool Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) override;

 private:
  const std::shared_ptr<Service> service_;
  const std::function<bool(const std::string&)> is_phone_;
};

// The service as the sessions service's background watcher: the checks pass
// straight on, and a link's client that starts or stops watching the list
// is told to the service with its device.
class Checks : public agents::sessions::Background {
 public:
  explicit Checks(std::shared_ptr<Service> service) : service_(std::move(service)) {}
  void Checked(const std::vector<Session>& list, Time now) override { service_->Checked(list, now); }
  void Stopped() override { service_->Stopped(); }
  bool Wanted(Time now) override { return service_->Wanted(now); }
  void Watches(const std::shared_ptr<agents::sessions::Client>& client, bool on) override;

 private:
  const std::shared_ptr<Service> service_;
};

}  // namespace quillmere::agents::away
