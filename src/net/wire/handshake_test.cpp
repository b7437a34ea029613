/*
 * Plays both ends of the handshake against each other and checks that they reach the same keys, or
 * fail with the expected error. RunHost serves the host's side over any Framer, and HostTask runs
 * it on a thread over one end of a FakeFramer pair while the test body drives the other end. The
 * frames go in a fixed order: client hello, server hello, server proof, client proof. The host's
 * outcome belongs to its thread until Join returns. Parsing, layouts and the key schedule are
 * tested without a carrier, and the last test rebuilds the client on OpenSSL, so that an error
 * shared by both library sides cannot cancel itself out.
 */
#include "net/wire/handshake.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "core/base/bytes.h"
#include "core/base/format.h"
#include "core/crypto/ecdh.h"
#include "core/crypto/hash.h"
#include "core/crypto/random.h"
#include "net/wire/client.h"
#include "net/wire/cpace.h"
#include "net/wire/fake_framer.h"
#include "net/wire/record.h"
#include "net/wire/tcp_framer.h"

namespace quillmere::wire {
namespace {

using base::Bytes;

const DeviceId kHostId = {0x48, 0x4f, 0x53, 0x54, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const DeviceId kPhoneId = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const Key32 kDeviceKey = {0x5e, 0xc7, 0xe7};
constexpr char kCode[] = "K7QM2XPA";

// What the host knows: its id, its paired devices and the code on offer
// (none: the store refuses pairing attempts now).
struct HostSetup {
  std::map<DeviceId, Key32> devices = {{kPhoneId, kDeviceKey}};
  std::optional<std::string> code = kCode;
};

// The keys are filled in only after the client's proof has matched; after a refusal or failure
// they keep their zero bytes.
struct HostOutcome {
  base::Status status;
  Keys keys;
};

// The result of the write is dropped on purpose: the status reports why the host refused, even
// when the client can no longer be reached.
base::Status Refuse(Framer& f, uint8_t code, std::string reason) {
  (void)f.WriteFrame(ServerHello(code, kHostId));
  return base::Fail("refused: " + reason);
}

// The host's side of the handshake as the link serves it, without the store.
HostOutcome RunHost(Framer& f, const HostSetup& setup) {
  HostOutcome out;
  auto run = [&]() -> base::Status {
    // The cap has to be set before the first read, because the hello comes from a peer that has
    // proved nothing yet. The longest valid hello, 151 bytes, fits under 256.
    f.SetMaxFrame(kHandshakeMaxFrame);
    (void)f.SetReadDeadline(base::Clock::now() + kHelloTimeout);
    auto frame = f.ReadFrame();
    if (!frame) return base::Fail(frame.error());
    auto hello = ParseClientHello(*frame);
    if (!hello) return base::Fail(hello.error());
    // The version is judged before the mode, the device or the code on offer, so a hello of
    // another version gets code 3 whatever else it carries.
    if (hello->version != kProtocolVersion) return Refuse(f, kRefusedVersion, "protocol version");
    const bool pairing = hello->mode == kModeCode || hello->mode == kModeCPace;
    Key32 psk{};
    Bytes extra;
    if (pairing) {
      if (!setup.code) return Refuse(f, kRefusedPairing, "pairing from test: closed");
      psk = CodePSK(*setup.code);
      // The generator depends on the client's device id and nonce as well as the code, so the host
      // can compute its share only after reading the hello. One fresh scalar makes both the share
      // that is sent and the common value that CPacePSK turns into the key. Until this branch is
      // done nothing has been written, so an error here ends the run without an answer.
      if (hello->mode == kModeCPace) {
        Key32 y;
        crypto::Random(y);
        auto share = X25519(y, CPaceGenerator(*setup.code, hello->device_id, hello->nonce));
        if (!share) return base::Fail(share.error());
        auto k = X25519(y, hello->cpace_share);
        if (!k) return base::Fail(base::Errorf("pairing (mode 2): %w", k.error()));
        psk = CPacePSK(*k);
        extra.assign(share->begin(), share->end());
      }
    } else {
      // Every mode other than 1 and 2 ends up here, so a hello of mode 3 is looked up by its
      // device id like one of mode 0.
      auto it = setup.devices.find(hello->device_id);
      if (it == setup.devices.end()) {
        return Refuse(f, kRefusedUnknownDevice,
                      "unknown device " + base::HexEncode(std::span(hello->device_id).first(4)));
      }
      psk = it->second;
    }
    // AgreeWith is where the client's P-256 key is first used. It runs before any accepting frame
    // is written, so a malformed key gets no reply at all.
    auto agreed = AgreeWith(*hello, kHostId, psk, extra);
    if (!agreed) return base::Fail(agreed.error());
    if (auto st = f.WriteFrame(agreed->server_hello); !st) return st;
    // The host proves itself first. The client can then detect a wrong secret before it sends a
    // proof of its own.
    if (auto st = f.WriteFrame(agreed->keys.server_finished); !st) return st;
    (void)f.SetReadDeadline(base::Clock::now() + ProofTimeout(hello->mode));
    auto proof = f.ReadFrame();
    if (!proof) return base::Fail(proof.error());
    // This is the first point where the host can notice a wrong code or device key: a different
    // pre-shared key changes the proofs but raises no error in the steps before.
    if (!ProofsEqual(*proof, agreed->keys.client_finished)) {
      return base::Fail(pairing ? "wrong pairing code (a new one is up)" : "authentication failed");
    }
    out.keys = agreed->keys;
    return base::Ok();
  };
  out.status = run();
  return out;
}

// Runs the host on its own task over one end of a carrier.
class HostTask {
 public:
  // Both framers are stored before the thread starts, since RunHost uses host_ at once. The setup
  // is captured by value, so the caller's copy may go away while the host runs.
  explicit HostTask(HostSetup setup = {}) {
    auto [host, client] = FakeFramer::Pair();
    host_ = std::move(host);
    client_ = std::move(client);
    thread_ = std::thread([this, setup] { outcome_ = RunHost(*host_, setup); });
  }
  ~HostTask() { Join(); }
  // Moves the host's read deadline to two seconds from now, then waits for the thread. A second
  // call finds nothing to join and returns the stored outcome, which is why a test may call this
  // and still leave the destructor to run. The reference is valid only as long as the HostTask.
  HostOutcome& Join() {
    if (thread_.joinable()) {
      (void)host_->SetReadDeadline(base::Clock::now() + std::chrono::seconds(2));
      thread_.join();
    }
    return outcome_;
  }
  // Ends the host's wait for a proof that will not come.
  void CloseCarrier() { (void)host_->Close(); }
  FakeFramer& client() { return *client_; }
  FakeFramer& host() { return *host_; }

 private:
  std::unique_ptr<FakeFramer> host_, client_;
  HostOutcome outcome_;
  std::thread thread_;
};

// Only one of the two secrets is used: the code in modes 1 and 2, the key in every other mode.
// Callers can pass an empty value for the other.
base::Result<ClientHandshake> MakeClient(uint8_t mode, const DeviceId& id, std::string_view code,
                                         const Key32& key) {
  switch (mode) {
    case kModeCode:
      return ClientHandshake::WithCode(id, code);
    case kModeCPace:
      return ClientHandshake::WithCPace(id, code);
    default:
      return ClientHandshake::KnownDevice(id, key);
  }
}

// Makes a hello whose key, nonce and id are all zero, which is enough for the parser but not for
// AgreeWith. The size must be at least 4, as the magic is copied without a check; a size of 5
// yields a version but no mode byte.
Bytes Hello(size_t size, uint8_t mode, uint8_t version = 1) {
  Bytes b(size, 0);
  std::memcpy(b.data(), "PBLK", 4);
  if (size > 4) b[4] = version;
  if (size > 5) b[5] = mode;
  return b;
}

TEST(ParseClientHello, LengthFollowsMode) {
  // The length must match the mode in both directions: 119 bytes fail in mode 2, and 151 bytes
  // fail in mode 0. The 5-byte frame ends just before the mode byte, so the parser has to check
  // the size before it reads byte 5. The frame of 119 zero bytes has a valid length and fails on
  // its magic.
  struct Case {
    Bytes frame;
    bool ok;
  } cases[] = {
      {Hello(119, 0), true},
      {Hello(119, 1), true},
      {Hello(151, 2), true},
      {Hello(119, 3), true},  // any other mode: a known device, 119 bytes
      {Hello(119, 1, 2), true},  // the version is the caller's to judge
      {Hello(118, 0), false},
      {Hello(120, 0), false},
      {Hello(118, 1), false},
      {Hello(120, 1), false},
      {Hello(119, 2), false},
      {Hello(151, 0), false},
      {Hello(5, 0), false},
      {Bytes(119, 0), false},
      {{}, false},
  };
  for (const auto& c : cases) {
    auto h = ParseClientHello(c.frame);
    const std::string what = base::Sprintf("size %d mode %d", c.frame.size(), c.frame.size() > 5 ? c.frame[5] : -1);
    ASSERT_EQ(bool(h), c.ok) << what;
    if (!c.ok) {
      EXPECT_EQ(h.error().message(), "not a client hello") << what;
    }
  }

  Bytes frame = Hello(151, 2);
  // Each byte from 6 on holds its own offset, so a field cut at the wrong place shows up as a
  // shifted value. The id covers 6 to 21, the key 22 to 86, the nonce 87 to 118 and the share 119
  // to 150, all of which fit in a byte.
  for (size_t i = 6; i < frame.size(); ++i) frame[i] = uint8_t(i);
  auto h = ParseClientHello(frame).value();
  EXPECT_EQ(h.raw, frame);
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.device_id[0], 6);
  EXPECT_EQ(h.device_id[15], 21);
  EXPECT_EQ(h.eph_pub, Bytes(frame.begin() + 22, frame.begin() + 87));
  EXPECT_EQ(h.nonce, Bytes(frame.begin() + 87, frame.begin() + 119));
  EXPECT_EQ(h.cpace_share, Bytes(frame.begin() + 119, frame.end()));
  EXPECT_TRUE(ParseClientHello(Hello(119, 1)).value().cpace_share.empty());
}

TEST(ServerHello, Layouts) {
  for (uint8_t code : {kRefusedUnknownDevice, kRefusedPairing, kRefusedVersion}) {
    const Bytes h = ServerHello(code, kHostId);
    ASSERT_EQ(h.size(), 119u);
    EXPECT_EQ(base::AsText(std::span(h).first(4)), "PBLK");
    EXPECT_EQ(h[4], 1);
    EXPECT_EQ(h[5], code);
    EXPECT_TRUE(std::equal(kHostId.begin(), kHostId.end(), h.begin() + 6));
    // The 97 zero bytes are the 65 of the key and the 32 of the nonce, so a refusal is as long as
    // an accepting hello without a share.
    EXPECT_EQ(Bytes(h.begin() + 22, h.end()), Bytes(97, 0));
  }
  // This is not a point on the curve: ServerHello copies the key it is given and does not check
  // it.
  const Bytes key(65, 4);
  const Bytes a = ServerHello(kAccepted, kHostId, std::span<const uint8_t>(key));
  ASSERT_EQ(a.size(), 119u);
  EXPECT_EQ(Bytes(a.begin() + 22, a.begin() + 87), key);
  EXPECT_NE(Bytes(a.begin() + 87, a.end()), Bytes(32, 0));  // the host's fresh nonce
}

TEST(Schedule, MatchesIndependentReference) {
  // HKDF and HMAC values from a separate implementation of the schedule.
  const Keys k = Schedule(Bytes(32, 0x11), Bytes(32, 0x22), Bytes(119, 0x01), Bytes(151, 0x02));
  // Fixed values also pin the order of the four outputs. If c2s and s2c changed places in
  // Schedule, two library sides would still agree with each other, but these lines would fail.
  EXPECT_EQ(base::HexEncode(k.c2s), "55db959d108b795acd854dfe16d2662de0762f926c340b2c948aeb2bdea7c445");
  EXPECT_EQ(base::HexEncode(k.s2c), "ad134329a2cb026c6c717801b3568360abf787f803aa902008c8f9b082cc33ae");
  EXPECT_EQ(base::HexEncode(k.server_finished), "874ade6dd520d7929be41e868eaa457b462c2771a78dd063d742c133b9c5bb5c");
  EXPECT_EQ(base::HexEncode(k.client_finished), "00edbdedf58819f4b5697e11090b79e2197c6bac0ec3b67f69f12ae4b8f2a48f");
  EXPECT_EQ(base::HexEncode(CodePSK("ABCD2345")),
            "a2d6b4cecee094798080a86a4feb95c5e3adad990e7e1f77722a6823c45e9aed");
}

TEST(Schedule, EveryInputByteChangesAllKeys) {
  const Bytes secret(32, 1), psk(32, 2), ch(119, 3), sh(151, 4);
  const Keys base_keys = Schedule(secret, psk, ch, sh);
  const Keys again = Schedule(secret, psk, ch, sh);
  EXPECT_EQ(base_keys.c2s, again.c2s);
  EXPECT_EQ(base_keys.client_finished, again.client_finished);
  // The directions need different keys because each Record counts from zero and uses the counter
  // as its nonce; one shared key would repeat a nonce with the first reply.
  EXPECT_NE(base_keys.c2s, base_keys.s2c);

  struct Case {
    const char* what;
    int which;
    size_t at;
  } cases[] = {{"secret", 0, 31}, {"psk", 1, 0}, {"client hello", 2, 118}, {"server hello", 3, 150}};
  for (const auto& c : cases) {
    Bytes in[4] = {secret, psk, ch, sh};
    // One bit is flipped in one byte of each input. Offsets 31, 118 and 150 are the last bytes of
    // the secret and the two hellos, so a schedule that cut one of them short would be caught.
    in[c.which][c.at] ^= 1;
    const Keys k = Schedule(in[0], in[1], in[2], in[3]);
    EXPECT_NE(k.c2s, base_keys.c2s) << c.what;
    EXPECT_NE(k.s2c, base_keys.s2c) << c.what;
    EXPECT_NE(k.server_finished, base_keys.server_finished) << c.what;
    EXPECT_NE(k.client_finished, base_keys.client_finished) << c.what;
  }
}

TEST(Handshake, BothSidesAgreeInEveryMode) {
  for (uint8_t mode : {kModeKnownDevice, kModeCode, kModeCPace}) {
    SCOPED_TRACE(base::Sprintf("mode %d", mode));
    HostTask host;
    auto client = MakeClient(mode, kPhoneId, kCode, kDeviceKey).value();
    EXPECT_EQ(client.hello().size(), mode == kModeCPace ? 151u : 119u);
    auto keys = Handshake(host.client(), client, kHostId);
    ASSERT_TRUE(keys) << keys.error().message();
    // Join has to come before out.keys and the host's written sizes are read, since the host's
    // thread fills them in.
    HostOutcome& out = host.Join();
    ASSERT_TRUE(out.status) << out.status.error().message();
    EXPECT_EQ(keys->c2s, out.keys.c2s);
    EXPECT_EQ(keys->s2c, out.keys.s2c);
    EXPECT_EQ(client.host_id(), kHostId);
    // The accepting server hello is one frame, 151 bytes with the share in mode 2.
    EXPECT_EQ(host.host().written_sizes(),
              (std::deque<size_t>{mode == kModeCPace ? 151u : 119u, 32u}));

    // Records flow both ways, each direction under its own key.
    Record client_tx(keys->c2s), client_rx(keys->s2c), host_tx(out.keys.s2c), host_rx(out.keys.c2s);
    const Bytes ping = {1, 2, 3};
    auto at_host = host_rx.Open(client_tx.Seal(0x42, ping));
    ASSERT_TRUE(at_host);
    EXPECT_EQ(Bytes(at_host->payload().begin(), at_host->payload().end()), ping);
    auto at_client = client_rx.Open(host_tx.Seal(0x05, {}));
    ASSERT_TRUE(at_client);
    EXPECT_EQ(at_client->kind, 0x05);
    Record wrong_way(keys->c2s);
    EXPECT_FALSE(wrong_way.Open(host_tx.Seal(0x05, {})));
  }
}

TEST(Handshake, OverTheLinkPortsTcpFramer) {
  // Port 0 lets the system pick a free port; the client asks the listener which one it got.
  auto listener = ListenTcp("127.0.0.1:0").value();
  HostOutcome out;
  std::unique_ptr<TcpFramer> host_side;
  std::thread host([&] {
    host_side = std::make_unique<TcpFramer>(listener->Accept().value());
    out = RunHost(*host_side, {});
    // Whatever happens here, the client's reads end.
    struct Closer {
      TcpFramer& f;
      ~Closer() { (void)f.Close(); }
    } closer{*host_side};
    if (!out.status) return;
    // The handshake's cap of 256 bytes must be lifted before records flow, as the client's payload
    // alone is 100000 bytes.
    host_side->SetMaxFrame(0);
    // The host's first record, then an echo of the client's.
    Record tx(out.keys.s2c), rx(out.keys.c2s);
    // A failed ASSERT leaves only this lambda, not the test. The closer declared above then closes
    // the connection, so the main thread is not left waiting in ReadFrame.
    ASSERT_TRUE(host_side->WriteFrame(tx.Seal(0x01, base::AsBytes("{}"))));
    auto frame = host_side->ReadFrame();
    ASSERT_TRUE(frame);
    auto got = rx.Open(std::move(*frame));
    ASSERT_TRUE(got);
    ASSERT_TRUE(host_side->WriteFrame(tx.Seal(got->kind, got->payload())));
  });
  TcpFramer client_side(DialTcp(base::Context::Background(), "127.0.0.1:" + std::to_string(listener->Port()), std::chrono::seconds(5)).value());
  auto client = ClientHandshake::WithCPace(kPhoneId, kCode).value();
  ASSERT_TRUE(client_side.SetReadDeadline(base::Clock::now() + std::chrono::seconds(10)));
  auto keys = Handshake(client_side, client, kHostId);
  ASSERT_TRUE(keys) << keys.error().message();
  Record tx(keys->c2s), rx(keys->s2c);
  // The host's first record must be opened before the echo: the receiving Record counts along with
  // the sender, and the echo is sealed under the next counter.
  auto hello = rx.Open(client_side.ReadFrame().value());
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->kind, 0x01);
  ASSERT_TRUE(client_side.WriteFrame(tx.Seal(0x42, Bytes(100000, 7))));
  auto echo = rx.Open(client_side.ReadFrame().value());
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->kind, 0x42);
  EXPECT_EQ(Bytes(echo->payload().begin(), echo->payload().end()), Bytes(100000, 7));
  host.join();
  EXPECT_TRUE(out.status) << out.status.error().message();
}

