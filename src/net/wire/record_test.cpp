/*
 * Pins the record format by comparing Record with AES-256-GCM called straight from OpenSSL, and
 * checks that records out of place, altered or too short fail to open. The sealing and the opening
 * Record share nothing but the key: both count records on their own, and one opens when the two
 * counters agree on its position. The order of Seal and Open calls therefore matters within a
 * test, and a case that has to start at position 0 makes a new Record.
 */
#include "net/wire/record.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/base/bytes.h"

namespace quillmere::wire {
namespace {

using base::Bytes;

Bytes B(std::span<const uint8_t> b) { return Bytes(b.begin(), b.end()); }

const Key32 kKey = [] {
  Key32 k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0xA0 + i);
  return k;
}();

// AES-256-GCM straight from OpenSSL with an explicit nonce counter: the
// record layout as a peer built from the protocol alone would seal it.
Bytes RawSeal(const Key32& key, uint64_t counter, const Bytes& plaintext) {
  uint8_t nonce[12] = {};
  // The counter fills bytes 4 to 11, so 257 gives ten zero bytes followed by 01 01.
  base::PutU64(nonce + 4, counter);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plaintext.size() + 16);
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
  // With no plaintext the result is the 16-byte tag alone, which the bare tag test relies on.
  if (!plaintext.empty()) EVP_EncryptUpdate(ctx, out.data(), &n, plaintext.data(), int(plaintext.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(Record, EmptyPayloadIs17BytesAndOpens) {
  Record tx(kKey), rx(kKey);
  const Bytes sealed = B(tx.Seal(0x05, {}));
  // One byte of kind, no payload and 16 bytes of tag.
  EXPECT_EQ(sealed.size(), 17u);
  auto opened = rx.Open(sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->kind, 0x05);
  EXPECT_TRUE(opened->payload().empty());
}

TEST(Record, NonceIsTheCounterBigEndianAfterFourZeros) {
  Record tx(kKey);
  const Bytes payload = {1, 2, 3, 4, 5};
  Bytes plain = {0x42};
  plain.insert(plain.end(), payload.begin(), payload.end());
  EXPECT_EQ(B(tx.Seal(0x42, payload)), RawSeal(kKey, 0, plain));  // twelve zero bytes
  EXPECT_EQ(B(tx.Seal(0x42, payload)), RawSeal(kKey, 1, plain));  // ... 00 00 00 01
  EXPECT_EQ(tx.counter(), 2u);

  // And a record sealed by such a peer at position 257 opens as the 258th.
  Record rx(kKey);
  // A failed Open still uses up a position, so 257 junk records leave rx expecting counter 257.
  for (int i = 0; i < 257; ++i) ASSERT_FALSE(rx.Open(Bytes(20, 0)));
  auto opened = rx.Open(RawSeal(kKey, 257, plain));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(B(opened->payload()), payload);
}

TEST(Record, ReplayedOrSwappedRecordsFail) {
  Record tx(kKey);
  const Bytes a = B(tx.Seal(1, Bytes{'a'})), b = B(tx.Seal(2, Bytes{'b'})), c = B(tx.Seal(3, Bytes{'c'}));

  Record replay(kKey);
  ASSERT_TRUE(replay.Open(a));
  EXPECT_TRUE(replay.Open(a).error().Is(ErrAuthFailed()));
  // The counter moved on with the failure, so the link cannot recover.
  EXPECT_FALSE(replay.Open(b));
  // With a opened at 0 and its replay tried at 1, b (sealed at 1) meets position 2 and c (sealed
  // at 2) meets position 3.
  EXPECT_FALSE(replay.Open(c));

  Record swapped(kKey);
  EXPECT_FALSE(swapped.Open(b));
  // The failure of b moved the counter to 1, so a, sealed at 0, comes too late.
  EXPECT_FALSE(swapped.Open(a));
}

TEST(Record, TamperedShortAndForeignRecordsFail) {
  Record tx(kKey);
  Bytes sealed = B(tx.Seal(7, Bytes(100, 9)));
  Key32 other = kKey;
  other[0] ^= 1;
  struct Case {
    const char* name;
    Key32 key;
    Bytes record;
  } cases[] = {
      {"changed body byte", kKey, [&] { Bytes b = sealed; b[10] ^= 1; return b; }()},
      {"changed tag byte", kKey, [&] { Bytes b = sealed; b.back() ^= 1; return b; }()},
      {"other key", other, sealed},
      {"shorter than a tag", kKey, Bytes(15, 0)},
      {"nothing", kKey, {}},
  };
  for (const auto& c : cases) {
    Record rx(c.key);
    auto opened = rx.Open(c.record);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().message(), "cipher: message authentication failed") << c.name;
    EXPECT_EQ(rx.counter(), 1u) << c.name;
  }
}

TEST(Record, BareTagThatVerifiesIsEmptyRecord) {
  Record rx(kKey);
  auto opened = rx.Open(RawSeal(kKey, 0, {}));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "empty record");
  EXPECT_TRUE(opened.error().Is(ErrEmptyRecord()));
}

TEST(Record, LargePayloadsRoundTrip) {
  Record tx(kKey), rx(kKey);
  // The kind byte makes plaintexts of 16 and 17 bytes from the first two, on either side of an AES
  // block boundary.
  for (size_t n : {size_t(15), size_t(16), size_t(1) << 20}) {
    Bytes payload(n);
    for (size_t i = 0; i < n; ++i) payload[i] = uint8_t(i * 7);
    auto opened = rx.Open(tx.Seal(0x04, payload));
    ASSERT_TRUE(opened) << n;
    EXPECT_EQ(opened->kind, 0x04);
    EXPECT_EQ(B(opened->payload()), payload) << n;
  }
}

}  // namespace
}  // namespace quillmere::wire
