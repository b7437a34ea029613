// The host served over real TCP connections to phones written from the
// link's byte layouts, with a scripted screen.

#include "host/host.h"

#include <unistd.h>

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/protocol/kinds.h"
#include "host/fake_phone.h"
#include "host/host_testing.h"
#include "host/phone_testing.h"
#include "host/screen/fake_screen.h"
#include "net/wire/client.h"
#include "net/wire/fake_framer.h"
#include "net/wire/handshake.h"
#include "net/wire/read_clock_testing.h"
#include "net/wire/tcp_framer.h"

namespace quillmere::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Text(const wire::Opened& r) { return std::string(base::AsText(r.payload())); }

class HostTest : public ::testing::Test, protected DataFolder {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenData("qm-host"));
    screen_ = std::make_shared<screen::FakeScreen>();
    Prepare(*screen_);
    Config cfg;
    cfg.name = "Studio PC";
    cfg.version = "1.108.0";
    cfg.build = 145;
    cfg.os_version = "12";
    Tune(cfg);
    cfg.perf = [this](const std::map<std::string, double>& numbers, const std::map<std::string, std::string>& words) {
      std::lock_guard lock(perf_mu_);
      perf_numbers_ = numbers;
      perf_words_ = words;
    };
    host_ = Host::NewOn(*store_, screen_, cfg);
    AddFeatures(*host_);
    ASSERT_TRUE(host_->Listen("127.0.0.1:0"));
    port_ = host_->ListeningPort();
  }
  // Abilities the screen serves from the start.
  virtual void Prepare(screen::FakeScreen&) {}
  // Settings of the host besides the fixed ones.
  virtual void Tune(Config&) {}
  // Features that join the host before it listens.
  virtual void AddFeatures(Host&) {}

  void TearDown() override {
    host_.reset();
  }

  wire::DeviceId NewId(uint8_t seed) {
    wire::DeviceId id{};
    id.fill(seed);
    return id;
  }

  // Pairs a phone by the code on offer; returns the key it was given.
  base::Bytes Pair(Phone& phone, const wire::DeviceId& id, bool cpace) {
    EXPECT_TRUE(store_->OpenPairing(15min));
    const std::string code = store_->Code();
    auto client = cpace ? wire::ClientHandshake::WithCPace(id, code) : wire::ClientHandshake::WithCode(id, code);
    EXPECT_TRUE(client);
    EXPECT_TRUE(phone.Link(*client));
    auto paired = phone.Next();
    EXPECT_TRUE(paired && paired->kind == protocol::kPaired);
    if (!paired) return {};
    auto hello = phone.Next();
    EXPECT_TRUE(hello && hello->kind == protocol::kHello);
    return base::Bytes(paired->payload().begin(), paired->payload().begin() + 32);
  }

  std::mutex perf_mu_;
  std::map<std::string, double> perf_numbers_;  // the last link's performance report
  std::map<std::string, std::string> perf_words_;
  std::shared_ptr<screen::FakeScreen> screen_;
  std::unique_ptr<Host> host_;
  int port_ = 0;
};

TEST_F(HostTest, PairsInBothModesThenKnowsTheDevice) {
  for (bool cpace : {false, true}) {
    auto phone = Phone::Dial(port_);
    const auto id = NewId(cpace ? 2 : 1);
    const base::Bytes key = Pair(*phone, id, cpace);
    ASSERT_EQ(key.size(), 32u);
    ASSERT_TRUE(store_->Device(id));

    // The next link proves the key from PAIRED and gets HELLO only.
    auto again = Phone::Dial(port_);
    auto known = wire::ClientHandshake::KnownDevice(id, key);
    ASSERT_TRUE(again->Link(*known));
    auto hello = again->Next();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->kind, protocol::kHello);
    const auto j = base::ParseJson(Text(*hello)).value();
    EXPECT_EQ(j["name"], "Studio PC");
    EXPECT_EQ(j["hostId"], store_->HostIDHex());
    EXPECT_EQ(j["os"], "linux");
    EXPECT_EQ(j["desktop"], "gnome");
    EXPECT_EQ(j["caps"], base::Json::parse(R"(["buttons","release","keyRepeat","takeover","fling","deck","controlWhilePaused"])"));

    again->Send(protocol::kPing, "12345678");
    auto pong = again->Next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->kind, protocol::kPong);
    ASSERT_EQ(pong->payload().size(), 16u);
    EXPECT_EQ(std::string(base::AsText(pong->payload().first(8))), "12345678");
  }
}

TEST_F(HostTest, RefusalsAreOneShortHelloThenTheLinkCloses) {
  struct Case {
    const char* what;
    std::function<base::Bytes(const wire::DeviceId&)> hello;
    uint8_t code;
  } cases[] = {
      {"unknown device",
       [](const wire::DeviceId& id) {
         return wire::ClientHandshake::KnownDevice(id, base::Bytes(32, 7))->hello();
       },
       wire::kRefusedUnknownDevice},
      {"protocol version",
       [](const wire::DeviceId& id) {
         base::Bytes h = wire::ClientHandshake::KnownDevice(id, base::Bytes(32, 7))->hello();
         h[4] = 2;
         return h;
       },
       wire::kRefusedVersion},
      {"pairing closed",
       [](const wire::DeviceId& id) { return wire::ClientHandshake::WithCode(id, "ABCDEFGH")->hello(); },
       wire::kRefusedPairing},
  };
  for (const auto& c : cases) {
    auto phone = Phone::Dial(port_);
    ASSERT_TRUE(phone->framer->WriteFrame(c.hello(NewId(9))));
    (void)phone->framer->SetReadDeadline(base::Clock::now() + 3s);
    auto answer = phone->framer->ReadFrame();
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->size(), wire::kHelloSize) << c.what;
    EXPECT_EQ((*answer)[5], c.code) << c.what;
    const auto start = base::Clock::now();
    auto end = phone->framer->ReadFrame();
    EXPECT_FALSE(end) << c.what;
    EXPECT_LT(base::Clock::now() - start, 2s) << c.what;
  }
}

TEST_F(HostTest, AWrongCodeFailsAtTheProofAndCountsAMiss) {
  ASSERT_TRUE(store_->OpenPairing(15min));
  auto phone = Phone::Dial(port_);
  auto client = wire::ClientHandshake::WithCode(NewId(3), "ZZZZZZZZ");
  EXPECT_FALSE(phone->Link(*client));
  EXPECT_FALSE(store_->Device(NewId(3)));
}