TEST(Handshake, WrongSecretFailsOnlyAtTheFinishedCheck) {
  const Key32 stale_key = {0xba, 0xd0};
  struct Case {
    uint8_t mode;
    std::string code;
    Key32 key;
    std::string host_says;
  } cases[] = {
      {kModeKnownDevice, "", stale_key, "authentication failed"},
      {kModeCode, "K7QM2XPB", {}, "wrong pairing code (a new one is up)"},
      {kModeCPace, "K7QM2XPB", {}, "wrong pairing code (a new one is up)"},
      {kModeCPace, "K7QM2XP", {}, "wrong pairing code (a new one is up)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("mode %d code %q", c.mode, c.code));
    HostTask host;
    auto client = MakeClient(c.mode, kPhoneId, c.code, c.key).value();
    // The frames are passed by hand instead of through Handshake, so the test can carry on after
    // the client has rejected the host's proof.
    ASSERT_TRUE(host.client().WriteFrame(client.hello()));
    auto server_hello = host.client().ReadFrame().value();
    // The server hello is accepted: nothing before the proofs tells the client.
    ASSERT_TRUE(client.ReadServerHello(server_hello, kHostId));
    auto checked = client.CheckServerFinished(host.client().ReadFrame().value());
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().Is(ErrProofFailed()));
    // A client that sends its proof anyway fails the host's check.
    ASSERT_TRUE(host.client().WriteFrame(client.keys().client_finished));
    HostOutcome& out = host.Join();
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message(), c.host_says);
  }
}

