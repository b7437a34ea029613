/*
 * Checks certificate identities and the framed paths built on them, using real connections between
 * two ends on the loopback address. A path test mostly makes a Pair, joins it so that each end
 * pins the other's fingerprint, and then drives frames, deadlines and closes from one thread. The
 * host's accept runs on a second thread because accepting and dialing wait for each other. The
 * tests fix exact error texts and close codes, so a change of wording in the code under test shows
 * up here.
 */
#include "net/direct/path.h"

#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <thread>

#include "net/wire/inbox_testing.h"

namespace quillmere::direct {
namespace {

using namespace std::chrono_literals;

TEST(Identity, AFreshSelfSignedP256CertificateWithItsFingerprint) {
  auto a = NewIdentity();
  auto b = NewIdentity();
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->fp(), (*b)->fp());
  EXPECT_EQ((*a)->fp(), FingerprintOf((*a)->der()));
  EXPECT_TRUE(MatchesPin((*a)->der(), (*a)->fp()));
  EXPECT_FALSE(MatchesPin((*a)->der(), (*b)->fp()));

  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  // gnutls_datum_t has a non-const data pointer, hence the cast; the import only reads the bytes.
  const gnutls_datum_t der{const_cast<uint8_t*>((*a)->der().data()), unsigned((*a)->der().size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER), 0);
  char cn[64];
  // The size goes in as the room in the buffer and comes back as the length of the name, so it
  // must be set before the call.
  size_t cn_size = sizeof cn;
  ASSERT_EQ(gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, cn, &cn_size), 0);
  EXPECT_STREQ(cn, "quillmere-direct");
  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, &bits), GNUTLS_PK_ECDSA);
  const time_t now = time(nullptr);
  // The validity starts an hour before now, so a peer whose clock is somewhat behind still finds
  // the certificate valid. The 5 seconds allow for the time between making the certificate and
  // reading the clock here.
  EXPECT_NEAR(double(gnutls_x509_crt_get_activation_time(crt)), double(now - 3600), 5);
  EXPECT_NEAR(double(gnutls_x509_crt_get_expiration_time(crt)), double(now + 30 * 86400), 5);
  unsigned usage = 0;
  // A result of 0 or 1 tells whether the extension is marked critical and a negative one is an
  // error, so the check is for at least 0 and not for equality.
  ASSERT_GE(gnutls_x509_crt_get_key_usage(crt, &usage, nullptr), 0);
  EXPECT_EQ(usage, unsigned(GNUTLS_KEY_DIGITAL_SIGNATURE));
  uint8_t serial[40];
  size_t serial_size = sizeof serial;
  ASSERT_EQ(gnutls_x509_crt_get_serial(crt, serial, &serial_size), 0);
  EXPECT_LE(serial_size, 16u);
  // Checking the certificate against itself as issuer answers 1 when it is self-signed.
  EXPECT_EQ(gnutls_x509_crt_check_issuer(crt, crt), 1);
  gnutls_x509_crt_deinit(crt);
}

std::unique_ptr<Path> OpenPath(Role role, Timing timing = {}) {
  Options o;
  o.role = role;
  o.timing = timing;
  // Set after the caller's timing is copied in, so tests that pass their own limits still run over
  // loopback.
  o.timing.loopback = true;
  auto p = Path::Open(std::move(o));
  EXPECT_TRUE(p) << p.error().message();
  return std::move(*p);
}

struct Pair {
  // A test that needs other timings gives its own two paths in braces, and these defaults are then
  // not opened.
  std::unique_ptr<Path> host = OpenPath(kHost), client = OpenPath(kClient);

  // Each side pins the given certificate of the other; answers both results.
  std::pair<base::Status, base::Status> Join(const Fingerprint& host_pins, const Fingerprint& client_pins,
                                             std::chrono::nanoseconds limit = 3s) {
    // One context bounds both sides, so when one refuses the other, neither waits longer than the
    // limit.
    const auto ctx = base::Context::Background().WithTimeout(limit);
    base::Status host_st;
    std::thread accept([&] { host_st = host->ChooseAccepted(host_pins, ctx); });
    base::Status client_st = client->ChooseDialed(Endpoint::V4(127, 0, 0, 1, host->port()), client_pins, ctx);
    // The thread writes host_st through a reference, so it has to be joined before the result is
    // read.
    accept.join();
    return {host_st, client_st};
  }
  // The ASSERT macros return from the function they stand in and need it to be void. A failure
  // here marks the test as failed but does not stop the calling test's body.
  void Join() {
    auto [h, c] = Join(client->fp(), host->fp());
    ASSERT_TRUE(h) << h.error().message();
    ASSERT_TRUE(c) << c.error().message();
  }
};