TEST_F(HostTest, APausedHostSaysSoAndCloses) {
  auto first = Phone::Dial(port_);
  const auto id = NewId(4);
  const base::Bytes key = Pair(*first, id, false);
  host_->SetPaused(true);
  auto status = first->NextOf(protocol::kStatus);
  ASSERT_TRUE(status);
  EXPECT_EQ(base::ParseJson(Text(*status)).value()["why"], "paused");
  EXPECT_FALSE(first->Next());

  auto again = Phone::Dial(port_);
  auto known = wire::ClientHandshake::KnownDevice(id, key);
  ASSERT_TRUE(again->Link(*known));
  EXPECT_EQ(again->Next()->kind, protocol::kHello);
  status = again->Next();
  ASSERT_TRUE(status);
  const auto j = base::ParseJson(Text(*status)).value();
  EXPECT_EQ(j["bye"], "Quillmere is paused on this computer. Resume it there.");
  EXPECT_EQ(j["message"], "Quillmere is paused on this computer. Resume it there.");
  EXPECT_FALSE(again->Next());
  EXPECT_TRUE(host_->Paused());
}

TEST_F(HostTest, TheWatcherGetsFramesAndASecondDeviceTakesOver) {
  auto first = Phone::Dial(port_);
  Pair(*first, NewId(5), false);
  first->Send(protocol::kClientInfo, R"({"name":"Old phone"})");
  // The picture starts: feed one key frame with parameter sets through the fake's encoder.
  std::shared_ptr<video::Encoder> enc;
  base::Eventually([&] {
    if (auto s = screen_->LastSession()) enc = s->Encoder();
    return enc != nullptr;
  });
  ASSERT_TRUE(enc);
  video::Frame f;
  f.key = true;
  f.params = {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2};
  f.data = {0, 0, 0, 1, 0x65, 9};
  f.w = 640;
  f.h = 360;
  f.at = base::Clock::now();
  ASSERT_TRUE(enc->Frames().Send(f, base::Context::Background()));
  auto config = first->NextOf(protocol::kVideoConfig);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->payload()[0], 1);
  EXPECT_EQ(base::GetU32(config->payload().data() + 1), 640u);
  auto frame = first->NextOf(protocol::kVideoFrame);
  ASSERT_TRUE(frame);
  EXPECT_EQ(base::GetU32(frame->payload().data()), 0u);
  EXPECT_EQ(frame->payload()[4], 1);
  EXPECT_TRUE(host_->Streaming());
  EXPECT_TRUE(host_->InUse());

  auto second = Phone::Dial(port_);
  Pair(*second, NewId(6), true);
  second->Send(protocol::kClientInfo, R"({"name":"Kitchen phone"})");
  auto bye = first->NextOf(protocol::kStatus);
  while (bye && !base::ParseJson(Text(*bye)).value().contains("bye")) bye = first->NextOf(protocol::kStatus);
  ASSERT_TRUE(bye);
  EXPECT_EQ(base::ParseJson(Text(*bye)).value()["bye"], "Now in use from Kitchen phone");
  EXPECT_FALSE(first->NextOf(protocol::kPong, 2s));  // the old link closes
  // The roster lets the old link go once its serve task has ended.
  std::vector<std::string> names;
  base::Eventually([&] { return (names = host_->Linked()).size() == 1; }, 2s);
  EXPECT_EQ(names, std::vector<std::string>{"Kitchen phone"});
}

TEST_F(HostTest, ALinkingPhoneReadiesTheEncoderOfTheStreamItWillAskFor) {
  screen_->Serve<screen::Readier>();
  // The first phone ever: what a phone that asks nothing would get.
  auto first = Phone::Dial(port_);
  Pair(*first, NewId(7), false);
  ASSERT_TRUE(base::Eventually([&] { return screen_->Readies().size() == 1; }));
  const video::Options readied = screen_->Readies()[0];
  EXPECT_EQ(readied.bitrate_kbps, 15000);
  EXPECT_EQ(readied.key_every, 600);
  EXPECT_FALSE(readied.hevc);
  EXPECT_EQ(readied.max_pixels_h264, 0);

  first->Send(protocol::kClientInfo, R"({"name":"Pixel","maxPixels":921600})");
  ASSERT_TRUE(base::Eventually([&] { return host_->Streaming(); }));
  // A phone linking beside a running stream readies nothing.
  auto beside = Phone::Dial(port_);
  Pair(*beside, NewId(8), false);
  beside.reset();
  first.reset();
  ASSERT_TRUE(base::Eventually([&] { return !host_->Streaming(); }));

  // Later phones get the last stream's options ready.
  auto again = Phone::Dial(port_);
  Pair(*again, NewId(9), false);
  ASSERT_TRUE(base::Eventually([&] { return screen_->Readies().size() >= 2; }));
  const auto readies = screen_->Readies();
  ASSERT_EQ(readies.size(), 2u);
  ASSERT_EQ(screen_->Encodes().size(), 1u);
  EXPECT_EQ(readies[1].max_pixels_h264, 921600);
  EXPECT_EQ(readies[1].max_pixels_h264, screen_->Encodes()[0].max_pixels_h264);
}

TEST_F(HostTest, SilentPeersDoNotStopPairing) {
  std::vector<std::unique_ptr<wire::TcpConn>> idle;
  for (int i = 0; i < 200; ++i) {
    auto c = wire::DialTcp(base::Context::Background(), "127.0.0.1:" + std::to_string(port_), std::chrono::seconds(5));
    ASSERT_TRUE(c);
    idle.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(200ms);
  auto phone = Phone::Dial(port_);
  const base::Bytes key = Pair(*phone, NewId(7), false);
  EXPECT_EQ(key.size(), 32u);
}

TEST_F(HostTest, ASlowPhonePairsWhileAFloodOfIdleConnectionsRuns) {
  // Idle connections from 127.0.0.2, far more than one source may hold,
  // while a phone on 127.0.0.1 takes 200 ms between its handshake messages.
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread flood([&] {
    namespace asio = boost::asio;
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> idle;
    const asio::ip::tcp::endpoint host(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_));
    for (int i = 0; i < 600 && !stop.load(); ++i) {
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.open(asio::ip::tcp::v4(), ec);
      s.bind({asio::ip::make_address("127.0.0.2"), 0}, ec);
      s.connect(host, ec);
      if (!ec) {
        idle.push_back(std::move(s));
        ++opened;
      }
      std::this_thread::sleep_for(1ms);
    }
    while (!stop.load()) std::this_thread::sleep_for(10ms);
  });
  EXPECT_TRUE(base::Eventually([&] { return opened.load() >= 100; }, 10s));

  ASSERT_TRUE(store_->OpenPairing(15min));
  auto phone = Phone::Dial(port_);
  auto client = wire::ClientHandshake::WithCode(NewId(12), store_->Code());
  ASSERT_TRUE(client);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(phone->framer->WriteFrame(client->hello()));
  (void)phone->framer->SetReadDeadline(base::Clock::now() + 5s);
  auto server_hello = phone->framer->ReadFrame();
  ASSERT_TRUE(server_hello) << server_hello.error().message();
  ASSERT_TRUE(client->ReadServerHello(*server_hello));
  auto finished = phone->framer->ReadFrame();
  ASSERT_TRUE(finished) << finished.error().message();
  auto proof = client->CheckServerFinished(*finished);
  ASSERT_TRUE(proof);
  // Its last message goes once the flood is past what one source may hold, however slow the machine.
  std::this_thread::sleep_for(200ms);
  base::Eventually([&] { return opened.load() > 200; }, std::chrono::seconds(3));
  ASSERT_TRUE(phone->framer->WriteFrame(*proof));
  phone->rx.emplace(client->keys().s2c);
  auto paired = phone->Next();
  stop.store(true);
  flood.join();
  ASSERT_TRUE(paired) << phone->last_error.message();
  EXPECT_EQ(paired->kind, protocol::kPaired);
  EXPECT_GT(opened.load(), 200);
}

