#pragma once
// A linked phone, deck or viewer as a feature sees it: a record sent to it,
// who it is, and whether its link has ended. Features never see more of a
// link than this, so the link can change without them.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quillmere::host {

class Peer {
 public:
  virtual ~Peer() = default;
  // Seals and queues one record, the payload given in parts copied once into
  // it; refuses payloads over the protocol's limit and fails once the link
  // has ended.
  virtual base::Status Send(uint8_t kind, std::initializer_list<std::span<const uint8_t>> parts) = 0;
  base::Status Send(uint8_t kind, std::span<const uint8_t> payload) { return Send(kind, {payload}); }
  base::Status Send(uint8_t kind, std::string_view payload) { return Send(kind, base::AsBytes(payload)); }
  // The paired device's id as hex; empty before the handshake.
  virtual std::string DeviceId() const = 0;
  // The peer's name and address for logs.
  virtual std::string Who() const = 0;
  // The name the peer gave in its introduction, and its paired device's name.
  virtual std::string Name() const = 0;
  virtual std::string DeviceName() const = 0;
  // The client word of CLIENT_INFO: "mac" or "linux" for a computer's viewer, empty for a phone.
  virtual std::string ClientKind() const = 0;
  virtual bool Ended() const = 0;
};

// A peer held weakly, for the senders a feature hands its services: a record
// still on its way in a service never keeps an ended link alive.
class WeakPeer {
 public:
  explicit WeakPeer(const std::shared_ptr<Peer>& peer) : peer_(peer) {}
  base::Status Send(uint8_t kind, std::span<const uint8_t> payload) const {
    const auto peer = peer_.lock();
    if (!peer) return base::Fail("the link has ended");
    return peer->Send(kind, payload);
  }
  base::Status Send(uint8_t kind, std::string_view payload) const { return Send(kind, base::AsBytes(payload)); }
  std::shared_ptr<Peer> lock() const { return peer_.lock(); }

 private:
  std::weak_ptr<Peer> peer_;
};

}  // namespace quillmere::host
