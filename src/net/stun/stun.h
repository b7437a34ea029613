#pragma once
// The STUN client's messages: Binding requests with a FINGERPRINT, and the
// reading of Binding responses, as far as finding this socket's mapped
// address needs.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quillmere::stun {

using TxID = std::array<uint8_t, 12>;

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kMappedAddress = 0x0001;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kFingerprint = 0x8028;

struct Attribute {
  uint16_t typ = 0;
  base::Bytes value;  // without padding
};

struct Message {
  uint16_t type = 0;
  std::vector<Attribute> attrs;  // in order, FINGERPRINT included
  TxID id{};
};

// An address a server saw: IPv4 kept in its IPv4-mapped IPv6 form.
struct Mapped {
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;
  bool v4 = false;
};

struct Response {
  Mapped mapped;
  TxID id{};
};

// A message with the attributes and a FINGERPRINT last.
base::Bytes Finish(uint16_t type, const TxID& id, std::span<const Attribute> attrs);
// A Binding request with a FINGERPRINT and nothing else: 28 bytes.
base::Bytes Request(const TxID& id);

base::Result<Message> Parse(std::span<const uint8_t> bytes);
// The mapped address of a Binding success response: the first
// XOR-MAPPED-ADDRESS that reads, else the last MAPPED-ADDRESS that does.
base::Result<Response> ParseResponse(std::span<const uint8_t> bytes);

// Whether a datagram has the shape of a STUN message (no attribute read).
bool LooksLikeStun(std::span<const uint8_t> bytes);

// The value of an address attribute, plain or XOR-ed with the cookie (and
// the id for IPv6). For tests and scripted servers.
base::Bytes AddressValue(const Mapped& at, bool xored, const TxID& id);

}  // namespace quillmere::stun
