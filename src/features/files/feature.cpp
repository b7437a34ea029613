/*
 * Joins the host's peers to the Center: messages in the files range go in with their kinds counted
 * from 0, and the Center's answers go out through a link wrapped around the peer. The links are
 * kept per peer in links_, from which Unlinked takes them.
 */
#include "core/protocol/kinds.h"
#include "features/files/feature.h"

namespace quillmere::files {

// The centre's view of a peer; the peer is held for as long as the centre
// holds the link, which it lets go of when the link ends.
class Feature::PeerLink : public Link {
 public:
  // Takes the address of the feature's host pointer, so a host set later is seen; the feature must
  // outlive its links.
  PeerLink(std::shared_ptr<host::Peer> peer, host::FeatureHost** host) : peer_(std::move(peer)), host_(host) {}
  Peer FilePeer() const override {
    std::string name = peer_->Name();
    if (name.empty()) name = peer_->DeviceName();
    return {name, peer_->DeviceId()};
  }
  std::pair<int64_t, bool> FilePressure() const override {
    // The peer counts as busy while it is the host's watcher, which makes the Center send at its
    // gentle pace.
    return {0, *host_ != nullptr && (*host_)->Watcher() == peer_};
  }
  base::Status SendFiles(uint8_t n, std::span<const uint8_t> body) override {
    return peer_->Send(uint8_t(protocol::kFilesOutFirst + n), body);
  }
  const host::Peer& peer() const { return *peer_; }

 private:
  const std::shared_ptr<host::Peer> peer_;
  host::FeatureHost* const* host_;
};

namespace {

// The host's desktop actions as the centre asks for them.
class Actions : public Desktop {
 public:
  explicit Actions(std::shared_ptr<host::DesktopActions> actions) : actions_(std::move(actions)) {}
  void Notify(const std::string& title, const std::string& body, const std::vector<std::string>& paths) override {
    actions_->Notify(title, body, paths);
  }
  base::Status OpenURL(const std::string& url) override { return actions_->OpenURL(url); }
  void SetClipboard(const Link& from, const std::string& text, bool paste, std::function<void(uint8_t)> done) override {
    // The cast holds because the links given to the Center come from Of, which makes them
    // PeerLinks.
    actions_->SetClipboard(static_cast<const Feature::PeerLink&>(from).peer(), text, paste, std::move(done));
  }

 private:
  const std::shared_ptr<host::DesktopActions> actions_;
};

}  // namespace

Feature::Feature(Config cfg, std::shared_ptr<host::DesktopActions> actions) {
  // Without actions, cfg.desktop stays as the caller set it.
  if (actions) cfg.desktop = std::make_shared<Actions>(std::move(actions));
  center_ = std::make_unique<Center>(std::move(cfg));
}

std::shared_ptr<Link> Feature::Of(const std::shared_ptr<host::Peer>& peer) { return links_.Of<PeerLink>(peer, &host_); }

bool Feature::Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) {
  return Take(peer, kind, payload, nullptr);
}

bool Feature::ReceivedIn(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload,
                         base::Bytes& record) {
  // A large chunk may be kept by moving this buffer away, so the caller must not count on record
  // or payload afterwards.
  return Take(peer, kind, payload, &record);
}

bool Feature::Take(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload,
                   base::Bytes* record) {
  // False leaves the kind to others; a message dropped because its peer has ended still returns
  // true.
  if (kind < protocol::kFilesFirst || kind > protocol::kFilesLast) return false;
  if (peer->Ended()) return true;  // its Unlinked may have come already
  center_->Received(Of(peer), uint8_t(kind - protocol::kFilesFirst), payload, record);
  return true;
}

void Feature::Linked(const std::shared_ptr<host::Peer>& peer) { center_->Linked(Of(peer)); }

void Feature::Unlinked(const std::shared_ptr<host::Peer>& peer) {
  // A peer without a link is passed over.
  if (auto l = links_.Take(peer.get())) center_->Unlinked(l);
}

}  // namespace quillmere::files
