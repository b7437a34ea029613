// Serving one link: the host's side of the handshake, then reading and
// opening records until the link ends.

#include "base/log.h"
#include "crypto/random.h"
#include "host/host.h"
#include "host/kinds.h"
#include "relay/moving.h"
#include "wire/cpace.h"
#include "wire/handshake.h"

namespace quillmere::host {

namespace {

constexpr int64_t kHandshakeFrame = 256;
constexpr int64_t kLinkFrame = 33'554'432;
constexpr int kPairingTries = 5;

base::Clock::time_point In(base::Duration d) {
  return base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(d);
}

}  // namespace

void Host::Serve(std::unique_ptr<wire::Framer> framer, const std::string& remote, bool relayed) {
  // A relayed link reads and writes through a framer that can later move to a direct path.
  if (relayed) framer = std::make_unique<relay::Moving>(std::shared_ptr<wire::Framer>(std::move(framer)), relay_grace_);
  auto link = std::make_shared<Link>(*this, std::move(framer), remote, relayed);
  // Peers that connect and never finish must not crowd real phones out: past
  // the limit, the link that has waited longest in its handshake is closed.
  std::shared_ptr<Link> oldest;
  {
    std::lock_guard lock(hs_mu_);
    if (handshaking_.size() >= kMaxHandshakes) {
      oldest = handshaking_.front();
      handshaking_.pop_front();
      oldest->in_handshake_ = false;
    }
    link->hs_at_ = handshaking_.insert(handshaking_.end(), link);
    link->in_handshake_ = true;
  }
  if (oldest) {
    base::Logf("link %s: too many links still in their handshake; closed the oldest", oldest->remote());
    oldest->CloseFramer();
  }
  link->Serve();
}

void Host::EndHandshake(Link* link) {
  std::lock_guard lock(hs_mu_);
  if (!link->in_handshake_) return;
  handshaking_.erase(link->hs_at_);
  link->in_handshake_ = false;
}

void Link::Serve() {
  struct Cleanup {
    Link& l;
    ~Cleanup() {
      l.h_.EndHandshake(&l);
      l.life_.Cancel();
      {
        std::lock_guard lock(l.slot_mu_);
        l.slot_cv_.notify_all();
      }
      l.h_.StatsRequest(&l, false);
      l.ReleaseAll();
      l.CloseFramer();
    }
  } cleanup{*this};

  f_->SetMaxFrame(kHandshakeFrame);
  if (base::Status s = Handshake(); !s) {
    base::Logf("link %s: %v", remote_, s.error());
    return;
  }
  h_.EndHandshake(this);
  f_->SetMaxFrame(kLinkFrame);

  auto self = shared_from_this();
  switch (h_.Add(self)) {
    case Host::Admission::kAdded:
      break;
    case Host::Admission::kPaused:
      base::Logf("link %s: this computer's Quillmere is paused", Who());
      SayPaused();
      return;
    case Host::Admission::kClosing:
      return;
  }
  added_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::now().time_since_epoch()).count());
  struct Leave {
    Link& l;
    ~Leave() {
      l.CloseFramer();
      l.h_.Remove(&l);
      l.Speed();  // the link's performance numbers
    }
  } leave{*this};

  auto close_on_error = [&] {
    if (auto* c = f_->AsClosesWithCode()) (void)c->CloseWith(3);
  };
  for (;;) {
    auto frame = ReadWithin(h_.silence_);
    if (!frame) {
      base::Logf("link %s: ended (%v)", Who(), frame.error());
      close_on_error();
      return;
    }
    auto record = rx_->Open(*frame);
    if (!record) {
      base::Logf("link %s: bad record (%v)", Who(), record.error());
      close_on_error();
      return;
    }
    if (record->kind >= kDirectOffer && record->kind <= kDirectGiveUp) {
      continue;  // this host offers no direct path
    }
    Received(record->kind, record->payload());
  }
}

base::Status Link::Refuse(uint8_t code, const std::string& reason) {
  (void)f_->WriteFrame(wire::ServerHello(code, h_.store_.HostID()));
  life_.SleepFor(std::chrono::milliseconds(300));
  return base::Failf("refused: %s", reason);
}

