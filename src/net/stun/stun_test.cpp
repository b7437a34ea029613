/*
 * Checks the request byte by byte, then runs a table of good and damaged responses through
 * ParseResponse. The damaged ones start from a valid message and change as little as possible, so
 * that each reaches the check it is meant for. Every table entry also goes through the fuzz
 * target, which ties the two parsers' results together.
 */
#include "net/stun/stun.h"

#include <gtest/gtest.h>

#include <zlib.h>

namespace quillmere::stun {

// Defined beside the fuzzer's entry point and declared here by hand, so the two signatures must
// stay the same.
int FuzzParseResponse(const uint8_t* data, size_t size);

namespace {

// Twelve different bytes, so an id copied in the wrong order or from the wrong offset shows up.
const TxID kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

Mapped V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  Mapped m;
  m.v4 = true;
  m.ip[10] = m.ip[11] = 0xFF;
  m.ip[12] = a, m.ip[13] = b, m.ip[14] = c, m.ip[15] = d;
  m.port = port;
  return m;
}

Mapped V6(uint16_t port) {
  Mapped m;
  const uint8_t ip[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef};
  std::copy(ip, ip + 16, m.ip.begin());
  m.port = port;
  return m;
}

// A response without FINGERPRINT.
base::Bytes Bare(uint16_t type, std::initializer_list<Attribute> attrs) {
  // Cuts the 8 fingerprint bytes and writes the length anew, or LooksLikeStun would refuse the
  // message. With one IPv4 address, 40 bytes become 32 and the length goes from 20 to 12.
  base::Bytes b = Finish(type, kId, std::vector<Attribute>(attrs));
  b.resize(b.size() - 8);
  const uint16_t len = uint16_t(b.size() - 20);
  b[2] = uint8_t(len >> 8), b[3] = uint8_t(len);
  return b;
}

TEST(Stun, TheRequestIs28BytesWithItsFingerprint) {
  const base::Bytes r = Request(kId);
  ASSERT_EQ(r.size(), 28u);
  const base::Bytes head = {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42};
  EXPECT_EQ(base::Bytes(r.begin(), r.begin() + 8), head);
  EXPECT_EQ(base::Bytes(r.begin() + 8, r.begin() + 20), base::Bytes(kId.begin(), kId.end()));
  EXPECT_EQ(base::Bytes(r.begin() + 20, r.begin() + 24), (base::Bytes{0x80, 0x28, 0x00, 0x04}));
  // Computed with zlib and a literal constant, apart from the code under test. The 20 bytes
  // include the length, which already counts the fingerprint.
  const uint32_t crc = uint32_t(crc32(0, r.data(), 20)) ^ 0x5354554E;
  EXPECT_EQ(r[24] << 24 | r[25] << 16 | r[26] << 8 | r[27], int(crc));
  auto m = Parse(r);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type, kBindingRequest);
  ASSERT_EQ(m->attrs.size(), 1u);
  EXPECT_EQ(m->attrs[0].typ, kFingerprint);
}