TEST(Handshake, RefusalsAre119BytesInEveryMode) {
  const DeviceId stranger = {0xab, 0xcd, 0x01, 0x23};
  struct Case {
    uint8_t mode;
    uint8_t version;
    DeviceId id;
    bool pairing_open;
    uint8_t code;
    std::string host_says;
  } cases[] = {
      {kModeKnownDevice, 1, stranger, true, 1, "refused: unknown device abcd0123"},
      {3, 1, stranger, true, 1, "refused: unknown device abcd0123"},
      {kModeCode, 1, kPhoneId, false, 2, "refused: pairing from test: closed"},
      {kModeCPace, 1, kPhoneId, false, 2, "refused: pairing from test: closed"},
      {kModeCPace, 2, kPhoneId, true, 3, "refused: protocol version"},
      {kModeKnownDevice, 0, kPhoneId, true, 3, "refused: protocol version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host_says + base::Sprintf(" (mode %d)", c.mode));
    HostSetup setup;
    if (!c.pairing_open) setup.code.reset();
    HostTask host(setup);
    // ClientHandshake has no constructor for mode 3, so that case starts from a known-device hello
    // and gets its mode byte overwritten below.
    auto client = MakeClient(c.mode == 3 ? kModeKnownDevice : c.mode, c.id, kCode, kDeviceKey).value();
    // A copy is patched and the client keeps its original hello. The difference does no harm here,
    // because a refusal ends the exchange before any proof is computed over the transcript.
    Bytes hello = client.hello();
    hello[4] = c.version;
    hello[5] = c.mode;
    ASSERT_TRUE(host.client().WriteFrame(hello));
    HostOutcome& out = host.Join();
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message(), c.host_says);

    // One frame of 119 bytes is the whole answer, even to a 151-byte hello: no share is appended
    // and no server proof follows.
    ASSERT_EQ(host.host().written_sizes(), std::deque<size_t>{119});
    auto refusal = host.client().ReadFrame().value();
    EXPECT_EQ(Bytes(refusal.begin() + 22, refusal.end()), Bytes(97, 0));
    auto read = client.ReadServerHello(refusal);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), base::Sprintf("refused by the computer (code %d)", c.code));
    ASSERT_NE(read.error().As<RefusedDetail>(), nullptr);
    EXPECT_EQ(read.error().As<RefusedDetail>()->code, c.code);
  }
}

