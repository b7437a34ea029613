// The link against hosts that misbehave on purpose: short links, silence,
// records it must refuse or ignore.

#include <gtest/gtest.h>

#include "core/base/event.h"
#include "core/base/eventually_testing.h"
#include "core/base/temp_dir_testing.h"
#include "core/protocol/kinds.h"
#include "viewer/link.h"
#include "viewer/pair.h"
#include "viewer/scripted_host_testing.h"
#include "viewer/store.h"
#include "viewer/viewer_testing.h"

namespace quillmere::viewer {
namespace {

using namespace std::chrono_literals;
using testing::FastOptions;
using testing::Owner;
using testing::ScriptedHost;

const wire::DeviceId kHostId{0x42, 1, 2, 3};
const base::Bytes kKey(32, 0x5a);

// A link to a host whose behaviour after the handshake is the script's: it runs for a linked
// connection, and the connection closes when it returns. A refuse callback can turn connections
// away by their number, counted from 0.
class ScriptedLink : public ::testing::Test {
 protected:
  void Start(ScriptedHost::Script script, LinkOptions o = FastOptions(), std::function<bool(int)> refuse = nullptr) {
    auto s = OpenStore(dir_.path());
    ASSERT_TRUE(s);
    store_ = std::move(*s);
    // The host comes before the entry because the entry needs its port. Both get kKey, so the
    // handshake succeeds unless refuse says otherwise.
    host_ = std::make_unique<ScriptedHost>(kHostId, kKey, std::move(script), std::move(refuse));
    Host h;
    h.id = base::HexEncode(kHostId);
    h.name = "Scripted";
    h.port = host_->Port();
    h.addresses = {"127.0.0.1"};
    h.key = base::HexEncode(kKey);
    ASSERT_TRUE(store_->Save(h));
    link_ = Link::New(h.id, *store_, owner_, std::move(o));
    link_->Start();
  }
  void TearDown() override {
    // The link is stopped and dropped before the host, so it isn't redialling a host that is being
    // taken apart. link_ is null if Start stopped at a failed assertion.
    if (link_) link_->Stop(false);
    link_.reset();
    host_.reset();
  }
  bool Ended() {
    for (const auto& s : owner_.States()) {
      if (s.Final()) return true;
    }
    return false;
  }

