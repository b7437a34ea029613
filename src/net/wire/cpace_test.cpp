/*
 * Pins the pairing arithmetic to fixed vectors and to helpers that call OpenSSL directly. The
 * generator is checked in two layers: CPaceGenerator runs on codes, ids and nonces, while
 * MapDigest is also handed digests picked for their value modulo p. The remaining tests cover
 * X25519 with its failures, a whole exchange between two fixed scalars, and the pre-shared key. No
 * test draws random input, so a failure repeats exactly.
 */
#include "net/wire/cpace.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>
#include <string>

#include "core/base/bytes.h"

namespace quillmere::wire {
namespace {

using base::Bytes;

std::string Hex(std::span<const uint8_t> b) { return base::HexEncode(b); }

// Counts up from the first value and wraps past 255, so neighbouring bytes differ and a shifted
// field changes the hash input. Range(0x20, 32) is 0x20 to 0x3f.
Bytes Range(uint8_t from, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(from + i);
  return b;
}

// SHA-512 straight from OpenSSL, so the test does not lean on the code under test.
std::array<uint8_t, 64> Sha512Of(const Bytes& data) {
  std::array<uint8_t, 64> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha512(), nullptr);
  return out;
}

// The little-endian 64-byte form of a BIGNUM given in decimal or hex.
std::array<uint8_t, 64> Le64(BIGNUM* v) {
  std::array<uint8_t, 64> out{};
  BN_bn2lebinpad(v, out.data(), int(out.size()));
  return out;
}

// u^3 + A u^2 + u is a square (or zero) modulo p: the point lies on the curve.
bool OnCurve(const Key32& u_le) {
  BN_CTX* ctx = BN_CTX_new();
  // With a null target BN_lebin2bn allocates its result, so u is freed below with the others.
  BIGNUM *p = BN_new(), *u = BN_lebin2bn(u_le.data(), 32, nullptr), *w = BN_new(), *t = BN_new(),
         *e = BN_new();
  BN_set_bit(p, 255);
  BN_sub_word(p, 19);
  BN_set_word(t, 486662);
  BN_mod_add(t, t, u, p, ctx);  // u + A
  BN_mod_mul(w, t, u, p, ctx);
  // The sum may reach p itself; the multiplication that follows reduces it.
  BN_add_word(w, 1);
  BN_mod_mul(w, w, u, p, ctx);
  BN_sub(e, p, BN_value_one());
  BN_rshift1(e, e);
  BN_mod_exp(t, w, e, p, ctx);
  // Zero raised to the power stays zero, so a root of the curve equation, such as u = 0, needs its
  // own check.
  const bool ok = BN_is_zero(w) || BN_is_one(t);
  // The arithmetic above reduces u, so u + p would pass as well; this insists on the one canonical
  // encoding.
  const bool below_p = BN_cmp(u, p) < 0;
  BN_free(p), BN_free(u), BN_free(w), BN_free(t), BN_free(e);
  BN_CTX_free(ctx);
  return ok && below_p;
}

TEST(CPaceGenerator, MatchesIndependentReference) {
  // Values from a separate implementation of the map written from the protocol's definition.
  struct Case {
    std::string code;
    Bytes device, nonce;
    const char* want;
  } cases[] = {
      {"ABCD2345", Range(0, 16), Range(0x20, 32),
       "dd74af11eefdfe6c3aae8aeb0ff76355f844423725233d24638c2893e0b1026c"},
      {"0123456789", Bytes(16, 0xaa), Bytes(32, 0x55),
       "480da02f1392317d57955fb1bef7af306068779cdcd9a0dc37247b49268ed879"},
  };
  for (const auto& c : cases) {
    const Key32 g = CPaceGenerator(c.code, c.device, c.nonce);
    EXPECT_EQ(Hex(g), c.want) << c.code;
    EXPECT_TRUE(OnCurve(g)) << c.code;
  }
}

TEST(CPaceGenerator, HashesLengthByteThenCodeIdAndNonce) {
  // 8- and 10-character codes carry their lengths 8 and 10, and nothing
  // separates the fields.
  for (std::string code : {"ABCD2345", "ABCDE23456"}) {
    Bytes in = base::HexDecode("7175696c6c6d6572652d63706163652d7631").value();  // "quillmere-cpace-v1"
    in.push_back(uint8_t(code.size()));
    in.insert(in.end(), code.begin(), code.end());
    // Id bytes 1 to 16 and nonce bytes 100 to 131 share no value, so swapping the two fields would
    // change the hash.
    const Bytes id = Range(1, 16), nonce = Range(100, 32);
    in.insert(in.end(), id.begin(), id.end());
    in.insert(in.end(), nonce.begin(), nonce.end());
    EXPECT_EQ(Hex(CPaceGenerator(code, id, nonce)), Hex(cpace_internal::MapDigest(Sha512Of(in)))) << code;
  }
}

TEST(CPaceGenerator, EveryInputByteCounts) {
  const Bytes id = Range(0, 16), nonce = Range(0x20, 32);
  const Key32 base = CPaceGenerator("ABCD2345", id, nonce);
  EXPECT_EQ(base, CPaceGenerator("ABCD2345", id, nonce));
  Bytes id2 = id, nonce2 = nonce;
  // The last id byte and the first nonce byte sit next to each other in the hash input: 15 becomes
  // 14, and 0x20 becomes 0xa0.
  id2[15] ^= 1;
  nonce2[0] ^= 0x80;
  EXPECT_NE(base, CPaceGenerator("ABCD2346", id, nonce));
  EXPECT_NE(base, CPaceGenerator("ABCD2345", id2, nonce));
  EXPECT_NE(base, CPaceGenerator("ABCD2345", id, nonce2));
}

TEST(CPaceGenerator, ReducesDigestModuloP) {
  BIGNUM* v = BN_new();
  BN_set_bit(v, 255);
  BN_sub_word(v, 19);
  BN_add_word(v, 5);  // p + 5
  const auto p_plus_5 = Le64(v);
  BN_set_word(v, 5);
  const auto five = Le64(v);
  BN_free(v);
  // r = 5 either way, and the map of 5 from the reference implementation.
  EXPECT_EQ(Hex(cpace_internal::MapDigest(p_plus_5)),
            "e967a8afafafafafafafafafafafafafafafafafafafafafafafafafafafaf2f");
  EXPECT_EQ(cpace_internal::MapDigest(p_plus_5), cpace_internal::MapDigest(five));

  // All ones is 2^512 - 1. Since 2^256 is 38 modulo p, this reduces to 38 * 38 - 1, so r = 1443.
  std::array<uint8_t, 64> all_ones;
  all_ones.fill(0xff);
  const Key32 top = cpace_internal::MapDigest(all_ones);
  EXPECT_EQ(Hex(top), "bcab1b16318463b2c00ef3fe757fa8acc2856ec1adeef403cbad337ab8e3067c");
  EXPECT_TRUE(OnCurve(top));
  // r = 0 maps to u = 0, whose shares are all zero and so refused.
  EXPECT_EQ(cpace_internal::MapDigest(std::array<uint8_t, 64>{}), Key32{});
}

// The scalar's lowest byte, 0xa5, is not a multiple of 8, so the expected output also depends on
// the multiplication clamping the scalar first.
TEST(X25519, Rfc7748Vector) {
  const Bytes scalar = base::HexDecode("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4").value();
  const Bytes u = base::HexDecode("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c").value();
  auto out = X25519(scalar, u);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(Hex(*out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

TEST(X25519, Failures) {
  const Bytes scalar(32, 0x42);
  // The points u = 0 and u = 1 have small order, so a clamped scalar, being a multiple of 8, takes
  // them to zero. The length rows each break one argument and keep the other at 32 bytes, so the
  // message has one cause to name.
  struct Case {
    Bytes scalar, point;
    std::string want;
  } cases[] = {
      {scalar, Bytes(32, 0), "cpace: a low-order share"},
      {scalar, base::HexDecode("01" + std::string(62, '0')).value(), "cpace: a low-order share"},
      {scalar, Bytes(31, 9), "bad point length: 31, expected 32"},
      {Bytes(33, 1), Bytes(32, 9), "bad scalar length: 33, expected 32"},
  };
  for (const auto& c : cases) {
    auto out = X25519(c.scalar, c.point);
    ASSERT_FALSE(out) << c.want;
    EXPECT_EQ(out.error().message(), c.want);
  }
  EXPECT_TRUE(X25519(scalar, Bytes(32, 0)).error().Is(ErrLowOrderShare()));
}

TEST(CPace, SameCodeSameSecretOtherCodeNot) {
  const Bytes id = Range(0, 16), nonce = Range(0x20, 32);
  const Bytes x(32, 0x11), y(32, 0x22);
  auto share = [&](const Bytes& s, std::string code) {
    return X25519(s, CPaceGenerator(code, id, nonce)).value();
  };
  // ya_wrong uses the same scalar y, so the code is the sole difference between the two exchanges.
  const Key32 xa = share(x, "ABCD2345"), ya = share(y, "ABCD2345"), ya_wrong = share(y, "ABCD2346");
  EXPECT_EQ(X25519(x, ya).value(), X25519(y, xa).value());
  EXPECT_NE(X25519(x, ya_wrong).value(), X25519(y, xa).value());
}

TEST(CPacePSK, IsSha256OfDomainLabelAndK) {
  EXPECT_EQ(Hex(CPacePSK(Bytes(32, 0))), "bda5eb81a767b42142a2bddd6568987b1dc4e0e34b2b5098144bd136d7d91596");
}

}  // namespace
}  // namespace quillmere::wire