TEST(Handshake, BadHellosGetNothingBack) {
  struct Case {
    const char* what;
    Bytes hello;
    std::string host_says;
  } cases[] = {
      {"short frame", Hello(5, 0), "not a client hello"},
      {"off-curve key", [] { Bytes h = Hello(119, 0); h[22] = 4; h[23] = 1; return h; }(),
       "client key: invalid P-256 public key: not on the curve"},
      {"compressed key", [] { Bytes h = Hello(119, 1); h[22] = 2; return h; }(),
       "client key: invalid P-256 public key: not an uncompressed point"},
      {"over 256 bytes", Bytes(300, 'P'), "frame of 300 bytes"},
  };
  for (const auto& c : cases) {
    HostTask host;
    Bytes hello = c.hello;
    // The paired id lets the mode-0 hello pass the device lookup, so that it fails on its key and
    // not as an unknown device. The 5-byte frame has no room for an id, and the 300-byte frame is
    // left as it is because its size alone must stop it.
    if (hello.size() >= kHelloSize && hello.size() < 256) std::memcpy(hello.data() + 6, kPhoneId.data(), 16);
    ASSERT_TRUE(host.client().WriteFrame(hello));
    HostOutcome& out = host.Join();
    ASSERT_FALSE(out.status) << c.what;
    EXPECT_EQ(out.status.error().message(), c.host_says) << c.what;
    // Unlike an unknown device or a closed pairing, a malformed hello does not even get a refusal.
    EXPECT_TRUE(host.host().written_sizes().empty()) << c.what;
  }
}

