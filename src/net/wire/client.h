#pragma once
// The client's side of the link handshake: what a phone does, and what this
// program's own viewer does when it links to another computer. The steps are
// separate so any carrier can move the frames; Handshake runs them over a Framer.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/crypto/ecdh.h"
#include "net/wire/framer.h"
#include "net/wire/handshake.h"

namespace quillmere::wire {

// The computer answered with a refusal code (1 unknown device, 2 pairing
// refused, 3 protocol version); the message is "refused by the computer (code %d)".
struct RefusedDetail : base::ErrorDetail {
  explicit RefusedDetail(uint8_t code) : code(code) {}
  uint8_t code;
};

// Compared by identity: the computer's proof did not match ours. In the
// pairing modes the code was wrong; in mode 0 the computer no longer holds
// this device's key and the device has to pair again.
const base::Error& ErrProofFailed();  // "the computer's proof does not match"

class ClientHandshake {
 public:
  // Mode 0: a device paired before, with the 32-byte key it received in PAIRED.
  static base::Result<ClientHandshake> KnownDevice(const DeviceId& id, std::span<const uint8_t> key);
  // Mode 1: pairing with a code typed on the client (without the dash).
  static base::Result<ClientHandshake> WithCode(const DeviceId& id, std::string_view code);
  // Mode 2: pairing through the CPace exchange with the same code.
  static base::Result<ClientHandshake> WithCPace(const DeviceId& id, std::string_view code);

  // The client hello, exactly as it is to be sent.
  const Bytes& hello() const { return hello_; }

  // Checks the server hello and runs the key schedule. With expected_host,
  // the hello must come from that computer.
  base::Status ReadServerHello(std::span<const uint8_t> frame,
                               std::optional<DeviceId> expected_host = std::nullopt);
  // Checks the computer's proof; on success returns the client's proof to send.
  base::Result<Key32> CheckServerFinished(std::span<const uint8_t> frame);

  // Valid once CheckServerFinished succeeded.
  const Keys& keys() const { return keys_; }
  const DeviceId& host_id() const { return host_id_; }
  uint8_t mode() const { return mode_; }

 private:
  static base::Result<ClientHandshake> Begin(uint8_t mode, const DeviceId& id, Key32 psk,
                                             std::string_view code);

  uint8_t mode_ = 0;
  Key32 psk_{};
  Key32 cpace_scalar_{};
  crypto::P256Key eph_;
  Bytes hello_;
  DeviceId host_id_{};
  Keys keys_{};
  bool scheduled_ = false;
};

// The whole client side over a carrier: hello, server hello, both proofs.
// Frames above 256 bytes are refused while it runs; on success the framer's
// largest frame is back at the default of 32 MiB.
base::Result<Keys> Handshake(Framer& framer, ClientHandshake& client,
                             std::optional<DeviceId> expected_host = std::nullopt);

}  // namespace quillmere::wire
