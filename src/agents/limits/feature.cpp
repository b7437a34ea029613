/*
 * Passes limit records between peers and one shared service. StartFeature builds that service, has
 * it forget devices that are no longer paired and starts it. From then on Received turns the
 * record kinds it knows into service calls, and Unlinked reports a client whose link has ended.
 * The service answers through the Sender kept for each peer in clients_.
 */
#include "agents/limits/feature.h"

#include "core/base/bytes.h"
#include "core/base/home.h"
#include "core/protocol/kinds.h"
#include "net/store/store.h"

namespace quillmere::agents::limits {

namespace {

struct Sender final : Client, host::WeakPeer {
  using WeakPeer::WeakPeer;
  base::Status SendAgentLimits(std::string_view payload) override { return Send(protocol::kAgentLimits, payload); }
  base::Status SendAgentLimitAlert(std::string_view payload) override {
    return Send(protocol::kAgentLimitAlert, payload);
  }
};

}  // namespace

std::shared_ptr<Client> Feature::ClientOf(const std::shared_ptr<host::Peer>& peer) {
  return clients_.Of<Sender>(peer);
}

// False means the kind is not one of the three handled here; true says nothing about whether the
// payload made sense.
bool Feature::Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) {
  const std::string_view text = base::AsText(payload);
  switch (kind) {
    case protocol::kLimitsWatch: {
      const auto [on, alerts] = ParseWatch(text);
      service_->Watch(ClientOf(peer), peer->DeviceId(), on, alerts);
      return true;
    }
    case protocol::kLimitsAck:
      service_->Ack(peer->DeviceId(), ParseAck(text));
      return true;
    case protocol::kContinueEdit:
      service_->Edit(text);
      return true;
    default:
      return false;
  }
}

void Feature::Unlinked(const std::shared_ptr<host::Peer>& peer) {
  // Gone is called only for a peer that had a client here.
  if (auto c = clients_.Take(peer.get())) service_->Gone(c);
}

std::shared_ptr<Feature> StartFeature(const std::filesystem::path& dir, const std::string& name,
                                      const std::string& version, store::Store& pairing, mailbox::Sender* mail) {
  auto service = std::make_shared<Service>(dir, name, base::HomeFolder());
  service->a->version = version;
  service->mail = mail;
  std::set<std::string> paired;
  for (const auto& d : pairing.Devices()) paired.insert(d.id);
  // The predicate names the ids to keep. It runs before Start, like the two assignments above, so
  // the service starts with its version, mail and device list settled.
  service->st->Forget([&](const std::string& id) { return paired.contains(id); });
  service->Start();
  return std::make_shared<Feature>(std::move(service));
}

}  // namespace quillmere::agents::limits