TEST(Handshake, Mode3AuthenticatesAsKnownDevice) {
  // A client speaking mode 3 is a known device: the PSK is the device key.
  HostTask host;
  auto eph = crypto::GenerateP256().value();
  Bytes hello = Hello(119, 3);
  std::memcpy(hello.data() + 6, kPhoneId.data(), 16);
  std::memcpy(hello.data() + 22, eph.pub.data(), 65);
  ASSERT_TRUE(host.client().WriteFrame(hello));
  auto server_hello = host.client().ReadFrame().value();
  ASSERT_EQ(server_hello[5], kAccepted);
  auto host_key = crypto::DecodeP256(std::span(server_hello).subspan(22, 65)).value();
  auto secret = crypto::EcdhP256(eph.key.get(), host_key.get()).value();
  // The schedule takes the hello exactly as sent, with 3 in its mode byte. A host that rewrote the
  // mode to 0 before hashing would produce other proofs, and the next check would fail.
  const Keys k = Schedule(secret, kDeviceKey, hello, server_hello);
  EXPECT_EQ(host.client().ReadFrame().value(), Bytes(k.server_finished.begin(), k.server_finished.end()));
  ASSERT_TRUE(host.client().WriteFrame(k.client_finished));
  EXPECT_TRUE(host.Join().status);
}

