#pragma once
// The client's side of the link handshake as the viewer runs it: build the
// hello for one mode, check the host's answer, derive the record keys and
// verify the host's finished frame. It never writes the client's finished
// frame: whoever keeps the carrier writes it (the race, or pairing).
// Refusals and failed proofs are kinds of their own so that callers count
// them and word them.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/format.h"
#include "net/wire/client.h"
#include "net/wire/framer.h"
#include "net/wire/handshake.h"

namespace quillmere::viewer {

// The host refused the link with this status (1 not paired, 2 pairing not
// open, 3 protocol).
struct RefusedError : base::ErrorDetail {
  explicit RefusedError(uint8_t status) : status(status) {}
  uint8_t status;
};
// A proof failed; pairing: the handshake was by code (mode 1 or 2).
struct BadProofError : base::ErrorDetail {
  explicit BadProofError(bool pairing) : pairing(pairing) {}
  bool pairing;
};
base::Error Refused(uint8_t status);
base::Error BadProof(bool pairing);
const base::Error& ErrDifferentComputer();  // "A different computer answered at that address."
const base::Error& ErrNotQuillmere();       // "That isn't a Quillmere computer."

// The sentence for "pairing isn't open"; kind "mac", "linux" or none.
std::string PairingNotOpen(std::string_view name, std::string_view kind);

class ClientHandshake {
 public:
  // Mode 0: a host paired before, with the 32-byte key from its PAIRED record.
  static base::Result<ClientHandshake> Known(std::span<const uint8_t> key, const wire::DeviceId& device,
                                             std::optional<wire::DeviceId> expect);
  // Mode 2 with cpace, else mode 1, with the normalised 8-character code.
  static base::Result<ClientHandshake> Pairing(std::string_view code, bool cpace, const wire::DeviceId& device,
                                               std::optional<wire::DeviceId> expect);

  struct Outcome {
    wire::DeviceId host_id{};
    wire::Keys keys;
  };
  // Sends the hello and checks the answer and the host's proof within limit;
  // the read deadline stays for the caller.
  base::Result<Outcome> Run(wire::Framer& f, base::Duration limit);
  // The keys for one answer of the host.
  base::Result<Outcome> Keys(std::span<const uint8_t> answer);

  uint8_t mode() const { return inner_.mode(); }
  const base::Bytes& hello() const { return inner_.hello(); }

 private:
  ClientHandshake(wire::ClientHandshake inner, std::optional<wire::DeviceId> expect)
      : inner_(std::move(inner)), expect_(expect) {}
  wire::ClientHandshake inner_;
  std::optional<wire::DeviceId> expect_;
};

}  // namespace quillmere::viewer
