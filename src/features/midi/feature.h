#pragma once
// The host's MIDI wiring: CLIENT_INFO and SETTINGS say whether a phone asks
// for MIDI, MIDI_IN plays, and a link's end lets go of what it held.

#include <memory>

#include "core/base/json.h"
#include "core/protocol/kinds.h"
#include "features/midi/midi.h"
#include "host/feature.h"
#include "host/per_peer.h"

namespace quillmere::midi {

class Feature : public host::Feature {
 public:
  explicit Feature(std::shared_ptr<Service> service) : service_(std::move(service)) {}

  // Among the records after the apps; MIDI_IN stops here even without a service.
  static host::Declared Declaration() {
    return {.place = {.records = 40, .unlinked = 80},
            .takes = {protocol::kMidiIn},
            .reads = {protocol::kClientInfo, protocol::kSettings},
            .sends = {{protocol::kMidiStatus, protocol::kMidiData}},
            .words = {{"midi", 140}}};
  }
  host::Declared declared() const override { return Declaration(); }
  std::vector<std::string> Caps() const override;
  bool Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) override;
  void Unlinked(const std::shared_ptr<host::Peer>& peer) override;

 private:
  std::shared_ptr<Client> ClientOf(const std::shared_ptr<host::Peer>& peer);

  const std::shared_ptr<Service> service_;
  host::PerPeer<Client> clients_;
};

// Whether a "midi" value asks for MIDI: true, or the number 1.
bool Asks(const base::Json& value);

}  // namespace quillmere::midi