TEST(Handshake, ClientChecksTheServerHello) {
  auto client = ClientHandshake::WithCode(kPhoneId, kCode).value();
  // This frame is valid for a mode-1 client that expects kHostId, so each case below fails only
  // because of its own change or a different expected id.
  const Bytes good = ServerHello(kAccepted, kHostId, std::span<const uint8_t>(crypto::GenerateP256().value().pub));
  const DeviceId other = {9, 9, 9};
  struct Case {
    const char* what;
    Bytes frame;
    std::optional<DeviceId> expect;
    std::string want;
  } cases[] = {
      {"too short", Bytes(good.begin(), good.begin() + 21), std::nullopt, "not a computer's hello"},
      {"wrong magic", [&] { Bytes b = good; b[0] = 'X'; return b; }(), std::nullopt, "not a computer's hello"},
      {"another computer", good, other, "another computer answered (484f535405060708090a0b0c0d0e0f10)"},
      {"mode 2 length in mode 1", [&] { Bytes b = good; b.resize(151); return b; }(), kHostId, "not a server hello"},
      {"bad host key", [&] { Bytes b = good; b[30] ^= 1; return b; }(), kHostId,
       "host key: invalid P-256 public key: not on the curve"},
  };
  for (const auto& c : cases) {
    // The same client judges every frame, so a rejected hello must not affect the next. The
    // 21-byte frame is one short of the 22 that hold magic, version, code and id. Flipping a bit
    // of byte 30 alters the point's x coordinate, which spans bytes 23 to 54, while y stays the
    // same, so the point leaves the curve.
    auto st = client.ReadServerHello(c.frame, c.expect);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.want) << c.what;
  }
}

// A deterministic stand-in for the secure source: SHA-256 of a seed and a counter.
class FixedRandom {
 public:
  // The counter lives in the installed source and moves on with each 32-byte block, so successive
  // requests get different bytes. A request for 40 bytes takes block 0 and the first 8 bytes of
  // block 1; the other 24 are dropped and the next request starts at block 2.
  explicit FixedRandom(uint8_t seed) {
    previous_ = crypto::SetRandomSource([seed, n = uint64_t(0)](std::span<uint8_t> out) mutable {
      for (size_t at = 0; at < out.size(); at += 32) {
        uint8_t in[9] = {seed};
        base::PutU64(in + 1, n++);
        const auto block = crypto::Sha256({std::span<const uint8_t>(in)});
        std::memcpy(out.data() + at, block.data(), std::min<size_t>(32, out.size() - at));
      }
    });
  }
  // Puts the earlier source back, so that later tests do not draw predictable bytes.
  ~FixedRandom() { crypto::SetRandomSource(previous_); }

