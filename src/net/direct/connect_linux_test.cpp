// Real hole punching between network namespaces behind NAT routers.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <mutex>
#include <thread>

#include "net/direct/netns_testing.h"
#include "net/direct/path.h"

namespace quillmere::direct {
namespace {

using namespace std::chrono_literals;
using testing::Nat;
using testing::Net;

struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> Fn() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  int Count(std::string_view part) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  std::string All() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

// Two paths, one in each home.
struct Sides {
  Net& net;
  Log host_log, client_log;
  std::unique_ptr<Path> host, client;
  std::string host_desc, client_desc;

  std::unique_ptr<Path> OpenIn(int home, Role role, Log& log, Timing timing) {
    auto socket = testing::InNamespace(net.Home(home), [] { return UdpSocket::Open(false); });
    EXPECT_TRUE(socket);
    Options o;
    o.role = role;
    o.logf = log.Fn();
    o.conn = std::move(*socket);
    o.local_addrs = std::vector{net.HomeAddr(home)};
    o.stun = std::vector<std::string>{std::string(Net::kPublic) + ":3478", std::string(Net::kPublic) + ":3479"};
    o.timing = timing;
    return Path::Open(std::move(o)).value();
  }

  Sides(Net& n, Timing timing = {}) : net(n) {
    host = OpenIn(1, kHost, host_log, timing);
    client = OpenIn(2, kClient, client_log, timing);
    std::thread h([&] { host_desc = host->Gather(base::Context::Background()).value(); });
    client_desc = client->Gather(base::Context::Background()).value();
    h.join();
  }

  std::pair<base::Status, base::Status> Connect() {
    base::Status hs;
    std::thread h([&] { hs = host->Connect(base::Context::Background(), base::AsBytes(client_desc)); });
    base::Status cs = client->Connect(base::Context::Background(), base::AsBytes(host_desc));
    h.join();
    return {hs, cs};
  }
};

class Punching : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::Unavailable()) GTEST_SKIP() << *why;
  }
  std::unique_ptr<Net> Make(Nat a, Nat b) {
    auto net = std::make_unique<Net>(a, b);
    EXPECT_TRUE(net->ok());
    if (std::system("command -v turnserver >/dev/null 2>&1") == 0) {
      EXPECT_TRUE(net->StartStun(3478));
      EXPECT_TRUE(net->StartStun(3479));
    }
    return net;
  }
};

TEST_F(Punching, BothBehindEndpointIndependentNat) {
  auto net = Make(Nat::kEasy, Nat::kEasy);
  if (HasFatalFailure()) return;
  Sides s(*net);
  auto hd = ParseDescription(base::AsBytes(s.host_desc)).value();
  EXPECT_EQ(hd.nat, "easy") << s.host_desc;
  EXPECT_EQ(hd.cands[0].String().substr(0, 13), "203.0.113.11:");
  auto [h, c] = s.Connect();
  ASSERT_TRUE(h) << h.error().message() << "\n" << s.host_log.All();
  ASSERT_TRUE(c) << c.error().message() << "\n" << s.client_log.All();
  // Over a public address from a side that gathered a server-reflexive candidate.
  EXPECT_EQ(s.client->GetStats().local, "srflx");
  EXPECT_EQ(s.client->GetStats().remote, "srflx");
  EXPECT_EQ(s.host_log.Count("direct: host chose a path over IPv4 to a srflx candidate after "), 1);
  ASSERT_TRUE(s.client->WriteFrame(base::AsBytes("through the holes")));
  EXPECT_EQ(base::AsText(s.host->ReadFrame().value()), "through the holes");
  ASSERT_TRUE(s.host->WriteFrame(base::AsBytes("and back")));
  EXPECT_EQ(base::AsText(s.client->ReadFrame().value()), "and back");
}