base::Status Link::Handshake() {
  (void)f_->SetReadDeadline(In(std::chrono::seconds(10)));
  auto first = f_->ReadFrame();
  if (!first) return base::Fail(first.error());
  auto hello = wire::ParseClientHello(*first);
  if (!hello) return base::Fail(hello.error());
  const auto& host_id = h_.store_.HostID();
  if (hello->version != wire::kProtocolVersion) return Refuse(wire::kRefusedVersion, "protocol version");

  pairing_ = hello->mode == wire::kModeCode || hello->mode == wire::kModeCPace;
  const std::string device_hex = base::HexEncode(hello->device_id);
  wire::Key32 psk{};
  base::Bytes extra;
  std::optional<std::string> secret;
  std::string source;
  bool ok = false;

  // However the handshake ends, a granted attempt is reported once.
  struct EndPairing {
    Link& l;
    const std::optional<std::string>& secret;
    const std::string& source;
    const std::string& device_hex;
    const bool& ok;
    ~EndPairing() {
      if (!secret) return;
      if (secret->size() == 10) {
        base::Logf("link %s: the setup code's one try %s", l.remote_, ok ? "paired" : "failed");
        if (l.h_.cfg_.setup_tried) l.h_.cfg_.setup_tried(*secret, ok, device_hex);
      }
      const int misses = l.h_.store_.EndPairing(source, ok);
      if (!ok) base::Logf("link %s: pairing failed (%d of %d)", l.remote_, misses, kPairingTries);
    }
  } end{*this, secret, source, device_hex, ok};

  if (pairing_) {
    source = PairingSource();
    auto granted = h_.store_.BeginPairing(source, hello->mode == wire::kModeCPace);
    if (!granted) {
      return Refuse(wire::kRefusedPairing, "pairing from " + source + ": " + granted.error().message());
    }
    secret = *granted;
    psk = wire::CodePSK(*secret);
    if (hello->mode == wire::kModeCPace) {
      wire::Key32 scalar{};
      crypto::Random(scalar);
      auto share = wire::X25519(scalar, wire::CPaceGenerator(*secret, hello->device_id, hello->nonce));
      if (!share) return base::Fail(share.error());
      auto k = wire::X25519(scalar, hello->cpace_share);
      if (!k) return base::Fail(base::Errorf("pairing (mode 2): %w", k.error()));
      psk = wire::CPacePSK(*k);
      extra.assign(share->begin(), share->end());
    }
  } else {
    device_ = h_.store_.Device(hello->device_id);
    if (!device_) {
      return Refuse(wire::kRefusedUnknownDevice,
                    "unknown device " + base::HexEncode(std::span(hello->device_id).first(4)));
    }
    auto key = base::HexDecode(device_->key);
    if (!key || key->size() != psk.size()) return base::Fail("the stored key of this device is damaged");
    std::copy(key->begin(), key->end(), psk.begin());
  }

  auto agreed = wire::AgreeWith(*hello, host_id, psk, extra);
  if (!agreed) return base::Fail(agreed.error());
  if (base::Status s = f_->WriteFrame(agreed->server_hello); !s) return s;
  if (base::Status s = f_->WriteFrame(agreed->keys.server_finished); !s) return s;

  const auto proof_time = hello->mode == wire::kModeCPace  ? std::chrono::seconds(8)
                          : hello->mode == wire::kModeCode ? std::chrono::seconds(2)
                                                           : std::chrono::seconds(10);
  (void)f_->SetReadDeadline(In(proof_time));
  auto proof = f_->ReadFrame();
  if (!proof) return base::Fail(proof.error());
  if (!wire::ProofsEqual(*proof, agreed->keys.client_finished)) {
    return base::Fail(pairing_ ? "wrong pairing code (a new one is up)" : "authentication failed");
  }

  {
    std::lock_guard lock(wmu_);
    tx_.emplace(agreed->keys.s2c);
  }
  rx_.emplace(agreed->keys.c2s);
  const auto relay = h_.Relay();
  if (pairing_) {
    // A key that did not reach the disk is never handed out.
    auto added = h_.store_.AddDevice(hello->device_id, "");
    if (!added) return base::Fail(base::Errorf("pairing: %w", added.error()));
    device_ = *added;
    auto key = base::HexDecode(device_->key);
    if (!key) return base::Fail("pairing: the new key is damaged");
    if (base::Status s = Send(kPaired, PairedPayload(*key, h_.store_.HostIDHex(), h_.cfg_.name, relay)); !s) {
      return s;
    }
    base::Logf("link %s: paired a new phone (%s\u2026)", remote_, device_hex.substr(0, 8));
  }
  if (base::Status s = Send(kHello, HelloPayload(h_.cfg_, h_.store_.HostIDHex(), h_.Caps(),
                                                 h_.InUseBesides(device_->id), relay));
      !s) {
    return s;
  }
  ok = true;
  base::Logf("link %s: established (%s\u2026)%s", remote_, device_hex.substr(0, 8),
             path() == Path::kRelay ? " via the relay" : "");
  return base::Ok();
}

}  // namespace quillmere::host