 private:
  crypto::RandomSource previous_;
};

TEST(Handshake, InjectedRandomnessMakesItRepeatable) {
  auto run = [](uint8_t seed) {
    FixedRandom fixed(seed);
    auto client = ClientHandshake::WithCPace(kPhoneId, kCode).value();
    auto hello = ParseClientHello(client.hello()).value();
    // The client hello shows the client's randomness and c2s shows the host's as well, through its
    // key and nonce. The pre-shared key is a plain constant and no share is appended, since only
    // repeatability is tested.
    return std::pair(client.hello(), AgreeWith(hello, kHostId, Key32{1}, {}).value().keys.c2s);
  };
  EXPECT_EQ(run(1), run(1));
  EXPECT_NE(run(1).first, run(2).first);
}

// ---- A client built from the byte layouts alone, with OpenSSL directly ----

Bytes RawSha256(std::initializer_list<std::span<const uint8_t>> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // The parts are hashed back to back without lengths or separators, so the result equals the hash
  // of their concatenation.
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  Bytes out(32);
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

// Without a mode set, OpenSSL's HKDF context does extract and expand in a single derive call.
Bytes RawHkdf(const Bytes& ikm, const Bytes& salt, const Bytes& info, size_t n) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  Bytes out(n);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), int(salt.size()));
  EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), int(ikm.size()));
  EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), int(info.size()));
  EVP_PKEY_derive(ctx, out.data(), &n);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// The key is a bare pointer to 32 bytes, so callers can point straight into the HKDF output.
Bytes RawHmac(const uint8_t* key, const std::string& label, const Bytes& th) {
  Bytes msg(label.begin(), label.end());
  msg.insert(msg.end(), th.begin(), th.end());
  Bytes out(32);
  unsigned int n = 0;
  HMAC(EVP_sha256(), key, 32, msg.data(), msg.size(), out.data(), &n);
  return out;
}

Bytes Derive(EVP_PKEY* own, EVP_PKEY* peer) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  size_t n = 0;
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, peer);
  // The first call, with no buffer, only asks for the length; the second writes the secret. An
  // empty result means that the derivation failed, which the callers catch by requiring 32 bytes.
  EVP_PKEY_derive(ctx, nullptr, &n);
  Bytes out(n);
  const bool ok = EVP_PKEY_derive(ctx, out.data(), &n) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok ? out : Bytes();
}