  base::TempDir dir_{"qm-viewer-script"};
  std::unique_ptr<Store> store_;
  std::unique_ptr<ScriptedHost> host_;
  Owner owner_;
  std::unique_ptr<Link> link_;
};

// Keeps a connection open from the host's side by discarding what arrives. It returns when Read
// fails, which lets the script end too.
void UntilClosed(ScriptedHost::Conn& c) {
  while (true) {
    auto r = c.Read(5s);
    if (!r) return;
  }
}

TEST_F(ScriptedLink, ThreeShortCleanLinksMeanAnotherDeviceHasIt) {
  // Returning right after the hello closes the link cleanly and at once. The hello lists no
  // takeover cap, so the third such link is the last.
  Start([](ScriptedHost::Conn& c) { c.Send(protocol::kHello, R"({"name":"Scripted","caps":[]})"); });
  ASSERT_TRUE(owner_.WaitPhase(kEnded));
  EXPECT_EQ(owner_.States().back().message, "In use from another device");
  EXPECT_EQ(host_->linked(), 3);
}

TEST_F(ScriptedLink, AHostThatTakesOverKeepsBeingLinked) {
  Start([](ScriptedHost::Conn& c) { c.Send(protocol::kHello, R"({"caps":["takeover"]})"); });
  // Five links is past the three that end the link in the test above, so the takeover cap makes
  // the difference.
  ASSERT_TRUE(base::Eventually([&] { return host_->linked() >= 5; }, 10s));
  EXPECT_FALSE(Ended());
}

TEST_F(ScriptedLink, ALinkThatCameUpResetsTheRefusals) {
  // Refused, refused, linked (and dropped), refused, then linked for good.
  std::atomic<int> conns{0};
  Start(
      [&](ScriptedHost::Conn& c) {
        // conns counts linked connections, while n in the refuse callback counts refused ones too.
        // By n: 0 and 1 are refused, 2 is linked and dropped, 3 is refused, and 4 is linked with
        // conns at 1, so it is held open.
        if (conns++ > 0) UntilClosed(c);
      },
      FastOptions(), [](int n) { return n == 0 || n == 1 || n == 3; });
  ASSERT_TRUE(owner_.Wait([&] { return owner_.online.size() == 2; }));
  EXPECT_FALSE(Ended());
  int refusals = 0;
  for (const auto& s : owner_.States()) refusals += s.message == "That computer doesn't know this one any more. Pair again.";
  // Three refusals in all, but no more than two in a row. A count carried across the successful
  // link would have failed on the third.
  EXPECT_EQ(refusals, 3);
}

TEST_F(ScriptedLink, SilenceIsNotACleanClose) {
  LinkOptions o = FastOptions();
  o.timings.silence = 300ms;
  o.timings.silence_check = 20ms;
  Start([](ScriptedHost::Conn& c) { UntilClosed(c); }, o);  // never answers a ping
  // A fourth link shows that drops after silence aren't counted like short clean links, three of
  // which would have ended it.
  ASSERT_TRUE(base::Eventually([&] { return host_->linked() >= 4; }, 10s));
  EXPECT_FALSE(Ended());
}

// Records are queued, not written by the caller: a host that takes nothing
// holds neither the sender nor the silence watch, and the link ends with
// megabytes still queued.
TEST_F(ScriptedLink, AHostThatReadsNothingHoldsNeitherTheSenderNorTheSilenceWatch) {
  base::Event release;
  std::atomic<int> conns{0};
  LinkOptions o = FastOptions();
  // Long enough for the sends below to finish first, since the check that offline is still 0 has
  // to run before the watch acts.
  o.timings.silence = 2s;
  o.timings.silence_check = 20ms;
  Start(
      [&](ScriptedHost::Conn& c) {
        // Holds the first connection unread. The 20 s limit lets the script go on even if the test
        // fails before it sets release.
        if (conns++ == 0) (void)release.WaitFor(base::Context::Background(), 20s);  // reads nothing
        UntilClosed(c);
      },
      o);
  ASSERT_TRUE(owner_.WaitPhase(kOnline));
  // Far more than the loopback's buffers take: a written record would wait
  // here until the silence watch ended the carrier.
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(link_->Send(protocol::kClipboard, big));
  {
    std::lock_guard lock(owner_.mu);
    EXPECT_EQ(owner_.offline, 0) << "a send waited for the carrier's end";
  }
  ASSERT_TRUE(owner_.Wait([&] { return owner_.offline == 1; }));
  release.Set();
  ASSERT_TRUE(owner_.Wait([&] { return owner_.online.size() == 2; }));
}

TEST_F(ScriptedLink, DirectRecordsOnATcpLink) {
  std::atomic<int> conns{0};
  Start([&](ScriptedHost::Conn& c) {
    if (conns++ > 0) return UntilClosed(c);
    c.Send(protocol::kDirectAnswer, R"({"v":1,"no":"busy"})");  // ignored
    c.Send(protocol::kClipboard, "still here");
    c.Send(protocol::kDirectSwitch);  // ends the link
    UntilClosed(c);
  });
  ASSERT_TRUE(owner_.Wait([&] { return owner_.online.size() == 2; }));
  // The clipboard record was sent after the direct answer, so its arrival shows that the answer
  // didn't end the link.
  EXPECT_TRUE(owner_.HasRecord(protocol::kClipboard));
  EXPECT_FALSE(owner_.HasRecord(protocol::kDirectAnswer));
  EXPECT_FALSE(owner_.HasRecord(protocol::kDirectSwitch));
}

TEST_F(ScriptedLink, BadRecordDropsTheCarrier) {
  std::atomic<int> conns{0};
  Start([&](ScriptedHost::Conn& c) {
    // Written straight to the framer, past Send, so the viewer gets a whole frame of 40 bytes that
    // doesn't open as a record.
    if (conns++ == 0) (void)c.f->WriteFrame(base::Bytes(40, 0x11));
    UntilClosed(c);
  });
  ASSERT_TRUE(owner_.Wait([&] { return owner_.online.size() == 2; }));
  EXPECT_EQ(owner_.offline, 1);
}

TEST_F(ScriptedLink, PongsFromTheFutureAreIgnored) {
  std::atomic<bool> answer_short{false};
  Start([&](ScriptedHost::Conn& c) {
    while (auto r = c.Read(5s)) {
      if (r->kind != protocol::kPing) continue;
      if (answer_short) {
        c.Send(protocol::kPong, "abc");  // under 8 bytes: sent at 0
      } else {
        // Eight 0xff bytes read as a send time that can't have happened yet. The viewer has to
        // drop such a pong, so rtt_ms is still 0 below.
        c.Send(protocol::kPong, std::string(8, '\xff'));
      }
    }
  });
  ASSERT_TRUE(owner_.WaitPhase(kOnline));
  std::this_thread::sleep_for(200ms);  // pings go every 50 ms
  EXPECT_EQ(link_->Readout().rtt_ms, 0);
  answer_short = true;
  // A send time of 0 gives a positive round trip, so pongs do reach the measurement and the
  // earlier 0 came from ignoring the false ones.
  ASSERT_TRUE(base::Eventually([&] { return link_->Readout().rtt_ms > 0; }));
}

}  // namespace
}  // namespace quillmere::viewer