// A feature that takes the records of one kind and counts the links it hears of.
class Echo : public Feature {
 public:
  std::vector<std::string> Caps() const override { return {"echo"}; }
  bool Received(const std::shared_ptr<Peer>& link, uint8_t kind, std::span<const uint8_t> payload) override {
    if (kind != kEchoIn) return false;
    (void)link->Send(kEchoOut, payload);
    return true;
  }
  void Linked(const std::shared_ptr<Peer>&) override { ++linked; }
  void Unlinked(const std::shared_ptr<Peer>&) override { ++unlinked; }

  static constexpr uint8_t kEchoIn = 0x6E, kEchoOut = 0x3B;  // kinds no feature of the host takes
  std::atomic<int> linked{0}, unlinked{0};
};

class FeatureTest : public HostTest {
 protected:
  void AddFeatures(Host& host) override { host.AddFeature(echo_); }
  std::shared_ptr<Echo> echo_ = std::make_shared<Echo>();
};

TEST_F(FeatureTest, AFeatureTakesItsRecordsBeforeTheLinkAndHearsItsStartAndEnd) {
  auto phone = Phone::Dial(port_);
  const auto id = NewId(16);
  const base::Bytes key = Pair(*phone, id, false);
  auto again = Phone::Dial(port_);
  auto known = wire::ClientHandshake::KnownDevice(id, key);
  ASSERT_TRUE(known && again->Link(*known));
  auto hello = again->NextOf(protocol::kHello);
  ASSERT_TRUE(hello);
  EXPECT_EQ(base::ParseJson(Text(*hello)).value()["caps"].back(), "echo");  // after the host's own words
  again->Send(Echo::kEchoIn, "ping");
  auto echoed = again->NextOf(Echo::kEchoOut);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(Text(*echoed), "ping");
  EXPECT_EQ(echo_->linked.load(), 2);
  phone.reset();
  again.reset();
  base::Eventually([&] { return echo_->unlinked.load() >= 2; }, std::chrono::seconds(2));
  EXPECT_EQ(echo_->unlinked.load(), 2);
}

// A host whose links' silence is measured by a clock the test moves.
class SilenceTest : public HostTest {
 protected:
  static constexpr base::Duration kSilence = Durations{}.silence;
  void Tune(Config& cfg) override { cfg.read_clock = clock_; }
  const std::shared_ptr<wire::ManualReadClock> clock_ = std::make_shared<wire::ManualReadClock>();
};

TEST_F(SilenceTest, PingsKeepALinkAndSilenceEndsIt) {
  auto phone = Phone::Dial(port_);
  Pair(*phone, NewId(10), false);
  // Pings three quarters of the limit apart keep the link past the limit.
  for (int i = 0; i < 3; ++i) {
    clock_->Advance(kSilence * 3 / 4);
    phone->Send(protocol::kPing, "00000000");
    ASSERT_TRUE(phone->NextOf(protocol::kPong)) << "ping " << i;
  }
  // Then a quarter at a time until the link ends: the host may watch its next
  // read only after a step, so the end can come a step late, never early.
  // Steps past the limit wait longer for it, though less in all than the
  // limit itself, so a watch that kept the real clock can't pass.
  const auto quiet_from = clock_->Now();
  auto ended = [&](base::Duration within) {
    while (phone->Next(within)) {
    }
    return !phone->last_error.Is(base::ErrTimeout());
  };
  bool over = false;
  base::Duration quiet{};
  for (int late = 0; !over && late < 3;) {
    clock_->Advance(kSilence / 4);
    quiet = clock_->Now() - quiet_from;
    if (quiet >= kSilence) ++late;
    over = ended(quiet < kSilence ? 100ms : 2s);
  }
  EXPECT_TRUE(over);
  EXPECT_GE(quiet, kSilence);
}

TEST_F(HostTest, CloseEndsEveryLink) {
  auto phone = Phone::Dial(port_);
  Pair(*phone, NewId(8), false);
  const auto start = base::Clock::now();
  host_->Close();
  EXPECT_LT(base::Clock::now() - start, 2s);
  EXPECT_FALSE(phone->Next(2s));
}

// A desktop that stops answering in the middle of a session holds up no
// link: the watcher hears that the desktop isn't answering, other phones
// link and ping, and the host closes at once; once the desktop answers
// again, the picture that waited for it comes.
class StalledDesktopTest : public HostTest {
 protected:
  void Tune(Config& cfg) override { cfg.waits.desktop_wait = 200ms; }
  void TearDown() override {
    screen_->Answer();  // what still waits on the desktop ends before the host goes
    HostTest::TearDown();
  }
  bool Streaming() {
    auto s = screen_->LastSession();
    auto enc = s ? s->Encoder() : nullptr;
    return enc && !enc->Stopped();
  }
  // Whether a STATUS within the time says the desktop isn't answering.
  static bool ToldNoDesktop(Phone& phone, base::Duration within) {
    const auto until = base::Clock::now() + within;
    while (base::Clock::now() < until) {
      auto r = phone.NextOf(protocol::kStatus, std::chrono::duration_cast<base::Duration>(until - base::Clock::now()));
      if (!r) return false;
      const auto j = base::ParseJson(base::AsText(r->payload()));
      if (j && j->is_object() && j->value("why", "") == "desktop") {
        EXPECT_EQ(j->value("message", ""), "This computer's desktop isn't answering. Quillmere keeps trying.");
        return true;
      }
    }
    return false;
  }
};