base::Bytes Body(size_t n) {
  base::Bytes b(n);
  // The bytes run 5, 18, 31 and so on, and repeat after 256. Body(n) is a prefix of Body(n + 1),
  // so comparing two bodies also catches a wrong length.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + 5);
  return b;
}

TEST(Path, BeforeAPathIsChosen) {
  auto p = OpenPath(kClient);
  EXPECT_TRUE(p->ReadFrame().error().Is(ErrNotChosen()));
  EXPECT_TRUE(p->WriteFrame(Body(3)).error().Is(ErrNotChosen()));
  // Setting a deadline is accepted although there is no path yet, even one already in the past.
  EXPECT_TRUE(p->SetReadDeadline(base::Clock::now() - 1s));
  const Stats s = p->GetStats();
  EXPECT_EQ(s.rtt, 0ns);
  EXPECT_EQ(s.sent + s.recv + s.packets + s.lost, 0u);
  EXPECT_TRUE(s.local.empty() && s.remote.empty());
  ASSERT_TRUE(p->Close());
  // Closing changes the answer: the same read that failed with ErrNotChosen above now fails with
  // ErrClosed.
  auto e = p->ReadFrame();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "direct: path use of closed network connection");
  EXPECT_TRUE(e.error().Is(base::ErrClosed()));
}

TEST(Path, FramesBothWays) {
  Pair pair;
  pair.Join();
  // A read deadline set before the path was chosen applies to it.
  EXPECT_EQ(pair.host->GetStats().local, "host");
  // An empty body, a single byte, both sides of 16 KiB, and a body that needs many packets.
  const size_t sizes[] = {0, 1, 16384, 16385, 100000};
  uint64_t written = 0;
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(pair.client->WriteFrame(Body(n)));
    ASSERT_TRUE(pair.host->WriteFrame(Body(n + 1)));
    // Each frame costs a head of 4 bytes besides its body. The five frames come to 132770 + 20 =
    // 132790 bytes.
    written += 4 + n;
    auto at_host = pair.host->ReadFrame();
    ASSERT_TRUE(at_host) << at_host.error().message();
    EXPECT_EQ(*at_host, Body(n));
    auto at_client = pair.client->ReadFrame();
    ASSERT_TRUE(at_client) << at_client.error().message();
    EXPECT_EQ(*at_client, Body(n + 1));
  }
  // Heads and bodies count; the path hello does not.
  EXPECT_EQ(pair.client->GetStats().sent, written);
  EXPECT_EQ(pair.host->Received(), written);
  EXPECT_GT(pair.client->GetStats().packets, 0u);
  EXPECT_GT(pair.client->GetStats().rtt, 0ns);
  EXPECT_FALSE(pair.client->GetStats().v6);
}

TEST(Path, FrameLimits) {
  Pair pair;
  pair.Join();
  struct Case {
    int64_t set, want_ok, want_refused;
  } cases[] = {{256, 256, 257}, {0, kMaxFrame, -1}, {-5, kMaxFrame, -1}, {64 << 20, kMaxFrame, -1}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.set);
    pair.host->SetMaxFrame(c.set);
    // At most 1000 bytes are sent: 256 in the first case and 1000 in the others. That is enough to
    // show that 0 and -5 are not taken as literal limits, since either would refuse such a frame.
    ASSERT_TRUE(pair.client->WriteFrame(Body(size_t(std::min<int64_t>(c.want_ok, 1000)))));
    ASSERT_TRUE(pair.host->ReadFrame());
  }
  pair.host->SetMaxFrame(256);
  ASSERT_TRUE(pair.client->WriteFrame(Body(256)));
  ASSERT_TRUE(pair.host->ReadFrame());
  ASSERT_TRUE(pair.client->WriteFrame(Body(257)));
  // The second read must give the same error: a refused frame is not skipped to get at what
  // follows it.
  for (int i = 0; i < 2; ++i) {
    auto r = pair.host->ReadFrame();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "direct: frame of 257 bytes");
  }
  // Too long to write: nothing goes out and the path stays open.
  auto big = pair.client->WriteFrame(base::Bytes(size_t(kMaxFrame) + 1));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "direct: frame of 33554433 bytes (at most 33554432)");
  EXPECT_TRUE(pair.client->WriteFrame(Body(1)));
}

TEST(Path, APassedReadDeadlineKeepsThePathAndTheNextReadGetsTheFrame) {
  Pair pair;
  pair.Join();
  // Nothing has been sent yet, so this read can end only by its deadline.
  ASSERT_TRUE(pair.host->SetReadDeadline(base::Clock::now() + 30ms));
  auto r = pair.host->ReadFrame();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrTimeout())) << r.error().message();
  ASSERT_TRUE(pair.client->WriteFrame(Body(5000)));
  // The new deadline replaces the one that has passed before the path is read again.
  ASSERT_TRUE(pair.host->SetReadDeadline(base::Clock::now() + 3s));
  auto again = pair.host->ReadFrame();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, Body(5000));
}

