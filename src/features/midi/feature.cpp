/*
 * Keeps one MIDI client for each peer and connects it to a shared Service. Received passes notes
 * on and turns the peer's messages into Want calls; Unlinked takes the client out and tells the
 * service it is gone. Without a service nothing is played or asked for.
 */
#include "features/midi/feature.h"

#include "core/base/json.h"
#include "core/base/json_members.h"
#include "core/protocol/kinds.h"

namespace quillmere::midi {

namespace {

struct Sender final : Client, host::WeakPeer {
  using WeakPeer::WeakPeer;
  base::Status SendMIDI(uint8_t kind, std::span<const uint8_t> payload) override { return Send(kind, payload); }
};

}  // namespace

bool Asks(const base::Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return value.is_number() && value.get<double>() == 1;
}

std::vector<std::string> Feature::Caps() const {
  if (service_ && service_->Usable()) return {"midi"};
  return {};
}

std::shared_ptr<Client> Feature::ClientOf(const std::shared_ptr<host::Peer>& peer) {
  return clients_.Of<Sender>(peer);
}

bool Feature::Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) {
  if (kind == protocol::kMidiIn) {
    if (service_) service_->Received(ClientOf(peer).get(), payload);
    return true;
  }
  if (!service_ || (kind != protocol::kClientInfo && kind != protocol::kSettings)) return false;
  const auto j = base::ParseJson(base::AsText(payload));
  if (!j || !j->is_object()) return false;
  const auto midi = j->find("midi");
  if (kind == protocol::kClientInfo) {
    if (base::MemberFlag(*j, "pairOnly")) return false;
    // A CLIENT_INFO without "midi" means no, whereas SETTINGS without it leaves the earlier choice
    // alone.
    service_->Want(ClientOf(peer), midi != j->end() && Asks(*midi));
    // False even after use, because this kind is only read here, not taken.
    return false;
  }
  if (midi == j->end() || midi->is_null()) return false;
  const auto client = ClientOf(peer);
  // Want is called just when the answer changes, so repeated settings do nothing.
  if (Asks(*midi) != service_->Asking(client.get())) service_->Want(client, Asks(*midi));
  return false;
}

void Feature::Unlinked(const std::shared_ptr<host::Peer>& peer) {
  const auto client = clients_.Take(peer.get());
  if (client && service_) service_->Gone(client.get());
}

}  // namespace quillmere::midi