TEST_F(Punching, LossDuringThePunch) {
  auto net = Make(Nat::kEasy, Nat::kEasy);
  if (HasFatalFailure()) return;
  Timing t;
  // At this loss a loaded machine can take most of the usual 10 s, and the
  // handshake's retransmits back off: a host that gives up on a handshake the
  // client saw complete leaves the client's claimed connection without a hello.
  t.attempt = 30s;
  t.handshake_idle = 15s;
  t.idle = 60s;
  Sides s(*net, t);
  ASSERT_TRUE(net->Lose(1, 20) && net->Lose(2, 20));
  auto [h, c] = s.Connect();
  ASSERT_TRUE(h && c) << (h ? "" : h.error().message()) << "\n" << s.host_log.All() << "\n"
                       << (c ? "" : c.error().message()) << "\n" << s.client_log.All();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.client->WriteFrame(base::AsBytes(std::to_string(i))));
  for (int i = 0; i < 20; ++i) {
    auto frame = s.host->ReadFrame();
    ASSERT_TRUE(frame) << frame.error().message() << "\n" << s.host_log.All();
    EXPECT_EQ(base::AsText(*frame), std::to_string(i));
  }
}

TEST_F(Punching, ASymmetricNatGivesUp) {
  auto net = Make(Nat::kEasy, Nat::kSymmetric);
  if (HasFatalFailure()) return;
  Timing t;
  t.attempt = 2s;
  Sides s(*net, t);
  EXPECT_EQ(ParseDescription(base::AsBytes(s.client_desc)).value().nat, "hard") << s.client_desc;
  auto [h, c] = s.Connect();
  ASSERT_FALSE(h);
  ASSERT_FALSE(c);
  EXPECT_EQ(h.error().message().rfind("direct: no path after ", 0), 0u) << h.error().message();
  EXPECT_EQ(s.client_log.Count("direct: client gave up after "), 1);
  EXPECT_TRUE(s.client->ReadFrame().error().Is(base::ErrClosed()));
}

TEST_F(Punching, AWrongPinIsTheNotedError) {
  auto net = Make(Nat::kNone, Nat::kNone);
  if (HasFatalFailure()) return;
  Timing t;
  t.attempt = 1500ms;
  Sides s(*net, t);
  // The client pins another certificate than the host's.
  auto d = ParseDescription(base::AsBytes(s.host_desc)).value();
  d.fp[0] ^= 1;
  s.host_desc = d.Marshal();
  auto [h, c] = s.Connect();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find(
                "(last: a host candidate: direct: the other side's certificate isn't the one its description named)"),
            std::string::npos)
      << c.error().message();
}

TEST_F(Punching, PunchesFromUnlistedPortsOfTheHost) {
  auto net = Make(Nat::kNone, Nat::kNone);
  if (HasFatalFailure()) return;
  Timing t;
  t.attempt = 1500ms;
  Sides s(*net, t);
  // Nobody answers on the host's side: only the punches below come.
  (void)s.host->Close();
  const auto cd = ParseDescription(base::AsBytes(s.client_desc)).value();
  std::thread punches([&] {
    testing::InNamespace(net->Home(1), [&] {
      namespace asio = boost::asio;
      asio::io_context io;
      std::vector<std::unique_ptr<asio::ip::udp::socket>> socks;
      const asio::ip::udp::endpoint to(asio::ip::make_address_v4(cd.cands.back().addr.AddressText()),
                                       cd.cands.back().addr.port);
      std::this_thread::sleep_for(200ms);  // the client's attempt is under way
      const uint8_t punch[16] = {'*', 'Q', 'M', 'P'};
      for (int i = 0; i < 6; ++i) {
        socks.push_back(std::make_unique<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0)));
        socks.back()->send_to(asio::buffer(punch), to);
        socks.back()->send_to(asio::buffer(punch), to);
      }
      // From an address the host never listed: ignored.
      return 0;
    });
  });
  auto c = s.client->Connect(base::Context::Background(), base::AsBytes(s.host_desc));
  punches.join();
  EXPECT_FALSE(c);
  EXPECT_EQ(s.client_log.Count("direct: a punch came from a port the host didn't list: dialing it too"), 4)
      << s.client_log.All();
}

}  // namespace
}  // namespace quillmere::direct