// AES-256-GCM with nonce 00 00 00 00 and the 8-byte counter; encrypt or open.
Bytes RawGcm(bool seal, const Bytes& key, uint64_t counter, const Bytes& in) {
  uint8_t nonce[12] = {};
  base::PutU64(nonce + 4, counter);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  Bytes out;
  if (seal) {
    out.resize(in.size() + 16);
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + in.size(), &n);
    // The 16-byte tag goes after the ciphertext, so a sealed record is 16 bytes longer than its
    // plaintext.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + in.size());
  } else {
    // The input must hold at least the 16-byte tag, which is split off here to get the plaintext's
    // length.
    out.resize(in.size() - 16);
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
    EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), int(out.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(in.data() + out.size()));
    // GCM reports a wrong tag only in this final call, after the plaintext has been written. The
    // output is then replaced by a single marker byte, so a comparison with the expected record
    // fails.
    if (EVP_DecryptFinal_ex(ctx, out.data() + out.size(), &n) != 1) out = {0xEE};
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(Handshake, ClientBuiltFromTheByteLayouts) {
  for (uint8_t mode : {kModeKnownDevice, kModeCode, kModeCPace}) {
    SCOPED_TRACE(base::Sprintf("mode %d", mode));
    HostTask host;
    FakeFramer& wire = host.client();

    EVP_PKEY* eph = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    uint8_t pub[65];
    size_t pub_len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(eph, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub, sizeof pub, &pub_len), 1);
    ASSERT_EQ(pub_len, 65u);
    ASSERT_EQ(pub[0], 0x04);

    Bytes nonce(32);
    for (size_t i = 0; i < 32; ++i) nonce[i] = uint8_t(0xC0 + i);
    Bytes hello(mode == kModeCPace ? 151 : 119);
    std::memcpy(&hello[0], "PBLK", 4);
    hello[4] = 1;
    hello[5] = mode;
    std::memcpy(&hello[6], kPhoneId.data(), 16);
    std::memcpy(&hello[22], pub, 65);
    std::memcpy(&hello[87], nonce.data(), 32);

    const std::string code = kCode;
    Bytes psk;
    EVP_PKEY* cpace_own = nullptr;
    if (mode == kModeKnownDevice) psk.assign(kDeviceKey.begin(), kDeviceKey.end());
    if (mode == kModeCode) psk = RawSha256({base::AsBytes("pemberlock-pair:"), base::AsBytes(code)});
    if (mode == kModeCPace) {
      // The generator is taken from the library, so this test does not check it independently; the
      // share, the common value and the key made from it are computed with OpenSSL.
      const Key32 g = CPaceGenerator(code, kPhoneId, nonce);
      const Bytes x(32, 0x77);
      cpace_own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, x.data(), 32);
      // The generator is loaded as if it were a peer's public key. Deriving with it multiplies it
      // by the private scalar, and the result is the client's share.
      EVP_PKEY* gen = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, g.data(), 32);
      const Bytes share = Derive(cpace_own, gen);
      EVP_PKEY_free(gen);
      ASSERT_EQ(share.size(), 32u);
      std::memcpy(&hello[119], share.data(), 32);
    }
    ASSERT_TRUE(wire.WriteFrame(hello));

    const Bytes sh = wire.ReadFrame().value();
    ASSERT_EQ(sh.size(), mode == kModeCPace ? 151u : 119u);
    EXPECT_EQ(std::string(sh.begin(), sh.begin() + 4), "PBLK");
    EXPECT_EQ(sh[4], 1);
    EXPECT_EQ(sh[5], 0);
    EXPECT_TRUE(std::equal(kHostId.begin(), kHostId.end(), sh.begin() + 6));

    EVP_PKEY* host_pub = EVP_PKEY_new();
    // The empty key needs the curve's parameters before it can take an encoded point, so they are
    // copied from the client's key.
    EVP_PKEY_copy_parameters(host_pub, eph);
    ASSERT_EQ(EVP_PKEY_set1_encoded_public_key(host_pub, &sh[22], 65), 1);
    const Bytes secret = Derive(eph, host_pub);
    ASSERT_EQ(secret.size(), 32u);
    EVP_PKEY_free(host_pub);
    EVP_PKEY_free(eph);

    if (mode == kModeCPace) {
      // The mode-2 key can be finished only now, because the host's share arrives as bytes 119 to
      // 150 of the server hello.
      EVP_PKEY* ya = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, &sh[119], 32);
      const Bytes k = Derive(cpace_own, ya);
      EVP_PKEY_free(ya);
      EVP_PKEY_free(cpace_own);
      psk = RawSha256({base::AsBytes("quillmere-cpace-v1"), base::AsBytes(" isk"), k});
    }

    // The transcript hash covers both frames whole, including the shares in mode 2, so a byte
    // changed on the way leads to different keys on the two sides.
    const Bytes th = RawSha256({hello, sh});
    Bytes info(base::AsBytes("pemberlock/v1").begin(), base::AsBytes("pemberlock/v1").end());
    info.insert(info.end(), th.begin(), th.end());
    // The ECDH secret is the input key and the pre-shared key is the salt. The 128 bytes are four
    // keys of 32: c2s at 0, s2c at 32, then the keys of the server's proof at 64 and the client's
    // at 96.
    const Bytes okm = RawHkdf(secret, psk, info, 128);
    const Bytes c2s(okm.begin(), okm.begin() + 32), s2c(okm.begin() + 32, okm.begin() + 64);

    // The frame carries an HMAC over the label and the transcript hash, not the derived key
    // itself. The same holds for the client's answer below.
    EXPECT_EQ(wire.ReadFrame().value(), RawHmac(&okm[64], "server", th));
    ASSERT_TRUE(wire.WriteFrame(RawHmac(&okm[96], "client", th)));
    HostOutcome& out = host.Join();
    ASSERT_TRUE(out.status) << out.status.error().message();

    // Records: the host's first and second under S2C, the client's first under C2S.
    Record host_tx(out.keys.s2c), host_rx(out.keys.c2s);
    const Bytes payload = {'{', '}'};
    // The declarators are evaluated from left to right, so the first record is sealed under
    // counter 0 and the second under counter 1, as the two checks below expect.
    const auto first = host_tx.Seal(0x02, payload), second = host_tx.Seal(0x01, payload);
    // The plaintext of a record is its kind byte followed by the payload, here 1 + 2 = 3 bytes.
    EXPECT_EQ(RawGcm(false, s2c, 0, Bytes(first.begin(), first.end())), (Bytes{0x02, '{', '}'}));
    EXPECT_EQ(RawGcm(false, s2c, 1, Bytes(second.begin(), second.end())), (Bytes{0x01, '{', '}'}));
    auto ping = host_rx.Open(RawGcm(true, c2s, 0, Bytes{0x42, 9}));
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->kind, 0x42);
    EXPECT_EQ(Bytes(ping->payload().begin(), ping->payload().end()), Bytes{9});
  }
}

}  // namespace
}  // namespace quillmere::wire
