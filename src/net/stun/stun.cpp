/*
 * Builds and reads STUN messages in network byte order. Finish and Parse mirror each other: a
 * 20-byte header, then attributes padded to four bytes, with a CRC-based fingerprint at the end
 * that Parse checks when it is there. ParseResponse runs Parse first and then picks an address out
 * of the attributes through ReadAddress, whose inverse is AddressValue.
 */
#include "net/stun/stun.h"

#include <zlib.h>

#include <optional>

namespace quillmere::stun {

namespace {

constexpr uint32_t kFingerprintXor = 0x5354554E;

// No bounds are checked here, in Get32 or in Set16: the caller makes sure the bytes exist.
uint16_t Get16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
void Put16(base::Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void Put32(base::Bytes& b, uint32_t v) {
  Put16(b, uint16_t(v >> 16));
  Put16(b, uint16_t(v));
}
void Set16(base::Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

uint32_t Crc(std::span<const uint8_t> b) {
  return uint32_t(crc32(crc32(0L, Z_NULL, 0), b.data(), uInt(b.size())));
}

// The value is an unused byte, the family, the port and the address. XOR-ed, port 40000 (0x9C40)
// travels as 0xBD52, since the cookie's upper half is 0x2112. The mask is the cookie followed by
// the id, so IPv4 uses the cookie alone. A wrong family or size gives nullopt, and the caller
// moves on to the next attribute.
std::optional<Mapped> ReadAddress(std::span<const uint8_t> v, bool xored, const TxID& id) {
  if (v.size() < 4) return std::nullopt;
  Mapped m;
  m.port = Get16(v, 2);
  if (xored) m.port ^= uint16_t(kMagicCookie >> 16);
  uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), mask + 4);
  if (v[1] == 1 && v.size() == 8) {
    m.v4 = true;
    m.ip[10] = m.ip[11] = 0xFF;
    for (int i = 0; i < 4; ++i) m.ip[12 + i] = uint8_t(v[4 + i] ^ (xored ? mask[i] : 0));
    return m;
  }
  if (v[1] == 2 && v.size() == 20) {
    for (int i = 0; i < 16; ++i) m.ip[i] = uint8_t(v[4 + i] ^ (xored ? mask[i] : 0));
    return m;
  }
  return std::nullopt;
}

}  // namespace

base::Bytes Finish(uint16_t type, const TxID& id, std::span<const Attribute> attrs) {
  base::Bytes b;
  Put16(b, type);
  Put16(b, 0);
  Put32(b, kMagicCookie);
  b.insert(b.end(), id.begin(), id.end());
  for (const auto& a : attrs) {
    Put16(b, a.typ);
    Put16(b, uint16_t(a.value.size()));
    b.insert(b.end(), a.value.begin(), a.value.end());
    while (b.size() % 4) b.push_back(0);
  }
  // The length leaves out the header and already counts the 8 fingerprint bytes still to come:
  // with no attributes, 20 - 20 + 8 = 8. It must be set before the CRC, which covers it.
  Set16(b, 2, uint16_t(b.size() - 20 + 8));
  const uint32_t fp = Crc(b) ^ kFingerprintXor;
  Put16(b, kFingerprint);
  Put16(b, 4);
  Put32(b, fp);
  return b;
}

base::Bytes Request(const TxID& id) { return Finish(kBindingRequest, id, {}); }

bool LooksLikeStun(std::span<const uint8_t> b) {
  if (b.size() < 20 || b[0] >= 0x40 || Get32(b, 4) != kMagicCookie) return false;
  const uint16_t len = Get16(b, 2);
  return len % 4 == 0 && len == b.size() - 20;
}

base::Result<Message> Parse(std::span<const uint8_t> b) {
  if (!LooksLikeStun(b)) return base::Fail("stun: not a STUN message");
  Message m;
  m.type = Get16(b, 0);
  std::copy(b.begin() + 8, b.begin() + 20, m.id.begin());
  size_t at = 20;
  while (at < b.size()) {
    const size_t left = b.size() - at;
    if (left < 4) return base::Fail("stun: truncated attribute");
    const uint16_t typ = Get16(b, at), len = Get16(b, at + 2);
    // The length field leaves out the padding: a value of 3 bytes takes 4, one of 8 takes 8.
    const size_t padded = (size_t(len) + 3) / 4 * 4;
    if (padded > left - 4) return base::Fail("stun: attribute overruns the message");
    if (typ == kFingerprint) {
      // Exactly 8 bytes left means the fingerprint is the last attribute. The CRC covers
      // everything before it.
      if (len != 4 || left != 8 || Get32(b, at + 4) != (Crc(b.first(at)) ^ kFingerprintXor)) {
        return base::Fail("stun: bad FINGERPRINT");
      }
    }
    m.attrs.push_back({typ, base::Bytes(b.begin() + at + 4, b.begin() + at + 4 + len)});
    at += 4 + padded;
  }
  return m;
}

// The id is returned without being compared to any request; matching it is up to the caller.
base::Result<Response> ParseResponse(std::span<const uint8_t> bytes) {
  auto m = Parse(bytes);
  if (!m) return base::Fail(m.error());
  if (m->type != kBindingSuccess) return base::Fail("stun: not a Binding success response");
  std::optional<Mapped> plain;
  for (const auto& a : m->attrs) {
    if (a.typ == kXorMappedAddress) {
      if (auto x = ReadAddress(a.value, true, m->id)) return Response{*x, m->id};
    } else if (a.typ == kMappedAddress) {
      if (auto p = ReadAddress(a.value, false, m->id)) plain = p;
    }
  }
  if (!plain) return base::Fail("stun: no mapped address");
  return Response{*plain, m->id};
}

base::Bytes AddressValue(const Mapped& at, bool xored, const TxID& id) {
  uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), mask + 4);
  base::Bytes v{0, uint8_t(at.v4 ? 1 : 2)};
  Put16(v, uint16_t(at.port ^ (xored ? kMagicCookie >> 16 : 0)));
  // IPv4 sits in the last four bytes of ip, yet its mask still starts at the cookie, hence i -
  // from.
  const size_t from = at.v4 ? 12 : 0;
  for (size_t i = from; i < 16; ++i) v.push_back(uint8_t(at.ip[i] ^ (xored ? mask[i - from] : 0)));
  return v;
}

}  // namespace quillmere::stun