TEST_F(StalledDesktopTest, ItsPhonesLinkPingAndHearWhyThePictureWaitsAndTheHostClosesAtOnce) {
  auto a = Phone::Dial(port_);
  Pair(*a, NewId(41), false);
  a->Send(protocol::kClientInfo, R"({"name":"A"})");
  ASSERT_TRUE(base::Eventually([&] { return Streaming(); }));

  // The desktop stops answering; the phone asks for its picture again.
  screen_->StopAnswering();
  a->Send(protocol::kClientInfo, R"({"name":"A"})");
  EXPECT_TRUE(ToldNoDesktop(*a, 3s));
  EXPECT_TRUE(base::Eventually([&] { return screen_->Waiting() == 1; }));

  // Another phone links again and again, pings, and takes the picture over: it hears the same.
  auto b = Phone::Dial(port_);
  const base::Bytes key_b = Pair(*b, NewId(42), false);
  b.reset();
  for (int i = 0; i < 3; ++i) {
    auto again = KnownPhone(port_, 42, key_b);
    ASSERT_TRUE(again) << "link " << i;
    again->Send(protocol::kPing, "12345678");
    EXPECT_TRUE(again->NextOf(protocol::kPong, 1s)) << "ping " << i;
  }
  a->Send(protocol::kPing, "12345678");
  EXPECT_TRUE(a->NextOf(protocol::kPong, 1s));
  b = KnownPhone(port_, 42, key_b);
  ASSERT_TRUE(b);
  b->Send(protocol::kClientInfo, R"({"name":"B"})");
  EXPECT_TRUE(ToldNoDesktop(*b, 3s));
  EXPECT_FALSE(Streaming());

  // Answering again, the desktop gives the watcher its picture.
  screen_->Answer();
  EXPECT_TRUE(base::Eventually([&] { return Streaming(); }));

  // Stopped again in the middle of a start, it holds up no close.
  screen_->StopAnswering();
  b->Send(protocol::kClientInfo, R"({"name":"B"})");
  ASSERT_TRUE(base::Eventually([&] { return screen_->Waiting() == 1; }));
  const auto start = base::Clock::now();
  host_->Close();
  EXPECT_LT(base::Clock::now() - start, 1s);
}

// A feature that is slow at one call (a record of kHeld, or a link's end):
// it stays in the call for four times the host's close wait. It notes
// "record" and "-" as each call starts, and "record done" and "- done" as
// it ends.
class Slow : public Feature {
 public:
  static constexpr uint8_t kHeld = 0x6E;  // a kind no feature of the host takes
  enum class At { kRecord, kEnd };
  Slow(At at, base::Duration hold) : at_(at), hold_(hold) {}
  bool Received(const std::shared_ptr<Peer>&, uint8_t kind, std::span<const uint8_t>) override {
    if (kind != kHeld) return false;
    Call("record", at_ == At::kRecord);
    return true;
  }
  void Unlinked(const std::shared_ptr<Peer>&) override { Call("-", at_ == At::kEnd); }

