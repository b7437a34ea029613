#include "agents/away/feature.h"
#include "core/protocol/kinds.h"

namespace quillmere::agents::away {

std::vector<std::string> Feature::Caps() const {
  if (!service_) return {};
  return {"awayAlerts"};
}

bool Feature::Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) {
  if (kind != protocol::kAwaySetting) return false;
  // Only a phone chooses its away alerts; another computer's record is taken and dropped.
  if (!service_ || !peer || !peer->ClientKind().empty()) return true;
  const std::string device = peer->DeviceId();
  if (device.empty() || (is_phone_ && !is_phone_(device))) return true;
  service_->Said(device, payload);
  return true;
}

void Checks::Watches(const std::shared_ptr<agents::sessions::Client>& client, bool on) {
  if (!client) return;
  const std::string device = client->Device();
  if (device.empty()) return;  // only a link's client counts
  service_->Watching(client.get(), device, on);
}

}  // namespace quillmere::agents::away
