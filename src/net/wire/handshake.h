#pragma once
// The link's four-message handshake: the hello layouts, the pre-shared key of
// each mode, the key schedule and the finished proofs. Every message is one
// frame; the host's side uses ParseClientHello and AgreeWith, the client's side
// is in client.h, and both meet in Schedule.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "net/wire/cpace.h"

namespace quillmere::wire {

using base::Bytes;

inline constexpr size_t kHelloSize = 119;         // every hello but mode 2's
inline constexpr size_t kCPaceHelloSize = 151;    // a mode-2 hello with its share
inline constexpr size_t kFinishedSize = 32;
inline constexpr std::string_view kHelloMagic = "PBLK";
inline constexpr uint8_t kProtocolVersion = 1;

// Before the handshake no frame may be larger than this; afterwards the
// framer's default of 32 MiB holds.
inline constexpr int64_t kHandshakeMaxFrame = 256;
// How long the host waits for the client hello, and then for the client's
// proof: 10 s for a known device, 2 s after a typed code, 8 s with CPace.
inline constexpr std::chrono::seconds kHelloTimeout{10};
constexpr std::chrono::seconds ProofTimeout(uint8_t mode) {
  return std::chrono::seconds(mode == 2 ? 8 : mode == 1 ? 2 : 10);
}

// Modes of the client hello's byte 5. The host takes any other value as a known device.
inline constexpr uint8_t kModeKnownDevice = 0;
inline constexpr uint8_t kModeCode = 1;
inline constexpr uint8_t kModeCPace = 2;

// Answer codes of the server hello's byte 5.
inline constexpr uint8_t kAccepted = 0;
inline constexpr uint8_t kRefusedUnknownDevice = 1;
inline constexpr uint8_t kRefusedPairing = 2;
inline constexpr uint8_t kRefusedVersion = 3;

using DeviceId = std::array<uint8_t, 16>;

// A parsed client hello; Raw is the frame exactly as received, for the transcript.
struct ClientHello {
  Bytes raw;
  uint8_t version = 0;
  uint8_t mode = 0;
  DeviceId device_id{};
  Bytes eph_pub;      // 65 bytes
  Bytes nonce;        // 32 bytes
  Bytes cpace_share;  // 32 bytes in mode 2, else empty
};

// The key schedule's result.
struct Keys {
  Key32 c2s{};
  Key32 s2c{};
  Key32 server_finished{};
  Key32 client_finished{};
};

// Only the length and the magic are checked: "not a client hello" otherwise.
base::Result<ClientHello> ParseClientHello(std::span<const uint8_t> frame);

// "PBLK", 1, the code, the host id, then the key and 32 random bytes, or 97
// zero bytes when no key is given (a refusal).
Bytes ServerHello(uint8_t code, std::span<const uint8_t> host_id,
                  std::optional<std::span<const uint8_t>> key = std::nullopt);

struct Agreement {
  Bytes server_hello;  // with extra appended
  Keys keys;
};
// The host's half: a fresh P-256 key, ECDH with the client's, the accepting
// server hello (followed by extra, the host's CPace share in mode 2) and the keys.
base::Result<Agreement> AgreeWith(const ClientHello& hello, std::span<const uint8_t> host_id,
                                  std::span<const uint8_t> psk, std::span<const uint8_t> extra);

// Both sides call it with the same four values; server_hello is the whole frame.
Keys Schedule(std::span<const uint8_t> secret, std::span<const uint8_t> psk,
              std::span<const uint8_t> client_hello, std::span<const uint8_t> server_hello);

// The mode-1 pre-shared key: SHA-256 of "pemberlock-pair:" and the code's
// characters (a pairing code without its dash, or a setup code). The host's
// mode-2 path takes the same key from the secret before CPace replaces it.
Key32 CodePSK(std::string_view code);

// Equal length and equal bytes, in time that does not tell where they differ.
bool ProofsEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace quillmere::wire
