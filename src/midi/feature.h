#pragma once
// The host's MIDI wiring: CLIENT_INFO and SETTINGS say whether a phone asks
// for MIDI, MIDI_IN plays, and a link's end lets go of what it held.

#include <memory>

#include "base/json.h"
#include "host/feature.h"
#include "host/link_clients.h"
#include "midi/midi.h"

namespace quillmere::midi {

class Feature : public host::Feature {
 public:
  explicit Feature(std::shared_ptr<Service> service) : service_(std::move(service)) {}

  host::Stage stage() const override { return host::Stage::kMidi; }
  std::vector<std::string> Caps() const override;
  bool Received(const std::shared_ptr<host::Link>& link, uint8_t kind, std::span<const uint8_t> payload) override;
  void Unlinked(const std::shared_ptr<host::Link>& link) override;

 private:
  std::shared_ptr<Client> ClientOf(const std::shared_ptr<host::Link>& link);

  const std::shared_ptr<Service> service_;
  host::LinkClients<Client> clients_;
};

// Whether a "midi" value asks for MIDI: true, or the number 1.
bool Asks(const base::Json& value);

}  // namespace quillmere::midi