TEST(Stun, Responses) {
  const Attribute xor4{kXorMappedAddress, AddressValue(V4(203, 0, 113, 7, 40000), true, kId)};
  const Attribute xor6{kXorMappedAddress, AddressValue(V6(5000), true, kId)};
  const Attribute plain4{kMappedAddress, AddressValue(V4(198, 51, 100, 1, 1234), false, kId)};
  const Attribute plain4b{kMappedAddress, AddressValue(V4(198, 51, 100, 2, 1235), false, kId)};
  const Attribute odd{0x8022, base::Bytes{'a', 'b', 'c'}};  // SOFTWARE, padded
  // Three bytes are too few even for the family and port.
  const Attribute short_xor{kXorMappedAddress, base::Bytes{0, 1, 0}};
  // Twelve bytes fit neither an IPv4 value of 8 nor an IPv6 value of 20, and family 0 is neither
  // of the two.
  const Attribute wrong_len{kXorMappedAddress, base::Bytes(12, 0)};
  struct Case {
    const char* name;
    base::Bytes in;
    // Empty when parsing should fail; err then holds the exact message.
    std::optional<Mapped> want;
    const char* err;
  };
  base::Bytes bad_fp = Finish(kBindingSuccess, kId, std::vector{xor4});
  // Flips one bit of the stored CRC and leaves the rest whole.
  bad_fp.back() ^= 1;
  base::Bytes after_fp = Finish(kBindingSuccess, kId, std::vector{xor4});
  {  // FINGERPRINT followed by another attribute
    after_fp.insert(after_fp.end(), {0x80, 0x22, 0x00, 0x00});
    // The header has to count the 4 added bytes, or the message would fail as no STUN at all. The
    // fingerprint then finds 12 bytes left instead of 8.
    after_fp[3] += 4;
  }
  base::Bytes overrun = Bare(kBindingSuccess, {xor4});
  // Byte 23 is the low half of the first attribute's length; only 8 bytes follow it.
  overrun[23] = 40;  // the attribute claims more than there is
  base::Bytes not_stun = Bare(kBindingSuccess, {xor4});
  not_stun[4] = 0;
  base::Bytes quic_like = Bare(kBindingSuccess, {xor4});
  quic_like[0] = 0x40;
  base::Bytes len_off = Bare(kBindingSuccess, {xor4});
  // The header now says 8 while 12 bytes follow.
  len_off[3] -= 4;
  const Case cases[] = {
      {"xor v4 with fingerprint", Finish(kBindingSuccess, kId, std::vector{xor4}), V4(203, 0, 113, 7, 40000), nullptr},
      {"xor v4 bare", Bare(kBindingSuccess, {xor4}), V4(203, 0, 113, 7, 40000), nullptr},
      {"xor v6", Finish(kBindingSuccess, kId, std::vector{odd, xor6}), V6(5000), nullptr},
      {"xor wins over plain", Bare(kBindingSuccess, {plain4, xor4}), V4(203, 0, 113, 7, 40000), nullptr},
      {"the last plain one", Bare(kBindingSuccess, {plain4, plain4b}), V4(198, 51, 100, 2, 1235), nullptr},
      {"an unreadable xor, then plain", Bare(kBindingSuccess, {short_xor, wrong_len, plain4}),
       V4(198, 51, 100, 1, 1234), nullptr},
      {"no address", Bare(kBindingSuccess, {odd}), std::nullopt, "stun: no mapped address"},
      {"only unreadable ones", Bare(kBindingSuccess, {short_xor, wrong_len}), std::nullopt, "stun: no mapped address"},
      {"error response", Finish(0x0111, kId, std::vector{xor4}), std::nullopt, "stun: not a Binding success response"},
      {"request", Request(kId), std::nullopt, "stun: not a Binding success response"},
      {"bad fingerprint", bad_fp, std::nullopt, "stun: bad FINGERPRINT"},
      {"fingerprint not last", after_fp, std::nullopt, "stun: bad FINGERPRINT"},
      {"overrun", overrun, std::nullopt, "stun: attribute overruns the message"},
      {"cookie", not_stun, std::nullopt, "stun: not a STUN message"},
      {"first byte", quic_like, std::nullopt, "stun: not a STUN message"},
      {"length", len_off, std::nullopt, "stun: not a STUN message"},
      {"short", base::Bytes(19, 0), std::nullopt, "stun: not a STUN message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseResponse(c.in);
    // A broken promise ends in abort, not in another return value, so a failure here stops the
    // whole test program.
    EXPECT_EQ(FuzzParseResponse(c.in.data(), c.in.size()), 0);
    if (!c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->id, kId);
    EXPECT_EQ(r->mapped.ip, c.want->ip);
    EXPECT_EQ(r->mapped.port, c.want->port);
    EXPECT_EQ(r->mapped.v4, c.want->v4);
  }
}

}  // namespace
}  // namespace quillmere::stun
