// Serving one link: the host's side of the handshake, then reading and
// opening records until the link ends. Each step waits on the loop, so a
// link waiting for its peer holds no thread.

#include <algorithm>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/crypto/random.h"
#include "core/protocol/kinds.h"
#include "host/host.h"
#include "net/wire/cpace.h"
#include "net/wire/handshake.h"
#include "net/wire/moving.h"

namespace quillmere::host {

namespace {

constexpr int64_t kHandshakeFrame = 256;
constexpr int kPairingTries = 5;

}  // namespace

// A handshake in progress, and its pairing attempt, which is reported once
// however the handshake ends.
struct Host::Pairing {
  Pairing(Host& h, std::string from) : host(h), remote(std::move(from)) {}
  Host& host;
  std::string remote;
  std::string source;
  std::string device_hex;
  std::optional<std::string> secret;  // the code granted, once granted
  bool pairing = false;
  bool ok = false;
  wire::ClientHello hello;
  std::optional<wire::Agreement> agreed;
  std::optional<store::Device> device;
  bool finished = false;

  // dropped: the host closed the link to make room, so nothing was proved wrong.
  void Finish(bool dropped = false) {
    if (!secret || finished) return;
    finished = true;
    if (secret->size() == 10) {
      base::Logf("link %s: the setup code's one try %s", remote, ok ? "paired" : "failed");
      if (host.cfg_.setup_tried) host.cfg_.setup_tried(*secret, ok, device_hex);
    }
    if (dropped && !ok) {
      host.store_.DropPairing();
      base::Logf("link %s: the pairing attempt was dropped with its link; no miss counted", remote);
      return;
    }
    const int misses = host.store_.EndPairing(source, ok);
    if (!ok) base::Logf("link %s: pairing failed (%d of %d)", remote, misses, kPairingTries);
  }
};

std::shared_ptr<Link> Host::Adopt(std::unique_ptr<wire::Framer> framer, const std::string& remote, bool relayed) {
  // A relayed link reads and writes through a framer that can later move to a direct path.
  if (relayed) {
    framer = std::make_unique<wire::Moving>(std::shared_ptr<wire::Framer>(std::move(framer)), cfg_.waits.relay_grace);
  }
  auto link = NewLink(std::move(framer), remote, relayed);
  Start(link);
  return link;
}

void Host::Serve(std::unique_ptr<wire::Framer> framer, const std::string& remote, bool relayed) {
  Adopt(std::move(framer), remote, relayed)->done.WaitFor(base::Context::Background());
}

void Host::Start(const std::shared_ptr<Link>& link) {
  {
    std::lock_guard lock(serving_mu_);
    ++serving_;
  }
  // Peers that connect and never finish must not crowd real phones out: past
  // the limit, the link that has waited longest in its handshake is closed.
  const std::string source = link->PairingSource();
  if (auto dropped = roster_.Arrived(link, source)) {
    base::Logf("link %s: too many links still in their handshake; closed the oldest from %s", dropped->remote(),
               dropped->PairingSource());
    dropped->dropped.store(true);
    dropped->Close();
  }
  link->SetMaxFrame(kHandshakeFrame);
  link->Read(cfg_.waits.hello, life_.Guard([this, link](base::Result<base::Bytes> frame) {
    Hello(link, std::move(frame));
  }));
}

void Host::Refuse(const std::shared_ptr<Link>& link, uint8_t code, const std::string& reason) {
  link->SendRaw(wire::ServerHello(code, store_.HostID()));
  base::Logf("link %s: refused: %s", link->remote(), reason);
  link->EndAfter(cfg_.waits.refused);
}

void Host::Hello(const std::shared_ptr<Link>& link, base::Result<base::Bytes> first) {
  auto fail = [&](const base::Error& e) {
    base::Logf("link %s: %v", link->remote(), e);
    link->End();
  };
  if (!first) return fail(first.error());
  roster_.Greeted(link.get());
  auto hello = wire::ParseClientHello(*first);
  if (!hello) return fail(hello.error());
  const auto& host_id = store_.HostID();
  if (hello->version != wire::kProtocolVersion) return Refuse(link, wire::kRefusedVersion, "protocol version");

  auto p = std::make_shared<Pairing>(*this, link->remote());
  // Until the proof is awaited, any way out of here ends the attempt.
  struct Report {
    Pairing* p;
    ~Report() {
      if (p) p->Finish();
    }
  } report{p.get()};
  p->pairing = hello->mode == wire::kModeCode || hello->mode == wire::kModeCPace;
  link->pairing.store(p->pairing);
  p->device_hex = base::HexEncode(hello->device_id);
  p->hello = *hello;
  wire::Key32 psk{};
  base::Bytes extra;
  if (p->pairing) {
    p->source = link->PairingSource();
    auto granted = store_.BeginPairing(p->source, hello->mode == wire::kModeCPace);
    if (!granted) {
      return Refuse(link, wire::kRefusedPairing, "pairing from " + p->source + ": " + granted.error().message());
    }
    p->secret = *granted;
    psk = wire::CodePSK(*p->secret);
    if (hello->mode == wire::kModeCPace) {
      wire::Key32 scalar{};
      crypto::Random(scalar);
      auto share = wire::X25519(scalar, wire::CPaceGenerator(*p->secret, hello->device_id, hello->nonce));
      if (!share) return fail(share.error());
      auto k = wire::X25519(scalar, hello->cpace_share);
      if (!k) return fail(base::Errorf("pairing (mode 2): %w", k.error()));
      psk = wire::CPacePSK(*k);
      extra.assign(share->begin(), share->end());
    }
  } else {
    p->device = store_.Device(hello->device_id);
    if (!p->device) {
      return Refuse(link, wire::kRefusedUnknownDevice,
                    "unknown device " + base::HexEncode(std::span(hello->device_id).first(4)));
    }
    auto key = base::HexDecode(p->device->key);
    if (!key || key->size() != psk.size()) return fail(base::Error("the stored key of this device is damaged"));
    std::copy(key->begin(), key->end(), psk.begin());
  }

  auto agreed = wire::AgreeWith(*hello, host_id, psk, extra);
  if (!agreed) return fail(agreed.error());
  link->SendRaw(agreed->server_hello);
  link->SendRaw(base::Bytes(agreed->keys.server_finished.begin(), agreed->keys.server_finished.end()));
  p->agreed = std::move(*agreed);
  // The phone's proof is a round trip away, and it will likely watch: the
  // encoder gets ready meanwhile rather than after it asks for pictures.
  picture_.Ready(link->RelayLimited());

  const auto proof_time = hello->mode == wire::kModeCPace  ? std::chrono::seconds(8)
                          : hello->mode == wire::kModeCode ? std::chrono::seconds(2)
                                                           : std::chrono::seconds(10);
  report.p = nullptr;
  link->Read(proof_time, life_.Guard([this, link, p](base::Result<base::Bytes> frame) {
    Proof(link, p, std::move(frame));
  }));
}

void Host::Proof(const std::shared_ptr<Link>& link, const std::shared_ptr<Pairing>& p,
                 base::Result<base::Bytes> proof) {
  struct Report {
    Pairing& p;
    const Link& link;
    ~Report() { p.Finish(link.dropped.load()); }
  } report{*p, *link};
  auto fail = [&](const base::Error& e) {
    base::Logf("link %s: %v", link->remote(), e);
    link->End();
  };
  if (!proof) return fail(proof.error());
  const wire::Keys& keys = p->agreed->keys;
  if (!wire::ProofsEqual(*proof, keys.client_finished)) {
    return fail(base::Error(p->pairing ? "wrong pairing code (a new one is up)" : "authentication failed"));
  }
  const auto relay = Relay();
  if (p->pairing) {
    // A key that did not reach the disk is never handed out.
    auto added = store_.AddDevice(p->hello.device_id, "");
    if (!added) return fail(base::Errorf("pairing: %w", added.error()));
    p->device = *added;
    if (cfg_.paired) cfg_.paired(added->id);
  }
  link->Established(keys, *p->device);
  if (p->pairing) {
    auto key = base::HexDecode(p->device->key);
    if (!key) return fail(base::Error("pairing: the new key is damaged"));
    if (base::Status s = link->Send(protocol::kPaired, PairedPayload(*key, store_.HostIDHex(), cfg_.name, relay)); !s) {
      return fail(s.error());
    }
    base::Logf("link %s: paired a new phone (%s\u2026)", link->remote(), p->device_hex.substr(0, 8));
  }
  // The worker's words follow the host's own; asking stamps the link with the worker's generation.
  std::vector<std::string> caps = Caps();
  for (auto& word : WorkerCaps(link.get())) {
    if (std::find(caps.begin(), caps.end(), word) == caps.end()) caps.push_back(std::move(word));
  }
  if (base::Status s = link->Send(protocol::kHello, HelloPayload(cfg_, store_.HostIDHex(), caps,
                                                       picture_.InUseBesides(p->device->id), relay));
      !s) {
    return fail(s.error());
  }
  p->ok = true;
  base::Logf("link %s: established (%s\u2026)%s", link->remote(), p->device_hex.substr(0, 8),
             link->path() == Path::kRelay ? " via the relay" : "");
  p->Finish();
  Admit(link);
}

void Host::Admit(const std::shared_ptr<Link>& link) {
  roster_.Handshaken(link.get());
  link->SetMaxFrame(wire::kDefaultMaxFrame);
  switch (roster_.Add(link)) {
    case Roster::Admission::kAdded:
      break;
    case Roster::Admission::kPaused:
      base::Logf("link %s: this computer's Quillmere is paused", link->Who());
      SayPaused(link);
      return;
    case Roster::Admission::kClosing:
      link->End();
      return;
  }
  link->Added();
  ToFeatures([&] { features_.Linked(link); });
  Delegate(link);
  ReadNext(link);
}

void Host::ReadNext(const std::shared_ptr<Link>& link) {
  link->Read(cfg_.waits.silence, life_.Guard([this, link](base::Result<base::Bytes> frame) {
    if (link->Ended()) return;
    if (!frame) {
      base::Logf("link %s: ended (%v)", link->Who(), frame.error());
      link->End(true);
      return;
    }
    auto record = link->Open(std::move(*frame));
    if (!record) {
      base::Logf("link %s: bad record (%v)", link->Who(), record.error());
      link->End(true);
      return;
    }
    // JSON nested past what any record holds is refused here, once for every
    // kind, before a feature or the link's own handling makes a value of it.
    if (base::JsonTooDeep(base::AsText(record->payload()))) {
      base::Logf("link %s: record 0x%02x refused: %v", link->Who(), record->kind, base::ErrJsonTooDeep());
      ReadNext(link);
      return;
    }
    // The upgrade's records first; a DIRECT_SWITCH holds the reads until the link has moved.
    switch (record->kind) {
      case protocol::kDirectOffer:
        upgrade_.Offer(link, record->payload());
        break;
      case protocol::kDirectGiveUp:
        upgrade_.GaveUp(link, record->payload());
        break;
      case protocol::kDirectSwitch:
        upgrade_.Switched(link, life_.Guard([this, link](base::Status st) {
          if (!st) {
            base::Logf("link %s: ended (%v)", link->Who(), st.error());
            link->End(true);
            return;
          }
          PathToWorker(*link);
          ReadNext(link);
        }));
        return;
      case protocol::kDirectAnswer:
        break;
      default:
        // A paste goes to the worker's clipboard when it can take it, and the host then types nothing.
        if (record->kind == protocol::kPasteText) link->paste_to_worker.store(WorkerPastes(*link));
        if (record->kind != protocol::kPasteText || !link->paste_to_worker.load()) {
          // A kind the worker also hears keeps its buffer for it.
          Received(link, record->kind, record->payload(),
                   work_.carried.to_worker[record->kind] ? nullptr : &record->plaintext);
        }
        Tee(*link, record->kind, record->payload());
    }
    ReadNext(link);
  }));
}

void Host::Ended(Link& link) {
  roster_.Handshaken(&link);
  auto self = link.shared_from_this();
  stats_.Request(self, false);
  link.input().ReleaseAll();
  if (roster_.Remove(&link)) {
    picture_.Remove(self);
    ToFeatures([&] { features_.Unlinked(self); });
    Speed(link);
  } else if (link.plain()) {
    ToFeatures([&] { features_.Unlinked(self); });
  }
  Undelegate(link);
  link.done.Set();
  std::lock_guard lock(serving_mu_);
  if (--serving_ == 0) serving_cv_.notify_all();
}

}  // namespace quillmere::host
