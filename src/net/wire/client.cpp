#include "net/wire/client.h"

#include <openssl/crypto.h>

#include <cstring>

#include "core/base/format.h"
#include "core/crypto/random.h"
#include "net/wire/cpace.h"

namespace quillmere::wire {

const base::Error& ErrProofFailed() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("the computer's proof does not match"));
  return e;
}

base::Result<ClientHandshake> ClientHandshake::KnownDevice(const DeviceId& id,
                                                           std::span<const uint8_t> key) {
  if (key.size() != 32) return base::Failf("device key of %d bytes, want 32", key.size());
  Key32 psk;
  std::memcpy(psk.data(), key.data(), psk.size());
  return Begin(kModeKnownDevice, id, psk, {});
}

base::Result<ClientHandshake> ClientHandshake::WithCode(const DeviceId& id, std::string_view code) {
  return Begin(kModeCode, id, CodePSK(code), {});
}

base::Result<ClientHandshake> ClientHandshake::WithCPace(const DeviceId& id, std::string_view code) {
  return Begin(kModeCPace, id, Key32{}, code);
}

base::Result<ClientHandshake> ClientHandshake::Begin(uint8_t mode, const DeviceId& id, Key32 psk,
                                                     std::string_view code) {
  ClientHandshake c;
  c.mode_ = mode;
  c.psk_ = psk;
  auto eph = crypto::GenerateP256();
  if (!eph) return base::Fail(eph.error());
  c.eph_ = std::move(*eph);
  std::array<uint8_t, 32> nonce;
  crypto::Random(nonce);

  Bytes& h = c.hello_;
  h.reserve(kCPaceHelloSize);
  h.insert(h.end(), kHelloMagic.begin(), kHelloMagic.end());
  h.push_back(kProtocolVersion);
  h.push_back(mode);
  h.insert(h.end(), id.begin(), id.end());
  h.insert(h.end(), c.eph_.pub.begin(), c.eph_.pub.end());
  h.insert(h.end(), nonce.begin(), nonce.end());
  if (mode == kModeCPace) {
    crypto::Random(c.cpace_scalar_);
    auto share = X25519(c.cpace_scalar_, CPaceGenerator(code, id, nonce));
    // A generator that cannot give a share leaves zeros, which the host refuses.
    const Key32 sent = share ? *share : Key32{};
    h.insert(h.end(), sent.begin(), sent.end());
  }
  return c;
}

base::Status ClientHandshake::ReadServerHello(std::span<const uint8_t> frame,
                                              std::optional<DeviceId> expected_host) {
  if (frame.size() < 22 || base::AsText(frame.first(4)) != kHelloMagic) {
    return base::Fail("not a computer's hello");
  }
  std::memcpy(host_id_.data(), frame.data() + 6, host_id_.size());
  if (expected_host && *expected_host != host_id_) {
    return base::Failf("another computer answered (%s)", base::HexEncode(host_id_));
  }
  if (frame[5] != kAccepted) {
    return base::Fail(base::Error(base::Sprintf("refused by the computer (code %d)", frame[5]))
                          .WithDetail(std::make_shared<RefusedDetail>(frame[5])));
  }
  if (frame.size() != (mode_ == kModeCPace ? kCPaceHelloSize : kHelloSize)) {
    return base::Fail("not a server hello");
  }
  auto host_key = crypto::DecodeP256(frame.subspan(22, 65));
  if (!host_key) return base::Fail(base::Errorf("host key: %w", host_key.error()));
  auto secret = crypto::EcdhP256(eph_.key.get(), host_key->get());
  if (!secret) return base::Fail(secret.error());

  Key32 psk = psk_;
  bool cpace_ok = true;
  if (mode_ == kModeCPace) {
    auto k = X25519(cpace_scalar_, frame.subspan(119, 32));
    OPENSSL_cleanse(cpace_scalar_.data(), cpace_scalar_.size());
    // A failed exchange shows up as a failed proof, like a wrong code.
    if (k) {
      psk = CPacePSK(*k);
    } else {
      cpace_ok = false;
    }
  }
  keys_ = Schedule(*secret, psk, hello_, frame);
  OPENSSL_cleanse(secret->data(), secret->size());
  OPENSSL_cleanse(psk.data(), psk.size());
  scheduled_ = cpace_ok;
  return base::Ok();
}

base::Result<Key32> ClientHandshake::CheckServerFinished(std::span<const uint8_t> frame) {
  if (!scheduled_ || !ProofsEqual(frame, keys_.server_finished)) return base::Fail(ErrProofFailed());
  return keys_.client_finished;
}

base::Result<Keys> Handshake(Framer& framer, ClientHandshake& client,
                             std::optional<DeviceId> expected_host) {
  framer.SetMaxFrame(kHandshakeMaxFrame);
  if (auto st = framer.WriteFrame(client.hello()); !st) return base::Fail(st.error());
  auto server_hello = framer.ReadFrame();
  if (!server_hello) return base::Fail(server_hello.error());
  if (auto st = client.ReadServerHello(*server_hello, expected_host); !st) return base::Fail(st.error());
  auto server_finished = framer.ReadFrame();
  if (!server_finished) return base::Fail(server_finished.error());
  auto proof = client.CheckServerFinished(*server_finished);
  if (!proof) return base::Fail(proof.error());
  if (auto st = framer.WriteFrame(*proof); !st) return base::Fail(st.error());
  framer.SetMaxFrame(0);
  return client.keys();
}

}  // namespace quillmere::wire