  base::Event in;
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  void Call(const std::string& what, bool held) {
    Note(what);
    if (held) {
      in.Set();
      (void)base::Event().WaitFor(base::Context::Background(), hold_);
    }
    Note(what + " done");
  }
  void Note(const std::string& what) {
    std::lock_guard lock(mu_);
    log_.push_back(what);
  }
  const At at_;
  const base::Duration hold_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

// Once Close returns no feature is called: it waits for a call in progress,
// past its own wait for the links, and a link that ends after it tells no feature.
struct SlowCase {
  const char* name;
  Slow::At at;
  std::vector<std::string> log;  // the feature's whole log
};
void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

class SlowFeatureTest : public HostTest, public ::testing::WithParamInterface<SlowCase> {
 protected:
  static constexpr base::Duration kCloseWait = 50ms;
  void Tune(Config& cfg) override { cfg.waits.close_wait = kCloseWait; }
  void AddFeatures(Host& host) override { host.AddFeature(slow_); }
  const std::shared_ptr<Slow> slow_ = std::make_shared<Slow>(GetParam().at, 4 * kCloseWait);
};

TEST_P(SlowFeatureTest, CloseReturnsOnceTheFeaturesAreDoneAndNoneIsCalledAfter) {
  auto phone = Phone::Dial(port_);
  Pair(*phone, NewId(21), false);
  if (GetParam().at == Slow::At::kRecord) {
    // The link can't end while its record is in the feature: it ends after Close.
    phone->Send(Slow::kHeld, "x");
  } else {
    // The link leaves the roster as it ends, before the feature has heard the end.
    phone.reset();
  }
  ASSERT_TRUE(slow_->in.WaitFor(base::Context::Background(), 10s));
  host_->Close();
  EXPECT_EQ(slow_->Log(), GetParam().log) << "Close returned with a feature's call still going";
  host_.reset();
  EXPECT_EQ(slow_->Log(), GetParam().log) << "a feature was called after Close";
}

INSTANTIATE_TEST_SUITE_P(Calls, SlowFeatureTest,
                         ::testing::Values(SlowCase{"ARecord", Slow::At::kRecord, {"record", "record done"}},
                                           SlowCase{"ALinksEnd", Slow::At::kEnd, {"-", "- done"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a restart waits for: a deck link counts as use although it never watches.
TEST_F(HostTest, ADeckLinkKeepsTheHostInUseUntilItCloses) {
  EXPECT_FALSE(host_->InUse());
  auto deck = Phone::Dial(port_);
  Pair(*deck, NewId(17), false);
  deck->LinkAsDeck("Deck");
  ASSERT_TRUE(deck->NextOf(protocol::kStatus));
  EXPECT_TRUE(host_->InUse());
  EXPECT_FALSE(host_->Streaming());
  (void)deck->framer->Close();
  EXPECT_TRUE(base::Eventually([&] { return !host_->InUse(); }));
}

// The same for a watcher without a stream: one waiting for a picture that
// can't be made, and one that paused its picture.
TEST_F(HostTest, AWatcherWithoutAStreamKeepsTheHostInUseUntilItCloses) {
  struct Case {
    const char* name;
    const char* info;
  };
  for (const Case& c : {Case{"no picture can be made", R"({"name":"Phone"})"},
                        Case{"its picture paused", R"({"name":"Phone","settings":{"video":false}})"}}) {
    for (int i = 0; i < 20; ++i) screen_->FailEncode(screen::ErrNoVideo());
    auto phone = Phone::Dial(port_);
    Pair(*phone, NewId(21), false);
    phone->Send(protocol::kClientInfo, c.info);
    EXPECT_TRUE(base::Eventually([&] { return host_->InUse(); })) << c.name;
    (void)phone->framer->Close();
    EXPECT_TRUE(base::Eventually([&] { return !host_->InUse(); })) << c.name;
  }
}

// Feeds frames of 4 MiB to whichever stream runs until stopped: more than
// the buffers between host and phone hold.
void FloodBigFrames(screen::FakeScreen& scr, std::atomic<bool>& stop) {
  while (!stop.load()) {
    if (auto s = scr.LastSession()) {
      if (auto enc = s->Encoder(); enc && !enc->Stopped()) {
        video::Frame f;
        f.key = true;
        f.params = {0, 0, 0, 1, 0x67, 1};
        f.data.assign(4 << 20, 0x65);
        f.at = base::Clock::now();
        (void)enc->Frames().TrySend(std::move(f));
      }
    }
    std::this_thread::sleep_for(5ms);
  }
}

bool LinkedAre(Host& host, const std::vector<std::string>& names) {
  return base::Eventually([&] { return host.Linked() == names; }, 3s);
}

// A host whose writes to the link port fail after 300 ms that the phone does not take.
class StalledReaderTest : public HostTest {
 protected:
  void Tune(Config& cfg) override { cfg.waits.write = 300ms; }
};

TEST_F(StalledReaderTest, APhoneThatStopsReadingIsClosedAfterTheWriteLimit) {
  auto phone = Phone::Dial(port_);
  Pair(*phone, NewId(13), false);
  phone->Send(protocol::kClientInfo, R"({"name":"Stuck phone"})");
  std::atomic<bool> stop{false};
  std::thread feed([&] { FloodBigFrames(*screen_, stop); });
  // The phone reads nothing more: the frames fill every buffer between them.
  EXPECT_TRUE(LinkedAre(*host_, {})) << "the stalled link is still on the roster";
  stop.store(true);
  feed.join();
}

// With the real write limit of 10 s: the takeover does not wait for it.
TEST_F(HostTest, TakeoverClosesAStalledWatcherAtOnce) {
  auto stuck = Phone::Dial(port_);
  Pair(*stuck, NewId(14), false);
  stuck->Send(protocol::kClientInfo, R"({"name":"Stuck phone"})");
  std::atomic<bool> stop{false};
  std::thread feed([&] { FloodBigFrames(*screen_, stop); });
  std::this_thread::sleep_for(100ms);
  stop.store(true);
  feed.join();
  auto next = Phone::Dial(port_);
  Pair(*next, NewId(15), false);
  next->Send(protocol::kClientInfo, R"({"name":"Kitchen phone","settings":{"video":false}})");
  EXPECT_TRUE(LinkedAre(*host_, {"Kitchen phone"}));
}

// Feeds the running stream's encoder one key frame with parameter sets every
// few milliseconds, whichever stream is current.
class Feeder {
 public:
  explicit Feeder(std::shared_ptr<screen::FakeScreen> scr, base::Bytes params = {0, 0, 0, 1, 0x67, 1})
      : task_([this, scr, params] {
          while (!stop_.load()) {
            if (auto s = scr->LastSession()) {
              if (auto enc = s->Encoder(); enc && !enc->Stopped()) {
                video::Frame f;
                f.key = true;
                f.params = params;
                f.data = {0, 0, 0, 1, 0x65, 9};
                f.at = base::Clock::now();
                f.times.encode = 1ms;
                (void)enc->Frames().TrySend(std::move(f));
              }
            }
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~Feeder() {
    stop_.store(true);
    task_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread task_;
};

// The frame numbers of the VIDEO_FRAME records within the time, with 0xFFFFFFFF for each VIDEO_CONFIG.
// The stream's records (a VIDEO_CONFIG as 0xFFFFFFFF, a frame as its number)
// within the time, or until `enough` came.
std::vector<uint32_t> FramesWithin(Phone& phone, base::Duration within, size_t enough = SIZE_MAX) {
  constexpr uint32_t kConfig = 0xFFFFFFFF;
  std::vector<uint32_t> seen;
  const auto until = base::Clock::now() + within;
  while (base::Clock::now() < until && seen.size() < enough) {
    auto r = phone.Next(std::chrono::duration_cast<base::Duration>(until - base::Clock::now()));
    if (!r) break;
    if (r->kind == protocol::kVideoConfig) seen.push_back(kConfig);
    if (r->kind == protocol::kVideoFrame) seen.push_back(base::GetU32(r->payload().data()));
  }
  return seen;
}

TEST_F(HostTest, TheWindowHoldsFourFramesAnAckFreesOneAndSilenceResetsIt) {
  constexpr uint32_t C = 0xFFFFFFFF;
  auto phone = Phone::Dial(port_);
  Pair(*phone, NewId(11), false);
  phone->Send(protocol::kClientInfo, R"({"name":"Phone"})");
  Feeder feed(screen_);
  // A screen that does not report its pointer keeps 4 frames in flight.
  // (The waits are roomy for a loaded machine; the window's stall starts afresh after 1 s.)
  EXPECT_EQ(FramesWithin(*phone, 3s, 5), (std::vector<uint32_t>{C, 0, 1, 2, 3}));
  EXPECT_EQ(FramesWithin(*phone, 200ms), (std::vector<uint32_t>{}));
  // The stalled stream leaves the link's other records alone.
  phone->Send(protocol::kPing, "12345678");
  EXPECT_TRUE(phone->NextOf(protocol::kPong, 700ms));
  phone->Send(protocol::kFrameAck, Ack(0));
  EXPECT_EQ(FramesWithin(*phone, 900ms, 1), (std::vector<uint32_t>{4}));
  // A phone that stops acknowledging: a second later the window starts afresh, parameter sets first.
  EXPECT_EQ(FramesWithin(*phone, 3s, 5), (std::vector<uint32_t>{C, 5, 6, 7, 8}));

  // A key-frame request forces one in the running encoder.
  phone->Send(protocol::kKeyFrameRequest, "");
  base::Eventually([&] { return screen_->Keys() != 0; }, std::chrono::seconds(1));
  EXPECT_EQ(screen_->Keys(), 1);

  // A new stream for the same link: numbers go on rising behind a new VIDEO_CONFIG.
  const size_t encodes = screen_->Encodes().size();
  phone->Send(protocol::kClientInfo, R"({"name":"Phone"})");
  auto after = FramesWithin(*phone, 3s, 2);
  EXPECT_EQ(screen_->Encodes().size(), encodes + 1);
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[0], C);
  EXPECT_GE(after[1], 9u);
  EXPECT_TRUE(host_->Streaming());  // the host, not the link, stalls nothing
}

// A screen that reports its pointer and has two displays.
class WatchedHostTest : public HostTest {
 protected:
  void Prepare(screen::FakeScreen& s) override {
    s.Serve<screen::Watched>();
    s.Serve<screen::Displays>();
    s.Serve<screen::Scaled>();
    s.SetScale(2);
    screen::Display one{.id = 1, .uuid = "uuid-one", .name = "Left", .w = 960, .h = 540,
                        .pixels_wide = 1920, .pixels_high = 1080, .main = true};
    screen::Display two{.id = 2, .uuid = "uuid-two", .name = "Right", .x = 960, .w = 640, .h = 360,
                        .pixels_wide = 1280, .pixels_high = 720};
    s.SetDisplays({one, two}, 1);
  }

  std::unique_ptr<Phone> Watcher(const char* info) {
    // A phone that just left may still be the watcher: wait until its stream ends.
    base::Eventually([&] { return !(host_->Streaming()); }, std::chrono::seconds(2));
    auto phone = Phone::Dial(port_);
    Pair(*phone, NewId(20), false);
    phone->Send(protocol::kClientInfo, info);
    base::Eventually([&] { return host_->Streaming(); }, std::chrono::seconds(2));
    EXPECT_TRUE(host_->Streaming());
    return phone;
  }
};

TEST_F(WatchedHostTest, DisplayListAndSwitching) {
  auto phone = Watcher(R"({"name":"Phone","displays":true})");
  auto list = phone->NextOf(protocol::kDisplayList);
  ASSERT_TRUE(list);
  const std::string first = Text(*list);
  EXPECT_EQ(first.substr(0, 24), R"({"displays":[{"builtin":)");
  auto j = base::ParseJson(first).value();
  EXPECT_EQ(j["selectable"], true);
  EXPECT_EQ(j["showing"], 1);
  EXPECT_EQ(j["preferred"], "");
  EXPECT_EQ(j["displays"][1]["uuid"], "uuid-two");

  // By id: the second display is shown and its picture made.
  const size_t encodes = screen_->Encodes().size();
  phone->Send(protocol::kSelectDisplay, R"({"id":2})");
  auto status = phone->NextOf(protocol::kStatus);  // the changed screen's STATUS comes first
  ASSERT_TRUE(status);
  EXPECT_EQ(base::ParseJson(Text(*status)).value()["displayPoints"], (base::Json{{"h", 360}, {"w", 640}}));
  list = phone->NextOf(protocol::kDisplayList);
  ASSERT_TRUE(list);
  j = base::ParseJson(Text(*list)).value();
  EXPECT_EQ(j["showing"], 2);
  EXPECT_EQ(j["preferred"], "uuid-two");
  base::Eventually([&] { return screen_->Encodes().size() != encodes; }, std::chrono::seconds(1));
  EXPECT_GT(screen_->Encodes().size(), encodes);

  // The display already shown: nothing changes but the list comes again.
  while (phone->NextOf(protocol::kDisplayList, 300ms)) {
  }
  const size_t now = screen_->Encodes().size();
  phone->Send(protocol::kSelectDisplay, R"({"uuid":"uuid-two"})");
  list = phone->NextOf(protocol::kDisplayList);
  ASSERT_TRUE(list);
  EXPECT_EQ(base::ParseJson(Text(*list)).value()["showing"], 2);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(screen_->Encodes().size(), now);

  // An id no display has asks for the default display.
  phone->Send(protocol::kSelectDisplay, R"({"id":77})");
  bool back = false;
  while (!back && (list = phone->NextOf(protocol::kDisplayList)))
    back = base::ParseJson(Text(*list)).value()["showing"] == 1;
  EXPECT_TRUE(back);
  EXPECT_EQ(screen_->Shows().back(), "");
}

// A feature that keeps the host it joined and the links it hears of, so the
// test can ask for a window to be followed as the agent sessions do.
class Keeps : public Feature {
 public:
  void Joined(FeatureHost& host) override { host_ = &host; }
  bool Received(const std::shared_ptr<Peer>&, uint8_t, std::span<const uint8_t>) override { return false; }
  void Linked(const std::shared_ptr<Peer>& peer) override {
    std::lock_guard lock(mu_);
    peers_.push_back(peer);
  }
  std::shared_ptr<Peer> Last() {
    std::lock_guard lock(mu_);
    return peers_.empty() ? nullptr : peers_.back().lock();
  }
  FeatureHost* host_ = nullptr;

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Peer>> peers_;  // the host closes the links it served
};

class FollowTest : public WatchedHostTest {
 protected:
  void AddFeatures(Host& host) override { host.AddFeature(keeps_); }
  std::shared_ptr<Keeps> keeps_ = std::make_shared<Keeps>();
};

TEST_F(FollowTest, AWindowOnTheOtherDisplayBringsThatDisplayToTheWatcher) {
  auto phone = Watcher(R"({"name":"Phone","displays":true})");
  ASSERT_TRUE(phone->NextOf(protocol::kDisplayList));
  auto peer = keeps_->Last();
  ASSERT_TRUE(peer);
  auto showing = [&]() -> std::optional<base::Json> {
    auto list = phone->NextOf(protocol::kDisplayList, 2s);
    if (!list) return std::nullopt;
    return base::ParseJson(Text(*list)).value();
  };

  // Mostly on the right-hand display (from 1920 desktop pixels on): it is
  // shown, and the phone's own ask stays.
  keeps_->host_->FollowWindow(peer, 1900, 10, 600, 300);
  auto j = showing();
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["showing"], 2);
  EXPECT_EQ((*j)["preferred"], "");
  EXPECT_EQ(screen_->Shows().back(), "uuid-two");

  // A window on the display shown already changes nothing; the new stream
  // stays on the followed display.
  while (phone->NextOf(protocol::kDisplayList, 300ms)) {
  }
  EXPECT_EQ(screen_->Shows().back(), "uuid-two");
  const size_t shows = screen_->Shows().size();
  keeps_->host_->FollowWindow(peer, 2000, 0, 100, 100);
  EXPECT_FALSE(phone->NextOf(protocol::kDisplayList, 300ms));
  EXPECT_EQ(screen_->Shows().size(), shows);

  // Back on the left: the left display comes back.
  keeps_->host_->FollowWindow(peer, 10, 10, 300, 200);
  j = showing();
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["showing"], 1);

  // A display the phone asks for afterwards wins over the followed one.
  while (phone->NextOf(protocol::kDisplayList, 300ms)) {
  }
  keeps_->host_->FollowWindow(peer, 1900, 10, 600, 300);
  j = showing();
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["showing"], 2);
  phone->Send(protocol::kClientInfo, R"({"name":"Phone","displays":true,"display":"uuid-one"})");
  EXPECT_TRUE(base::Eventually([&] { return screen_->Shows().back() == "uuid-one"; }, 2s));
}

TEST_F(FollowTest, OnlyAWatcherThatAskedForDisplaysIsMoved) {
  auto phone = Watcher(R"({"name":"Phone"})");  // no "displays"
  auto peer = keeps_->Last();
  ASSERT_TRUE(peer);
  const size_t shows = screen_->Shows().size();
  keeps_->host_->FollowWindow(peer, 2000, 10, 300, 200);
  // A phone that does not watch the picture is not moved either.
  auto other = Phone::Dial(port_);
  Pair(*other, NewId(21), false);
  base::Eventually([&] { return keeps_->Last() != peer; }, 2s);
  keeps_->host_->FollowWindow(keeps_->Last(), 2000, 10, 300, 200);
  EXPECT_EQ(screen_->Shows().size(), shows);
}

TEST_F(WatchedHostTest, WaitsAreToldOnceAndLockWinsOverStuck) {
  auto phone = Watcher(R"({"name":"Phone"})");
  auto events = screen_->Watchers();
  ASSERT_TRUE(events.waiting);
  auto why = [&]() -> std::optional<base::Json> {
    auto st = phone->NextOf(protocol::kStatus, 1s);
    if (!st) return std::nullopt;
    auto j = base::ParseJson(Text(*st)).value();
    return j.contains("why") ? j["why"] : base::Json();
  };
  while (phone->NextOf(protocol::kStatus, 300ms)) {
  }
  events.waiting("locked");
  EXPECT_EQ(why(), base::Json("locked"));
  events.waiting("locked");
  EXPECT_FALSE(phone->NextOf(protocol::kStatus, 300ms));  // the same wait again tells nothing
  events.waiting("");
  EXPECT_EQ(why(), base::Json());
}

TEST_F(WatchedHostTest, CursorRecordsFollowTheScreensPointerAtMostSixtyASecond) {
  auto phone = Watcher(R"({"name":"Phone"})");
  auto events = screen_->Watchers();
  ASSERT_TRUE(events.pointer);
  auto read = [](const wire::Opened& r) {
    const auto p = r.payload();
    return std::tuple{std::bit_cast<float>(base::GetU32(p.data())), std::bit_cast<float>(base::GetU32(p.data() + 4)),
                      p[8]};
  };
  events.pointer(480, 270, false);
  std::optional<wire::Opened> c;
  for (c = phone->NextOf(protocol::kCursor); c && std::get<0>(read(*c)) != 0.25f;) c = phone->NextOf(protocol::kCursor);
  ASSERT_TRUE(c);
  EXPECT_EQ(read(*c), (std::tuple{0.25f, 0.25f, uint8_t(0)}));
  events.pointer(480, 270, false);  // the same place again: nothing new to say
  EXPECT_FALSE(phone->NextOf(protocol::kCursor, 200ms));
  // The real pointer on another display: the last position stays.
  events.pointer(-5, 300, true);
  c = phone->NextOf(protocol::kCursor);
  ASSERT_TRUE(c);
  EXPECT_EQ(read(*c), (std::tuple{0.25f, 0.25f, uint8_t(1)}));

  // A storm of reports for half a second.
  std::thread storm([&] {
    const auto until = base::Clock::now() + 500ms;
    for (int i = 0; base::Clock::now() < until; ++i) {
      events.pointer(i % 1900, 100, true);
      std::this_thread::sleep_for(200us);
    }
  });
  int cursors = 0;
  const auto start = base::Clock::now();
  for (auto left = 500ms - (base::Clock::now() - start); left > 0ms; left = 500ms - (base::Clock::now() - start)) {
    if (phone->NextOf(protocol::kCursor, std::chrono::duration_cast<base::Duration>(left))) ++cursors;
  }
  storm.join();
  EXPECT_GT(cursors, 5);
  EXPECT_LE(cursors, 32);  // 60 a second, one more for the first wake
}

TEST_F(WatchedHostTest, ShapesOnlyForPhonesThatDrawThePointer) {
  for (bool local : {false, true}) {
    auto phone = Watcher(local ? R"({"name":"A","localCursor":true})" : R"({"name":"B"})");
    screen_->Watchers().shape(screen::Shape{.w = 16, .h = 24, .hot_x = 1, .hot_y = 2, .png = {0x89, 'P', 'N', 'G'}});
    auto shape = phone->NextOf(protocol::kCursorShape, local ? 2s : 500ms);
    EXPECT_EQ(shape.has_value(), local);
    if (!shape) continue;
    const auto p = shape->payload();
    ASSERT_EQ(p.size(), 20u);
    EXPECT_EQ(std::bit_cast<float>(base::GetU32(p.data())), 16.0f);
    EXPECT_EQ(std::bit_cast<float>(base::GetU32(p.data() + 12)), 2.0f);
    EXPECT_EQ(p[17], 'P');
  }
}

TEST_F(WatchedHostTest, APressWhileThePointerIsAwayOnlyBringsItBack) {
  auto [ours, theirs] = wire::FakeFramer::Pair();
  auto link = host_->NewLink(std::move(ours), "test", false);
  auto events = screen_->Watchers();
  EXPECT_FALSE(link->input().ClicksElsewhere(0, true, false));  // on the display: through
  EXPECT_FALSE(link->input().ClicksElsewhere(0, false, false));
  events.pointer(-5, 300, true);  // the real pointer on another display
  // The first press asks for the session, which opens on the screen's lane; the next brings the pointer through it.
  EXPECT_TRUE(link->input().ClicksElsewhere(0, true, false));
  ASSERT_TRUE(base::Eventually([&] { return screen_->LastSession() != nullptr; }));
  EXPECT_TRUE(link->input().ClicksElsewhere(0, false, false));
  EXPECT_TRUE(link->input().ClicksElsewhere(0, true, false));
  const auto inputs = screen_->Inputs();
  ASSERT_FALSE(inputs.empty());
  EXPECT_EQ(inputs.back(), "moveto 960 540");
  events.pointer(960, 540, true);  // the screen sees it back
  EXPECT_TRUE(link->input().ClicksElsewhere(0, false, false));  // the swallowed press's release goes too
  EXPECT_FALSE(link->input().ClicksElsewhere(0, true, false));
  EXPECT_FALSE(link->input().ClicksElsewhere(0, false, false));
}

TEST_F(WatchedHostTest, TheLockIsToldOverAStuckPictureAndTheStuckReasonAfterIt) {
  for (int i = 0; i < 5; ++i) screen_->FailOpen(base::Error("no desktop session"));
  auto phone = Phone::Dial(port_);
  Pair(*phone, NewId(21), false);
  phone->Send(protocol::kClientInfo, R"({"name":"Phone"})");
  auto why = [&](const char* want) {
    for (auto st = phone->NextOf(protocol::kStatus); st; st = phone->NextOf(protocol::kStatus)) {
      auto j = base::ParseJson(Text(*st)).value();
      if (j.value("why", "") == want) return j.value("message", "");
    }
    return std::string("(none)");
  };
  EXPECT_EQ(why("desktop"), "This computer's desktop isn't answering. Quillmere keeps trying.");
  screen_->Watchers().waiting("locked");
  EXPECT_EQ(why("locked"), "This PC is locked. Its picture comes back once someone signs in at it.");
  screen_->Watchers().waiting("");
  EXPECT_EQ(why("desktop"), "This computer's desktop isn't answering. Quillmere keeps trying.");
}

TEST_F(WatchedHostTest, AChangedScreenIsToldAndItsStreamMadeAgain) {
  auto phone = Watcher(R"({"name":"Phone","displays":true})");
  while (phone->NextOf(protocol::kDisplayList, 300ms)) {
  }
  const size_t encodes = screen_->Encodes().size();
  screen_->SetSize({2560, 1440});
  screen_->Watchers().changed();
  auto status = phone->NextOf(protocol::kStatus);
  ASSERT_TRUE(status);
  EXPECT_EQ(base::ParseJson(Text(*status)).value()["displayPoints"], (base::Json{{"h", 720}, {"w", 1280}}));
  EXPECT_TRUE(phone->NextOf(protocol::kDisplayList));
  base::Eventually([&] { return screen_->Encodes().size() != encodes; }, std::chrono::seconds(1));
  EXPECT_GT(screen_->Encodes().size(), encodes);
}

TEST_F(HostTest, TelemetryClosesTheTimingWindowAndTheLinkEndReportsIt) {
  auto phone = Phone::Dial(port_);
  Pair(*phone, NewId(22), false);
  phone->Send(protocol::kClientInfo, R"({"name":"Phone","edition":"ios","version":"2.4.1"})");
  {
    Feeder feed(screen_);  // frames with 1 ms of encoding each
    int frames = 0;
    for (auto r = phone->NextOf(protocol::kVideoFrame); r && ++frames < 3; r = phone->NextOf(protocol::kVideoFrame)) {
      phone->Send(protocol::kFrameAck, Ack(base::GetU32(r->payload().data())));
    }
    ASSERT_EQ(frames, 3);
  }
  phone->Send(protocol::kTelemetry, R"({"toPhone":20,"decode":3,"p95":31.8,"latency":25})");
  phone->Send(protocol::kPing, "12345678");
  ASSERT_TRUE(phone->NextOf(protocol::kPong));  // the telemetry was handled
  phone.reset();
  std::map<std::string, double> numbers;
  std::map<std::string, std::string> words;
  base::Eventually(
      [&] {
        std::lock_guard lock(perf_mu_);
        numbers = perf_numbers_;
        words = perf_words_;
        return !numbers.empty();
      },
      2s);
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers["encode_ms"], 1);
  EXPECT_EQ(numbers["network_ms"], 19);
  EXPECT_EQ(numbers["decode_ms"], 3);
  EXPECT_EQ(words, (std::map<std::string, std::string>{
                       {"os", "linux"}, {"os_version", "12"}, {"peer", "ios"}, {"peer_version", "2.4.1"},
                       {"via", "direct"}}));
}

// The install counts' milestones: a phone's client information, with its path unless it only pairs.
class CountedHostTest : public HostTest {
 protected:
  void Tune(Config& cfg) override {
    cfg.phone_introduced = [this](const std::string& via) {
      std::lock_guard lock(counted_mu_);
      counted_.push_back(via);
    };
  }
  std::vector<std::string> Counted() {
    std::lock_guard lock(counted_mu_);
    return counted_;
  }
  std::mutex counted_mu_;
  std::vector<std::string> counted_;
};

TEST_F(CountedHostTest, APhonesClientInformationCountsItsFirstLink) {
  struct Case {
    std::string info;
    std::vector<std::string> counted;
  };
  const Case cases[] = {
      {R"({"name":"Pixel","pairOnly":true})", {""}},
      {R"({"name":"Pixel"})", {"direct"}},
      {R"({"name":"Viewer","client":"linux"})", {}},  // another computer's viewer is no phone
  };
  uint8_t seed = 0x60;
  for (const Case& c : cases) {
    {
      std::lock_guard lock(counted_mu_);
      counted_.clear();
    }
    auto phone = Phone::Dial(port_);
    ASSERT_TRUE(phone);
    Pair(*phone, NewId(seed++), true);
    phone->Send(protocol::kClientInfo, c.info);
    phone->Send(protocol::kPing, "12345678");
    ASSERT_TRUE(phone->NextOf(protocol::kPong)) << c.info;
    EXPECT_EQ(Counted(), c.counted) << c.info;
  }
}

// A paired phone that opens two links and on each sends half of a large
// frame, then trickles the rest. The shared frame budget holds what it sent.
class HalfSentFramesTest : public HostTest {
 protected:
  static constexpr int64_t kBudget = 4 << 20;
  static constexpr uint32_t kAnnounced = 2 << 20;
  void Tune(Config& cfg) override {
    cfg.frame_budget = kBudget;
    cfg.frame_min_rate = min_rate_;
    cfg.waits.frame_rate_window = 1s;
  }
  // Links of two devices of one source, each with half a frame sent, trickling 1 KiB every 50 ms until stopped.
  void Attack() {
    for (uint8_t seed : {41, 42}) {
      auto p = Phone::Dial(port_);
      Pair(*p, NewId(seed), false);
      uint8_t header[4];
      base::PutU32(header, kAnnounced);
      const base::Bytes half(kAnnounced / 2, 0x5A);
      auto& conn = static_cast<wire::TcpFramer&>(*p->framer).conn();
      ASSERT_TRUE(conn.Write({std::span<const uint8_t>(header), std::span<const uint8_t>(half)}));
      attackers_.push_back(std::move(p));
    }
    trickle_ = std::thread([this] {
      const base::Bytes kib(1024, 0x5A);
      while (!stop_.load()) {
        for (auto& p : attackers_) (void)static_cast<wire::TcpFramer&>(*p->framer).conn().Write({kib});
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  void TearDown() override {
    stop_.store(true);
    for (auto& p : attackers_) (void)p->framer->Close();  // ends a write the host does not take
    if (trickle_.joinable()) trickle_.join();
    attackers_.clear();
    HostTest::TearDown();
  }
  int64_t min_rate_ = 0;
  std::vector<std::unique_ptr<Phone>> attackers_;
  std::atomic<bool> stop_{false};
  std::thread trickle_;
};

TEST_F(HalfSentFramesTest, FreshPhonesStillLinkAndPairAndLinkedPhonesAreServed) {
  auto linked = Phone::Dial(port_);
  Pair(*linked, NewId(40), false);
  Attack();
  // Ten fresh phones pair, each handshake well within the hello's wait.
  for (uint8_t seed = 50; seed < 60; ++seed) {
    auto fresh = Phone::Dial(port_);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(Pair(*fresh, NewId(seed), false).size(), 32u) << int(seed);
  }
  // The phone linked before still has its small records answered.
  linked->Send(protocol::kPing, "12345678");
  auto pong = linked->NextOf(protocol::kPong);
  ASSERT_TRUE(pong);
}

class TrickleTest : public HalfSentFramesTest {
 protected:
  void Tune(Config& cfg) override {
    min_rate_ = 256 << 10;
    HalfSentFramesTest::Tune(cfg);
  }
};

TEST_F(TrickleTest, AFrameBelowTheLeastRateEndsItsLinkAndFreesItsMemory) {
  auto log = LogCapture::Start();
  Attack();
  // Both trickling links end within a few windows; their phones read the end.
  for (auto& p : attackers_) {
    const auto until = base::Clock::now() + 10s;
    while (p->Read(100ms) || (p->last_error.Is(base::ErrTimeout()) && base::Clock::now() < until)) {
    }
    EXPECT_FALSE(p->last_error.Is(base::ErrTimeout())) << p->last_error.message();
  }
  EXPECT_TRUE(log->WaitFor("below the least of 262144", 5s));
  log->Stop();
  // And the budget they held is free for whole frames again: a fresh phone pairs and is served.
  auto fresh = Phone::Dial(port_);
  EXPECT_EQ(Pair(*fresh, NewId(61), false).size(), 32u);
}

}  // namespace
}  // namespace quillmere::host
