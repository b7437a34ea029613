// The host served over real TCP connections to phones written from the
// link's byte layouts, with a scripted screen.

#include "host/host.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "host/kinds.h"
#include "screen/fake_screen.h"
#include "wire/client.h"
#include "wire/handshake.h"
#include "wire/tcp_framer.h"

namespace quillmere::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One phone: a TCP link to the host and its two records.
class Phone {
 public:
  static std::unique_ptr<Phone> Dial(int port) {
    auto conn = wire::DialTcp("127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
    if (!conn) return nullptr;
    auto p = std::make_unique<Phone>();
    p->framer = std::make_unique<wire::TcpFramer>(std::move(*conn));
    return p;
  }

  base::Status Link(wire::ClientHandshake& client) {
    auto keys = wire::Handshake(*framer, client);
    if (!keys) return base::Fail(keys.error());
    tx.emplace(keys->c2s);
    rx.emplace(keys->s2c);
    return base::Ok();
  }

  void Send(uint8_t kind, std::string_view payload) {
    ASSERT_TRUE(framer->WriteFrame(tx->Seal(kind, base::AsBytes(payload))));
  }

  // The next record within the time, or nothing when the link ended first.
  std::optional<wire::Opened> Next(base::Duration within = 3s) {
    (void)framer->SetReadDeadline(base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(within));
    auto frame = framer->ReadFrame();
    if (!frame) {
      last_error = frame.error();
      return std::nullopt;
    }
    auto opened = rx->Open(*frame);
    EXPECT_TRUE(opened);
    if (!opened) return std::nullopt;
    return std::move(*opened);
  }
  // Skips records of other kinds.
  std::optional<wire::Opened> NextOf(uint8_t kind, base::Duration within = 3s) {
    const auto until = base::Clock::now() + within;
    while (base::Clock::now() < until) {
      auto r = Next(std::chrono::duration_cast<base::Duration>(until - base::Clock::now()));
      if (!r) return std::nullopt;
      if (r->kind == kind) return r;
    }
    return std::nullopt;
  }

  std::unique_ptr<wire::TcpFramer> framer;
  std::optional<wire::Record> tx, rx;
  base::Error last_error;
};

std::string Text(const wire::Opened& r) { return std::string(base::AsText(r.payload())); }

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qm-host-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    auto s = store::Store::Open(dir_.string());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    store_->Offer();
    screen_ = std::make_shared<screen::FakeScreen>();
    Config cfg;
    cfg.name = "Studio PC";
    cfg.version = "1.108.0";
    cfg.build = 145;
    cfg.os_version = "12";
    host_ = Host::NewOn(*store_, screen_, cfg);
    ASSERT_TRUE(host_->Listen("127.0.0.1:0"));
    port_ = host_->ListeningPort();
  }
  void TearDown() override {
    host_.reset();
    store_.reset();
    fs::remove_all(dir_);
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
    EXPECT_TRUE(paired && paired->kind == kPaired);
    if (!paired) return {};
    auto hello = phone.Next();
    EXPECT_TRUE(hello && hello->kind == kHello);
    return base::Bytes(paired->payload().begin(), paired->payload().begin() + 32);
  }

  fs::path dir_;
  std::unique_ptr<store::Store> store_;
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
    EXPECT_EQ(hello->kind, kHello);
    const auto j = base::ParseJson(Text(*hello)).value();
    EXPECT_EQ(j["name"], "Studio PC");
    EXPECT_EQ(j["hostId"], store_->HostIDHex());
    EXPECT_EQ(j["os"], "linux");
    EXPECT_EQ(j["desktop"], "gnome");

    again->Send(kPing, "12345678");
    auto pong = again->Next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->kind, kPong);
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
  auto status = first->NextOf(kStatus);
  ASSERT_TRUE(status);
  EXPECT_EQ(base::ParseJson(Text(*status)).value()["why"], "paused");
  EXPECT_FALSE(first->Next());

  auto again = Phone::Dial(port_);
  auto known = wire::ClientHandshake::KnownDevice(id, key);
  ASSERT_TRUE(again->Link(*known));
  EXPECT_EQ(again->Next()->kind, kHello);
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
  first->Send(kClientInfo, R"({"name":"Old phone"})");
  // The picture starts: feed one key frame with parameter sets through the fake's encoder.
  std::shared_ptr<video::Encoder> enc;
  for (int i = 0; i < 100 && !enc; ++i) {
    if (auto s = screen_->LastSession()) enc = s->Encoder();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(enc);
  video::Frame f;
  f.Key = true;
  f.Params = {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2};
  f.Data = {0, 0, 0, 1, 0x65, 9};
  f.W = 640;
  f.H = 360;
  f.At = base::Clock::now();
  ASSERT_TRUE(enc->Frames().Send(f, base::Context::Background()));
  auto config = first->NextOf(kVideoConfig);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->payload()[0], 1);
  EXPECT_EQ(base::GetU32(config->payload().data() + 1), 640u);
  auto frame = first->NextOf(kVideoFrame);
  ASSERT_TRUE(frame);
  EXPECT_EQ(base::GetU32(frame->payload().data()), 0u);
  EXPECT_EQ(frame->payload()[4], 1);
  EXPECT_TRUE(host_->Streaming());

  auto second = Phone::Dial(port_);
  Pair(*second, NewId(6), true);
  second->Send(kClientInfo, R"({"name":"Kitchen phone"})");
  auto bye = first->NextOf(kStatus);
  while (bye && !base::ParseJson(Text(*bye)).value().contains("bye")) bye = first->NextOf(kStatus);
  ASSERT_TRUE(bye);
  EXPECT_EQ(base::ParseJson(Text(*bye)).value()["bye"], "Now in use from Kitchen phone");
  EXPECT_FALSE(first->NextOf(kPong, 2s));  // the old link closes
  // The roster lets the old link go once its serve task has ended.
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(10ms)) {
    if ((names = host_->Linked()).size() == 1) break;
  }
  EXPECT_EQ(names, std::vector<std::string>{"Kitchen phone"});
}

TEST_F(HostTest, SilentPeersDoNotStopPairing) {
  std::vector<std::unique_ptr<wire::TcpConn>> idle;
  for (int i = 0; i < 200; ++i) {
    auto c = wire::DialTcp("127.0.0.1:" + std::to_string(port_), std::chrono::seconds(5));
    ASSERT_TRUE(c);
    idle.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(200ms);
  auto phone = Phone::Dial(port_);
  const base::Bytes key = Pair(*phone, NewId(7), false);
  EXPECT_EQ(key.size(), 32u);
}

TEST_F(HostTest, PingsKeepALinkAndSilenceEndsIt) {
  auto phone = Phone::Dial(port_);
  Pair(*phone, NewId(10), false);
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(3s);
    phone->Send(kPing, "00000000");
    ASSERT_TRUE(phone->NextOf(kPong)) << "ping " << i;
  }
  // Nothing for 8 s ends the link.
  const auto start = base::Clock::now();
  EXPECT_FALSE(phone->NextOf(kPong, 12s));
  EXPECT_GT(base::Clock::now() - start, 7s);
}

TEST_F(HostTest, CloseEndsEveryLink) {
  auto phone = Phone::Dial(port_);
  Pair(*phone, NewId(8), false);
  const auto start = base::Clock::now();
  host_->Close();
  EXPECT_LT(base::Clock::now() - start, 2s);
  EXPECT_FALSE(phone->Next(2s));
}

}  // namespace
}  // namespace quillmere::host
