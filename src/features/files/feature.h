#pragma once
// File transfer on the links: every FILES_IN record goes to the file centre,
// which answers through FILES_OUT records of the same link.

#include <memory>

#include "core/protocol/kinds.h"
#include "features/files/center.h"
#include "features/files/names.h"
#include "host/clip.h"
#include "host/feature.h"
#include "host/per_peer.h"

namespace quillmere::files {

class Feature : public host::Feature {
 public:
  // The centre gets the host's desktop actions (absent: no links opened, no
  // clipboard set, no notification).
  Feature(Config cfg, std::shared_ptr<host::DesktopActions> actions);

  // First among the records and the first to hear a link went, second to
  // hear of a new one; the file kinds stop here even without a centre.
  // Its answers are 0x20 plus a message number, from the same sixteen
  // numbers it takes at 0x70: it sends the whole block.
  static host::Declared Declaration() {
    return {.place = {.records = 20, .linked = 20, .unlinked = 20},
            .takes = {{protocol::kFilesFirst, protocol::kFilesLast}},
            .sends = {{protocol::kFilesOutFirst,
                       uint8_t(protocol::kFilesOutFirst + (protocol::kFilesLast - protocol::kFilesFirst))}}};
  }
  host::Declared declared() const override { return Declaration(); }
  void Joined(host::FeatureHost& host) override { host_ = &host; }
  bool Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) override;
  // A chunk keeps its record's buffer until it is written.
  bool ReceivedIn(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload,
                  base::Bytes& record) override;
  void Linked(const std::shared_ptr<host::Peer>& peer) override;
  void Unlinked(const std::shared_ptr<host::Peer>& peer) override;

  Center& center() { return *center_; }

  class PeerLink;

 private:
  std::shared_ptr<Link> Of(const std::shared_ptr<host::Peer>& peer);
  bool Take(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload,
            base::Bytes* record);

  host::FeatureHost* host_ = nullptr;
  host::PerPeer<Link> links_;
  std::unique_ptr<Center> center_;
};

}  // namespace quillmere::files
