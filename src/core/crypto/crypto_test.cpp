/*
 * Checks the crypto wrappers against published answers and against input they must refuse. Most
 * tests walk a local table of cases and print the case's name or expected text on failure, so a
 * row can be added without new code. The GCM tests share the vectors built by GcmVectors, two of
 * them picking rows by position. The P-256 tests have no fixed answers: they compare two fresh
 * keys with each other, or replace the random source to make key generation repeat. That source
 * outlives the call that sets it, so the test that replaces it also puts the old one back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/base/bytes.h"
#include "core/crypto/ecdh.h"
#include "core/crypto/gcm.h"
#include "core/crypto/hash.h"
#include "core/crypto/random.h"

namespace quillmere::crypto {
namespace {

using base::Bytes;

// Meant for hex literals written in the tests: the decoded value is taken without looking at the
// error first.
Bytes H(std::string_view hex) { return base::HexDecode(hex).value(); }
std::string Hex(std::span<const uint8_t> b) { return base::HexEncode(b); }
Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Hash, KnownAnswers) {
  EXPECT_EQ(Hex(Sha256({base::AsBytes("abc")})), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Parts are hashed as one string.
  EXPECT_EQ(Sha256({base::AsBytes("a"), {}, base::AsBytes("bc")}), Sha256({base::AsBytes("abc")}));
  // With no parts nothing is fed between init and final, which gives the digest of the empty
  // string.
  EXPECT_EQ(Hex(Sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The split falls inside "abc", so this checks the digest and the joining of parts together.
  EXPECT_EQ(Hex(Sha512({base::AsBytes("ab"), base::AsBytes("c")})),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

// SHA-256 works on 64-byte blocks. HMAC pads a shorter key, such as the 20-byte and 4-byte ones
// here, and first hashes a longer one, such as the 131-byte key of case 6.
TEST(Hash, HmacSha256Rfc4231) {
  struct Case {
    const char* name;
    Bytes key, data;
    const char* want;
  } cases[] = {
      {"1", Bytes(20, 0x0b), Text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", Text("Jefe"), Text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"6: key longer than a block", Bytes(131, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(HmacSha256(c.key, {c.data})), c.want) << c.name;
  // Parts, as with the digests.
  EXPECT_EQ(HmacSha256(Text("Jefe"), {base::AsBytes("what do ya "), base::AsBytes("want for nothing?")}),
            HmacSha256(Text("Jefe"), {base::AsBytes("what do ya want for nothing?")}));
}

TEST(Hash, HkdfSha256Rfc5869) {
  struct Case {
    const char* name;
    Bytes salt, info;
    const char* want;
  } cases[] = {
      {"1", H("000102030405060708090a0b0c"), H("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"3: no salt, no info", {}, {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // HKDF-SHA256 produces 32 bytes a block, so 42 bytes need two blocks with the second cut to
    // 10. HkdfSha256 fills exactly the size it is given.
    Bytes okm(42);
    ASSERT_TRUE(HkdfSha256(Bytes(22, 0x0b), c.salt, c.info, okm)) << c.name;
    EXPECT_EQ(Hex(okm), c.want) << c.name;
  }
  // HKDF gives at most 255 blocks.
  Bytes too_long(255 * 32 + 1);
  // The limit is 255 * 32 = 8160 bytes, and this asks for 8161.
  auto st = HkdfSha256(Bytes(22, 0x0b), {}, {}, too_long);
  ASSERT_FALSE(st);
  // rfind from position 0 is a prefix test. Only the "hkdf: " label is pinned, because the rest of
  // the text comes from OpenSSL.
  EXPECT_EQ(st.error().message().rfind("hkdf: ", 0), 0u) << st.error().message();
}

// The rows cover both empty, a difference in the last byte, a prefix of the other input, and
// nothing against a single zero byte. The last two differ in length and must not pass as equal.
TEST(Hash, ConstantTimeEqual) {
  struct Case {
    Bytes a, b;
    bool want;
  } cases[] = {
      {{}, {}, true},      {{1, 2, 3}, {1, 2, 3}, true}, {{1, 2, 3}, {1, 2, 4}, false},
      {{1, 2}, {1, 2, 3}, false}, {{}, {0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want) << Hex(c.a) << " " << Hex(c.b);
}

// The AES-256 cases of the GCM specification's test vectors (13 to 16).
struct GcmVector {
  const char* name;
  Bytes key, nonce, plain, aad;
  std::string sealed;  // ciphertext, then tag
};
// The order of the rows matters: other tests take index 2 (case 15) and index 3 (case 16), so new
// rows belong at the end.
std::vector<GcmVector> GcmVectors() {
  const Bytes key = H("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes nonce = H("cafebabefacedbaddecaf888");
  const Bytes plain = H(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  const std::string cipher =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";
  // Case 16 seals the first 60 bytes of case 15's plaintext under the same key and nonce. GCM
  // encrypts in counter mode, so its ciphertext is the same up to there, which is 120 hex digits;
  // only the tag is different.
  return {
      {"13: nothing", Bytes(32, 0), Bytes(12, 0), {}, {}, "530f8afbc74536b9a963b4f1c4cb738b"},
      {"14: one zero block", Bytes(32, 0), Bytes(12, 0), Bytes(16, 0), {},
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"15: without associated data", key, nonce, plain, {}, cipher + "b094dac5d93471bdec1a502270e3cc6c"},
      {"16: with associated data", key, nonce, Bytes(plain.begin(), plain.begin() + 60),
       H("feedfacedeadbeeffeedfacedeadbeefabaddad2"), cipher.substr(0, 120) + "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
}

// One context per vector seals, opens, seals in parts and opens in place, so the row also shows
// that a message leaves nothing behind that changes the next.
TEST(Gcm, KnownAnswers) {
  for (const auto& v : GcmVectors()) {
    auto gcm = Aes256Gcm::New(v.key);
    ASSERT_TRUE(gcm) << v.name;
    auto sealed = gcm->Seal(v.nonce, v.plain, v.aad);
    ASSERT_TRUE(sealed) << v.name;
    EXPECT_EQ(Hex(*sealed), v.sealed) << v.name;
    auto opened = gcm->Open(v.nonce, *sealed, v.aad);
    ASSERT_TRUE(opened) << v.name << ": " << opened.error().message();
    EXPECT_EQ(*opened, v.plain) << v.name;

    // In pieces and in place, as the record layer does it.
    const size_t cut = v.plain.size() / 3;
    // For the 64-byte plaintext the cut is 64 / 3 = 21, giving parts of 21, 0 and 43 bytes. The
    // first ends inside a 16-byte AES block, so the cipher has to carry the partial block over,
    // and the empty part must change nothing. SealInto aborts unless the buffer is exactly
    // plaintext plus tag.
    Bytes out(v.plain.size() + kGcmTagSize);
    gcm->SealInto(std::span(v.nonce).first<12>(), v.aad,
                  {std::span(v.plain).first(cut), {}, std::span(v.plain).subspan(cut)}, out);
    EXPECT_EQ(Hex(out), v.sealed) << v.name;
    ASSERT_TRUE(gcm->OpenInPlace(std::span(v.nonce).first<12>(), v.aad, out)) << v.name;
    // The tag stays at the end of the buffer after an in-place open, so it is left out of the
    // comparison.
    EXPECT_EQ(Bytes(out.begin(), out.end() - kGcmTagSize), v.plain) << v.name;
  }
}

// Starts from case 16 because it has associated data to tamper with. Each row changes one input of
// a message that would otherwise open, so a row that opens points at the input that is not being
// authenticated.
TEST(Gcm, RefusesWhatDoesNotVerify) {
  const GcmVector v = GcmVectors()[3];
  Aes256Gcm gcm = Aes256Gcm::New(v.key).value();
  const Bytes sealed = gcm.Seal(v.nonce, v.plain, v.aad).value();
  Bytes other_key = v.key, other_nonce = v.nonce;
  // One flipped bit in the last byte of the key, and below of the nonce, shows that the final byte
  // counts too.
  other_key[31] ^= 1;
  other_nonce[11] ^= 1;
  struct Case {
    const char* name;
    Bytes key, nonce, sealed, aad;
  } cases[] = {
      {"changed tag", v.key, v.nonce, [&] { Bytes b = sealed; b.back() ^= 0x80; return b; }(), v.aad},
      {"changed ciphertext", v.key, v.nonce, [&] { Bytes b = sealed; b[0] ^= 1; return b; }(), v.aad},
      {"wrong associated data", v.key, v.nonce, sealed, [&] { Bytes b = v.aad; b[3] ^= 1; return b; }()},
      {"no associated data", v.key, v.nonce, sealed, {}},
      {"other nonce", v.key, other_nonce, sealed, v.aad},
      {"other key", other_key, v.nonce, sealed, v.aad},
      {"bare tag", v.key, v.nonce, Bytes(sealed.end() - kGcmTagSize, sealed.end()), v.aad},
  };
  // The key is part of the row, so each case gets its own opener.
  for (const auto& c : cases) {
    Aes256Gcm opener = Aes256Gcm::New(c.key).value();
    auto opened = opener.Open(c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(opened) << c.name;
    // Is compares by identity and the next check compares the text; callers can depend on either.
    EXPECT_TRUE(opened.error().Is(ErrAuthFailed())) << c.name;
    EXPECT_EQ(opened.error().message(), "cipher: message authentication failed") << c.name;

    // Nothing of the refused message is left in the buffer.
    Bytes in_place = c.sealed;
    ASSERT_FALSE(opener.OpenInPlace(std::span(c.nonce).first<12>(), c.aad, in_place)) << c.name;
    // Only the body is wiped, so the 16 tag bytes are not looked at. For "bare tag" the body is
    // empty: 16 bytes pass the length check, fail on the tag, and both sides here are empty.
    EXPECT_EQ(Bytes(in_place.begin(), in_place.end() - kGcmTagSize), Bytes(c.sealed.size() - kGcmTagSize, 0))
        << c.name;
  }
}

// The fixed-size constructor cannot be given a wrong key length, so that row goes through New. The
// errors are taken while the table is built; the loop only compares them.
TEST(Gcm, RefusesWrongSizes) {
  const std::array<uint8_t, 32> key{1};
  Aes256Gcm gcm(key);
  struct Case {
    const char* name;
    base::Error error;
    const char* want;
  } cases[] = {
      {"short ciphertext", gcm.Open(Bytes(12), Bytes(15)).error(),
       "a sealed message of 15 bytes is shorter than its 16-byte tag"},
      {"nothing", gcm.Open(Bytes(12), {}).error(), "a sealed message of 0 bytes is shorter than its 16-byte tag"},
      {"short nonce to open", gcm.Open(Bytes(8), Bytes(32)).error(), "a GCM nonce has 12 bytes, not 8"},
      {"long nonce to seal", gcm.Seal(Bytes(16), Bytes(3)).error(), "a GCM nonce has 12 bytes, not 16"},
      {"short key", Aes256Gcm::New(Bytes(16)).error(), "an AES-256 key has 32 bytes, not 16"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.want) << c.name;
    // A size error must stay distinct from a failed tag, or a caller could not tell malformed
    // input from a message that did not verify.
    EXPECT_FALSE(c.error.Is(ErrAuthFailed())) << c.name;
  }
  // OpenInPlace takes its nonce as a 12-byte span, so the message length is the only size it has
  // to check when it runs.
  Bytes short_in_place(15);
  EXPECT_EQ(gcm.OpenInPlace(std::array<uint8_t, 12>{}, {}, short_in_place).error().message(),
            "a sealed message of 15 bytes is shorter than its 16-byte tag");
}

TEST(Gcm, OneContextSealsAndOpensInTurn) {
  // A kept context switches direction with each nonce; a failed open leaves it usable.
  const GcmVector v = GcmVectors()[2];
  Aes256Gcm gcm = Aes256Gcm::New(v.key).value();
  for (int i = 0; i < 3; ++i) {
    // The nonce repeats only so that each round can be compared with the same vector. GCM needs a
    // new nonce for each message sealed under one key.
    auto sealed = gcm.Seal(v.nonce, v.plain).value();
    EXPECT_EQ(Hex(sealed), v.sealed) << i;
    sealed[5] ^= 1;
    EXPECT_FALSE(gcm.Open(v.nonce, sealed)) << i;
    // The same XOR a second time restores the byte, so the next open sees the message as it was
    // sealed.
    sealed[5] ^= 1;
    EXPECT_EQ(gcm.Open(v.nonce, sealed).value(), v.plain) << i;
  }
}

TEST(Ecdh, X25519) {
  // RFC 7748, section 6.1: Alice's scalar with Bob's public value.
  auto shared = X25519(H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"),
                       H("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(Hex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  // Points 0 and 1 (little-endian, so the 01 comes first) have low order. X25519 clears the
  // scalar's three lowest bits, making it a multiple of 8, and such a scalar takes these points to
  // zero whatever its other bits are. The length rows spoil one input each and keep the other at
  // 32 bytes.
  struct Case {
    Bytes scalar, point;
    std::string want;
  } cases[] = {
      {Bytes(32, 0x42), Bytes(32, 0), "x25519: a low-order point"},
      {Bytes(32, 0x42), H("01" + std::string(62, '0')), "x25519: a low-order point"},
      {Bytes(32, 0x42), Bytes(31, 9), "bad point length: 31, expected 32"},
      {Bytes(33, 1), Bytes(32, 9), "bad scalar length: 33, expected 32"},
  };
  for (const auto& c : cases) {
    auto out = X25519(c.scalar, c.point);
    ASSERT_FALSE(out) << c.want;
    EXPECT_EQ(out.error().message(), c.want);
  }
  // The loop compares only texts; this pins the identity that ErrLowOrderPoint promises.
  EXPECT_TRUE(X25519(Bytes(32, 0x42), Bytes(32, 0)).error().Is(ErrLowOrderPoint()));
}

TEST(Ecdh, P256) {
  // There is no fixed answer for random keys. The check is that both sides, each with its own
  // private key and the other's decoded public bytes, reach the same secret.
  auto a = GenerateP256().value(), b = GenerateP256().value();
  EXPECT_EQ(a.pub[0], 0x04);
  EXPECT_NE(a.pub, b.pub);
  auto a_pub = DecodeP256(a.pub).value(), b_pub = DecodeP256(b.pub).value();
  EXPECT_EQ(EcdhP256(a.key.get(), b_pub.get()).value(), EcdhP256(b.key.get(), a_pub.get()).value());

  // "compressed" has a valid prefix for its 33 bytes but is refused by length. Byte 40 lies in Y
  // (bytes 33 to 64), so "off the curve" keeps its X. The curve allows only Y and p - Y there,
  // which add up to the odd p, while a flipped bit in this place changes Y by an even amount and
  // so can never reach the other one.
  struct Case {
    const char* name;
    Bytes pub;
    const char* want;
  } cases[] = {
      {"compressed", [&] { Bytes p(a.pub.begin(), a.pub.begin() + 33); p[0] = 2; return p; }(),
       "invalid P-256 public key: not an uncompressed point"},
      {"short", Bytes(a.pub.begin(), a.pub.end() - 1), "invalid P-256 public key: not an uncompressed point"},
      {"off the curve", [&] { Bytes p(a.pub.begin(), a.pub.end()); p[40] ^= 1; return p; }(),
       "invalid P-256 public key: not on the curve"},
      {"nothing", {}, "invalid P-256 public key: not an uncompressed point"},
  };
  for (const auto& c : cases) {
    auto key = DecodeP256(c.pub);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().message(), c.want) << c.name;
  }
}

TEST(Random, ReplacedSourceMakesKeysRepeatableUntilRestored) {
  // The pattern has to be a valid P-256 scalar. 0x5c repeated is non-zero and below the group
  // order, so GenerateP256 takes the first draw; a fill of 0x00 or 0xff would be rejected each
  // time and its loop would never end.
  auto fixed = [](std::span<uint8_t> out) { std::memset(out.data(), 0x5c, out.size()); };
  RandomSource previous = SetRandomSource(fixed);
  std::array<uint8_t, 8> drawn{};
  Random(drawn);
  EXPECT_EQ(Hex(drawn), "5c5c5c5c5c5c5c5c");
  const auto first = GenerateP256().value().pub;
  EXPECT_EQ(GenerateP256().value().pub, first);

  // Setting the empty one back hands over the replacement; the system's source is used again.
  ASSERT_FALSE(previous);
  EXPECT_TRUE(SetRandomSource(previous));
  // A repeat here would mean the replacement is still in use, since two random keys practically
  // never match.
  EXPECT_NE(GenerateP256().value().pub, first);
}

}  // namespace
}  // namespace quillmere::crypto