namespace quillmere::viewer {
namespace {

// Pairing with a scripted host in mode 1, whose records after the handshake are the test's.
TEST(ScriptedPairing, TheHostsAnswersAndTheirErrors) {
  const std::string code = "ABCD2345";
  const wire::Key32 psk = wire::CodePSK(code);
  const std::string id_hex = base::HexEncode(kHostId);
  // The payload is 32 bytes of key followed by JSON. The key is 32 bytes of value 1, which
  // entry->key is checked against below; the 31 bytes in the "damaged" case are one short of a
  // key.
  auto paired = [&](std::string_view json) {
    std::string p(32, '\x01');
    return p + std::string(json);
  };
  struct Case {
    std::string what;
    std::function<void(ScriptedHost::Conn&)> script;
    std::string error;  // "" for success
  } cases[] = {
      {"hello then paired",
       [&](ScriptedHost::Conn& c) {
         c.Send(protocol::kHello, R"({"name":"Loft","os":"linux","relay":{"url":"wss://r.example/v1/phone/)" +
                                  std::string(64, 'c') + "\"}}");
         c.Send(protocol::kPaired, paired(R"({"hostId":")" + id_hex + R"(","name":"Other name"})"));
         UntilClosed(c);
       },
       ""},
      {"damaged", [&](ScriptedHost::Conn& c) { c.Send(protocol::kPaired, std::string(31, 'x')); },
       "The computer's answer was damaged."},
      {"another id",
       [&](ScriptedHost::Conn& c) {
         c.Send(protocol::kPaired, paired(R"({"hostId":")" + std::string(32, 'f') + "\"}"));
       },
       "The computer gave two different ids."},
      {"closed", [&](ScriptedHost::Conn& c) { c.Send(protocol::kHello, "{}"); },
       "The computer closed the link while pairing. Try again with its new code."},
  };
  for (const auto& c : cases) {
    // A fresh store for each case, so an empty host list after an error shows that this case saved
    // nothing.
    base::TempDir dir("qm-viewer-pair");
    auto store = OpenStore(dir.path());
    ASSERT_TRUE(store);
    // The host's key comes from the same code that Pair is given, so the handshake passes and the
    // outcome depends on the script's records.
    ScriptedHost host(kHostId, base::Bytes(psk.begin(), psk.end()), c.script);
    PairTarget t;
    t.addresses = {"127.0.0.1"};
    t.port = host.Port();
    auto entry = Pair(base::Context::Background().WithTimeout(10s), **store, code, nullptr, t);
    if (!c.error.empty()) {
      ASSERT_FALSE(entry) << c.what;
      EXPECT_EQ(entry.error().message(), c.error) << c.what;
      EXPECT_TRUE((*store)->Hosts().empty()) << c.what;
      continue;
    }
    ASSERT_TRUE(entry) << c.what << ": " << entry.error().message();
    EXPECT_EQ(entry->id, id_hex);
    EXPECT_EQ(entry->name, "Loft");  // the HELLO's name wins
    EXPECT_EQ(entry->os, "linux");
    EXPECT_EQ(entry->key, base::HexEncode(base::Bytes(32, 1)));
    EXPECT_EQ(entry->relay_url, "wss://r.example/v1/phone/" + std::string(64, 'c'));
    EXPECT_EQ(entry->last_address, "127.0.0.1:" + std::to_string(host.Port()));
  }
}

}  // namespace
}  // namespace quillmere::viewer
