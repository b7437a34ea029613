/*
 * Does the host's half of the key agreement. A client hello is cut into fields, its P-256 key
 * meets a fresh host key, and the shared secret and a pre-shared key go through HKDF into two
 * traffic keys and two finished values. The raw bytes of both hellos are hashed into the schedule,
 * so a byte changed on the way gives the two sides different keys.
 */
#include "net/wire/handshake.h"

#include <openssl/crypto.h>

#include <cstring>

#include "core/base/format.h"
#include "core/crypto/ecdh.h"
#include "core/crypto/hash.h"
#include "core/crypto/random.h"

namespace quillmere::wire {

namespace {

constexpr std::string_view kInfoLabel = "pemberlock/v1";
constexpr std::string_view kPairLabel = "pemberlock-pair:";

}  // namespace

base::Result<ClientHello> ParseClientHello(std::span<const uint8_t> frame) {
  // The size test comes first because the conditions after it read bytes 0 to 5.
  if (frame.size() < 6 || base::AsText(frame.first(4)) != kHelloMagic ||
      frame.size() != (frame[5] == kModeCPace ? kCPaceHelloSize : kHelloSize)) {
    return base::Fail("not a client hello");
  }
  ClientHello h;
  h.raw.assign(frame.begin(), frame.end());
  h.version = frame[4];
  h.mode = frame[5];
  // The layout is id at 6 to 21, key at 22 to 86, nonce at 87 to 118, and the CPace share from
  // 119.
  std::memcpy(h.device_id.data(), frame.data() + 6, h.device_id.size());
  h.eph_pub.assign(frame.begin() + 22, frame.begin() + 87);
  h.nonce.assign(frame.begin() + 87, frame.begin() + 119);
  if (h.mode == kModeCPace) h.cpace_share.assign(frame.begin() + 119, frame.end());
  return h;
}

Bytes ServerHello(uint8_t code, std::span<const uint8_t> host_id,
                  std::optional<std::span<const uint8_t>> key) {
  Bytes out;
  out.reserve(kCPaceHelloSize);
  out.insert(out.end(), kHelloMagic.begin(), kHelloMagic.end());
  out.push_back(kProtocolVersion);
  out.push_back(code);
  out.insert(out.end(), host_id.begin(), host_id.end());
  if (key) {
    out.insert(out.end(), key->begin(), key->end());
    const size_t at = out.size();
    out.resize(at + 32);
    crypto::Random(std::span(out).subspan(at));
  } else {
    // Without a key, zeros stand for the 65 key bytes and the 32 random ones, keeping the length
    // of an accepting hello.
    out.resize(out.size() + 97, 0);
  }
  return out;
}

Keys Schedule(std::span<const uint8_t> secret, std::span<const uint8_t> psk,
              std::span<const uint8_t> client_hello, std::span<const uint8_t> server_hello) {
  const crypto::Digest256 th = crypto::Sha256({client_hello, server_hello});
  std::array<uint8_t, kInfoLabel.size() + 32> info;
  std::memcpy(info.data(), kInfoLabel.data(), kInfoLabel.size());
  std::memcpy(info.data() + kInfoLabel.size(), th.data(), th.size());

  std::array<uint8_t, 128> okm;
  // HKDF over in-memory buffers fails only when allocation does.
  if (!crypto::HkdfSha256(secret, psk, info, okm)) throw std::bad_alloc();

  Keys k;
  // The 128 bytes split into four blocks of 32: c2s, s2c, then the HMAC keys for the server's and
  // the client's finished values.
  std::memcpy(k.c2s.data(), okm.data(), 32);
  std::memcpy(k.s2c.data(), okm.data() + 32, 32);
  k.server_finished = crypto::HmacSha256(std::span(okm).subspan(64, 32), {base::AsBytes("server"), th});
  k.client_finished = crypto::HmacSha256(std::span(okm).subspan(96, 32), {base::AsBytes("client"), th});
  OPENSSL_cleanse(okm.data(), okm.size());
  return k;
}

base::Result<Agreement> AgreeWith(const ClientHello& hello, std::span<const uint8_t> host_id,
                                  std::span<const uint8_t> psk, std::span<const uint8_t> extra) {
  // ServerHello copies the id as it is, so another length would shift the key and random bytes
  // after it.
  if (host_id.size() != 16) return base::Failf("host id of %d bytes, want 16", host_id.size());
  auto client_key = crypto::DecodeP256(hello.eph_pub);
  if (!client_key) return base::Fail(base::Errorf("client key: %w", client_key.error()));
  auto own = crypto::GenerateP256();
  if (!own) return base::Fail(own.error());
  auto secret = crypto::EcdhP256(own->key.get(), client_key->get());
  if (!secret) return base::Fail(secret.error());

  Agreement a;
  a.server_hello = ServerHello(kAccepted, host_id, std::span<const uint8_t>(own->pub));
  a.server_hello.insert(a.server_hello.end(), extra.begin(), extra.end());
  // Runs after extra is appended, so the transcript hash covers those bytes too.
  a.keys = Schedule(*secret, psk, hello.raw, a.server_hello);
  OPENSSL_cleanse(secret->data(), secret->size());
  return a;
}

Key32 CodePSK(std::string_view code) {
  return crypto::Sha256({base::AsBytes(kPairLabel), base::AsBytes(code)});
}

bool ProofsEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The time taken must not tell how many leading bytes of a proof were right.
  return crypto::ConstantTimeEqual(a, b);
}

}  // namespace quillmere::wire