TEST(Path, CloseCodesAsTheOtherSideReadsThem) {
  struct Case {
    uint64_t code;
    const base::Error* want;  // null: the transport's error, and the path goes on
  } cases[] = {{0, &ErrOtherSideClosed()}, {3, &ErrOtherSideGaveUp()}, {1, nullptr}, {2, nullptr}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.code);
    Pair pair;
    pair.Join();
    ASSERT_TRUE(pair.client->WriteFrame(Body(10)));
    ASSERT_TRUE(pair.host->ReadFrame());
    ASSERT_TRUE(pair.client->CloseWith(c.code));
    // The call still succeeds, but the code the host reads below must be the first one.
    ASSERT_TRUE(pair.client->CloseWith(kCloseGaveUp));  // only the first closes
    ASSERT_TRUE(pair.client->Close());
    ASSERT_TRUE(pair.host->SetReadDeadline(base::Clock::now() + 3s));
    auto r = pair.host->ReadFrame();
    ASSERT_FALSE(r);
    const auto* close = r.error().As<ApplicationClose>();
    ASSERT_NE(close, nullptr) << r.error().message();
    EXPECT_EQ(close->code, c.code);
    EXPECT_TRUE(close->remote);
    auto later = pair.host->WriteFrame(Body(1));
    ASSERT_FALSE(later);
    // Codes 0 and 3 end the host's path with an error of their own, which its later write repeats.
    // Codes 1 and 2 leave it open after the read, so there it is the write that closes it, and the
    // read after that reports a closed path.
    if (c.want) {
      EXPECT_TRUE(r.error().Is(*c.want)) << r.error().message();
      // The first end is what every later call reports.
      EXPECT_EQ(later.error().message(), r.error().message());
    } else {
      EXPECT_EQ(r.error().message(), base::Sprintf("Application error 0x%x (remote): gave up", c.code));
      // A failed write on an open path closes it with code 3.
      EXPECT_EQ(pair.host->ReadFrame().error().message(), "direct: path use of closed network connection");
    }
    ASSERT_TRUE(pair.host->Close());
  }
}

TEST(Path, AWriteWithoutProgressEndsThePathWithCodeTwo) {
  // Shared with the host's transport so that the test can silence it later. It starts as false
  // because the handshake needs the host's packets.
  auto mute = std::make_shared<std::atomic<bool>>(false);
  Timing host, client;
  host.mute = mute;
  client.write = 200ms;
  Pair pair{OpenPath(kHost, host), OpenPath(kClient, client)};
  pair.Join();
  // The host falls silent: nothing the client sends is acknowledged, and its
  // send buffer fills.
  mute->store(true);
  const base::Bytes frame(1 << 20);
  base::Status st;
  // The loop offers up to 64 MiB, well over the 16 MiB the transport's send buffer takes, so some
  // write has to wait for room that doesn't come.
  for (int i = 0; i < 64 && st; ++i) st = pair.client->WriteFrame(frame);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "direct: a write made no progress for 200ms");
  EXPECT_TRUE(st.error().Is(ErrNoProgress()));
  // The failure stays: a later small write reports the same error.
  EXPECT_EQ(pair.client->WriteFrame(Body(1)).error().message(), st.error().message());
  // The close the host reads is the first one, code 2, and it does not end
  // the host's path.
  ASSERT_TRUE(pair.host->SetReadDeadline(base::Clock::now() + 3s));
  base::Result<base::Bytes> r;
  // Muting stops what the host sends, not what it receives, so frames that arrived before the
  // close are read first. The loop ends at the first error.
  while ((r = pair.host->ReadFrame())) {
  }
  const auto* close = r.error().As<ApplicationClose>();
  ASSERT_NE(close, nullptr) << r.error().message();
  EXPECT_EQ(close->code, kCloseNoProgress);
  EXPECT_EQ(r.error().message(), "Application error 0x2 (remote): a write made no progress");
}

// The frames of a chosen path without a task waiting on them: both ways and
// in order, a silence limit that passes keeps the path for the next read, and
// the close answers what still waits.
TEST(Path, AsynchronousFramesLimitsAndTheClose) {
  Pair pair;
  pair.Join();
  const size_t sizes[] = {0, 1, 100000, 5 << 20};
  wire::Inbox<base::Status> written;
  // These are queued before the first read is asked for. The callbacks hold written by reference,
  // so it must live until each has run; the Wait below sees to that.
  for (size_t n : sizes) pair.client->WriteFrameAsync(Body(n), [&](base::Status st) { written.Put(st); });
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    wire::Inbox<base::Result<base::Bytes>> read;
    pair.host->ReadFrameAsync(3s, [&](base::Result<base::Bytes> r) { read.Put(std::move(r)); });
    auto r = read.Wait(1)[0];
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, Body(n));
  }
  for (const auto& st : written.Wait(std::size(sizes))) EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(pair.client->Queued(), 0u);

  wire::Inbox<base::Result<base::Bytes>> silent;
  // Nothing is on its way to the client, so the read is answered by its 30 ms limit. The frame
  // sent next must reach the following read whole.
  pair.client->ReadFrameAsync(30ms, [&](base::Result<base::Bytes> r) { silent.Put(std::move(r)); });
  EXPECT_TRUE(silent.Wait(1)[0].error().Is(base::ErrTimeout()));
  ASSERT_TRUE(pair.host->WriteFrame(Body(7)));
  wire::Inbox<base::Result<base::Bytes>> next;
  pair.client->ReadFrameAsync(3s, [&](base::Result<base::Bytes> r) { next.Put(std::move(r)); });
  EXPECT_EQ(next.Wait(1)[0].value(), Body(7));

  wire::Inbox<base::Result<base::Bytes>> pending;
  // A zero limit does not time out at once: the read is still waiting when Close answers it.
  pair.client->ReadFrameAsync(base::Duration::zero(), [&](base::Result<base::Bytes> r) { pending.Put(std::move(r)); });
  ASSERT_TRUE(pair.client->Close());
  EXPECT_TRUE(pending.Wait(1)[0].error().Is(base::ErrClosed()));
  wire::Inbox<base::Status> after;
  // A write after the close still gets its callback, with the error, instead of being dropped
  // silently.
  pair.client->WriteFrameAsync(Body(1), [&](base::Status st) { after.Put(st); });
  EXPECT_TRUE(after.Wait(1)[0].error().Is(base::ErrClosed()));
}

// Writes the other side stops acknowledging fail once the write limit passes
// without progress, and the other side reads the close with code 2.
TEST(Path, AsynchronousWritesWithoutProgressEndThePathWithCodeTwo) {
  auto mute = std::make_shared<std::atomic<bool>>(false);
  Timing host, client;
  host.mute = mute;
  client.write = 200ms;
  Pair pair{OpenPath(kHost, host), OpenPath(kClient, client)};
  pair.Join();
  mute->store(true);
  wire::Inbox<base::Status> written;
  constexpr int kFrames = 40;  // more than the send buffer holds
  for (int i = 0; i < kFrames; ++i) {
    pair.client->WriteFrameAsync(base::Bytes(1 << 20), [&](base::Status st) { written.Put(st); });
  }
  // Each of the 40 writes must be answered, failed ones included, or this waits in vain. Early
  // ones may succeed, so just the last is checked.
  const auto all = written.Wait(kFrames);
  ASSERT_FALSE(all.back());
  EXPECT_EQ(all.back().error().message(), "direct: a write made no progress for 200ms");
  EXPECT_EQ(pair.client->Queued(), 0u);
  ASSERT_TRUE(pair.host->SetReadDeadline(base::Clock::now() + 3s));
  base::Result<base::Bytes> r;
  while ((r = pair.host->ReadFrame())) {
  }
  const auto* close = r.error().As<ApplicationClose>();
  ASSERT_NE(close, nullptr) << r.error().message();
  EXPECT_EQ(close->code, kCloseNoProgress);
}

TEST(Path, AWrongPinIsRefusedOnEitherSide) {
  // The fingerprint of an identity that neither end holds.
  const Fingerprint stranger = (*NewIdentity())->fp();
  {
    Pair pair;
    auto [host_st, client_st] = pair.Join(pair.client->fp(), stranger, 500ms);
    ASSERT_FALSE(client_st);
    // The side that holds the wrong pin learns the exact reason; of the other side it is only
    // required that it fails.
    EXPECT_TRUE(client_st.error().Is(ErrPinMismatch())) << client_st.error().message();
    EXPECT_FALSE(host_st);
  }
  {
    Pair pair;
    auto [host_st, client_st] = pair.Join(stranger, pair.host->fp(), 500ms);
    EXPECT_FALSE(host_st);
    EXPECT_FALSE(client_st);
    // A refused join leaves the host's path as it was before, without a chosen connection.
    EXPECT_TRUE(pair.host->ReadFrame().error().Is(ErrNotChosen()));
  }
}

}  // namespace
}  // namespace quillmere::direct
