#include "net/direct/quic.h"

#include <gtest/gtest.h>

#include <future>

#include <map>
#include <mutex>
#include <thread>

#include "net/direct/bbr/bbr_sender.h"
#include "net/direct/quic_congestion.h"
#include "net/wire/framer.h"

namespace quillmere::direct {
namespace {

using namespace std::chrono_literals;

// What the contract checker saw over a connection's life.
struct Seen {
  std::mutex mu;
  std::vector<std::string> faults;
  int controllers = 0, sent = 0, not_in_flight = 0, events = 0, with_loss = 0, loss_only = 0;
  int64_t acked_bytes = 0;
  int64_t largest_lost = 0;
};

// Wraps the BBR sender and checks every call the hook makes against the
// library's own bytes in flight.
class Checker final : public bbr::Controller {
 public:
  Checker(const bbr::RTTStats& rtt, bbr::ByteCount size, std::shared_ptr<Seen> seen)
      : inner_(bbr::New(rtt, size)), stat_(dynamic_cast<const ConnRttStats&>(rtt).stat()), seen_(std::move(seen)) {
    std::lock_guard lock(seen_->mu);
    ++seen_->controllers;
    if (size != 1280) Fault("first datagram size " + std::to_string(size));
  }
  bool CanSend(bbr::ByteCount in_flight) const override { return inner_->CanSend(in_flight); }
  bbr::ByteCount GetCongestionWindow() const override { return inner_->GetCongestionWindow(); }
  bool HasPacingBudget(bbr::Time now) const override { return inner_->HasPacingBudget(now); }
  void OnCongestionEvent(bbr::ByteCount prior, bbr::Time t, std::span<const bbr::AckedPacket> acked,
                         std::span<const bbr::LostPacket> lost) override {
    std::lock_guard lock(seen_->mu);
    ++seen_->events;
    if (acked.empty() && lost.empty()) Fault("an empty event");
    bbr::ByteCount gone = 0;
    for (size_t i = 0; i < acked.size(); ++i) {
      if (i > 0 && acked[i].packet_number <= acked[i - 1].packet_number) Fault("acknowledged out of order");
      Take(acked[i].packet_number, acked[i].bytes);
      gone += acked[i].bytes;
      seen_->acked_bytes += acked[i].bytes;
    }
    for (auto& p : lost) {
      seen_->largest_lost = std::max(seen_->largest_lost, p.bytes);
      Take(p.packet_number, p.bytes);
      gone += p.bytes;
    }
    if (!lost.empty()) ++seen_->with_loss;
    if (acked.empty()) ++seen_->loss_only;
    if (prior - gone != bbr::ByteCount(stat_->bytes_in_flight)) {
      Fault("event: prior " + std::to_string(prior) + " less " + std::to_string(gone) + " but in flight " +
            std::to_string(stat_->bytes_in_flight));
    }
    if (t <= 0) Fault("event without a time");
    inner_->OnCongestionEvent(prior, t, acked, lost);
  }
  void OnPacketSent(bbr::Time t, bbr::ByteCount before, bbr::PacketNumber pn, bbr::ByteCount bytes,
                    bool retransmittable) override {
    std::lock_guard lock(seen_->mu);
    ++seen_->sent;
    const bbr::ByteCount now_in_flight = bbr::ByteCount(stat_->bytes_in_flight);
    if (retransmittable) {
      if (before + bytes != now_in_flight) Fault("sent: before " + std::to_string(before) + " + " +
                                                 std::to_string(bytes) + " != " + std::to_string(now_in_flight));
      ++in_flight_[{pn, bytes}];
    } else {
      ++seen_->not_in_flight;
      if (before != now_in_flight) Fault("sent, not in flight: " + std::to_string(before));
    }
    if (t <= 0 || t < last_sent_) Fault("sent time goes back");
    last_sent_ = t;
    inner_->OnPacketSent(t, before, pn, bytes, retransmittable);
  }
  void SetMaxDatagramSize(bbr::ByteCount size) override { inner_->SetMaxDatagramSize(size); }
  bbr::Time TimeUntilSend() const override { return inner_->TimeUntilSend(); }

 private:
  void Fault(std::string what) {
    if (seen_->faults.size() < 20) seen_->faults.push_back(std::move(what));
  }
  // Every listed packet was sent in flight and is listed once.
  void Take(bbr::PacketNumber pn, bbr::ByteCount bytes) {
    auto it = in_flight_.find({pn, bytes});
    if (it == in_flight_.end()) return Fault("listed but never sent in flight: " + std::to_string(pn));
    if (--it->second == 0) in_flight_.erase(it);
  }

  std::unique_ptr<bbr::Controller> inner_;
  const ngtcp2_conn_stat* stat_;
  std::shared_ptr<Seen> seen_;
  std::map<std::pair<bbr::PacketNumber, bbr::ByteCount>, int> in_flight_;
  bbr::Time last_sent_ = 0;
};

struct Side {
  std::unique_ptr<UdpSocket> socket;
  std::unique_ptr<Transport> transport;
  std::shared_ptr<Identity> id;
};

Side MakeSide(TransportTesting testing = {}) {
  Side s;
  s.socket = std::move(*UdpSocket::Open(true));
  s.transport = std::move(*Transport::Start(*s.socket, testing));
  s.id = *NewIdentity();
  return s;
}

ConnectionConfig Config(const Side& me, const Side& other, bbr::NewCongestionController cc, uint64_t bidi) {
  ConnectionConfig c;
  c.identity = me.id;
  c.pin = other.id->fp();
  c.new_congestion = std::move(cc);
  c.incoming_bidi_streams = bidi;
  return c;
}

base::Bytes Pattern(size_t n) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 131 + i / 977);
  return b;
}

// Moves n bytes from the dialling side to the accepting one.
void Move(TransportTesting testing, bbr::NewCongestionController client_cc, size_t n, bool external) {
  Side host = MakeSide(testing), client = MakeSide(testing);
  host.transport->Listen(Config(host, client, nullptr, 1));
  const auto ctx = base::Context::Background().WithTimeout(20s);
  auto conn = client.transport->Dial(Endpoint::V4(127, 0, 0, 1, host.socket->LocalPort()),
                                     Config(client, host, client_cc, 0), ctx);
  ASSERT_TRUE(conn) << conn.error().message();
  auto accepted = host.transport->Accept(ctx);
  ASSERT_TRUE(accepted) << accepted.error().message();
  auto out = (*conn)->OpenStream(ctx);
  ASSERT_TRUE(out);
  const base::Bytes data = Pattern(n);
  std::thread writer([&] { ASSERT_TRUE((*out)->Write(data)); });
  auto in = (*accepted)->AcceptStream(ctx);
  ASSERT_TRUE(in) << in.error().message();
  base::Bytes got(n);
  size_t have = 0;
  ASSERT_TRUE((*in)->SetReadDeadline(base::Clock::now() + 20s));
  while (have < n) {
    auto r = (*in)->Read(std::span(got).subspan(have));
    ASSERT_TRUE(r) << r.error().message();
    have += *r;
  }
  writer.join();
  EXPECT_EQ(got, data);
  // A reply, so that the acknowledgement of everything has reached the
  // sender (it travels with the reply or before it).
  ASSERT_TRUE((*in)->Write(base::Bytes{1}));
  uint8_t reply;
  ASSERT_TRUE((*out)->SetReadDeadline(base::Clock::now() + 20s));
  ASSERT_TRUE((*out)->Read({&reply, 1}));
  EXPECT_EQ((*conn)->controller() != nullptr, external);
  (*conn)->CloseWith(0, "closed");
}

TEST(QuicCongestionHook, EveryCallAgreesWithTheLibrarysBytesInFlight) {
  struct Case {
    double drop;
    size_t drop_larger_than;
    size_t bytes;
  } cases[] = {{0, 0, 1 << 20}, {0.05, 0, 512 << 10}, {0, 1200, 256 << 10}};
  for (auto& c : cases) {
    TransportTesting testing;
    testing.drop_sent = c.drop;
    testing.drop_larger_than = c.drop_larger_than;
    SCOPED_TRACE(c.drop);
    SCOPED_TRACE(c.drop_larger_than);
    auto seen = std::make_shared<Seen>();
    Move(testing,
         [seen](const bbr::RTTStats& rtt, bbr::ByteCount size) -> std::unique_ptr<bbr::Controller> {
           return std::make_unique<Checker>(rtt, size, seen);
         },
         c.bytes, true);
    std::lock_guard lock(seen->mu);
    for (auto& f : seen->faults) ADD_FAILURE() << f;
    EXPECT_EQ(seen->controllers, 1);
    EXPECT_GT(seen->sent, 100);
    EXPECT_GT(seen->not_in_flight, 0) << "acknowledgement-only packets are reported too";
    EXPECT_GT(seen->events, 2);
    EXPECT_GE(seen->acked_bytes, int64_t(c.bytes));
    if (c.drop > 0) {
      EXPECT_GT(seen->with_loss, 0);
    }
    if (c.drop_larger_than > 0) {
      // Path-MTU probes are the only packets that size: they are listed lost.
      EXPECT_GT(seen->largest_lost, int64_t(c.drop_larger_than));
    }
  }
}

TEST(QuicCongestionHook, AFactoryWithoutAControllerLeavesTheLibrarysOwn) {
  Move({}, [](const bbr::RTTStats&, bbr::ByteCount) { return std::unique_ptr<bbr::Controller>(); }, 256 << 10,
       false);
  Move({}, nullptr, 256 << 10, false);
}

TEST(QuicCongestionHook, RoundTripsBeforeTheFirstSample) {
  ngtcp2_conn_stat stat{};
  stat.min_rtt = UINT64_MAX;
  stat.smoothed_rtt = 100 * NGTCP2_MILLISECONDS;
  ConnRttStats rtt;
  rtt.Attach(&stat, false);
  EXPECT_EQ(rtt.MinRTT(), 0);
  EXPECT_EQ(rtt.SmoothedRTT(), 0);
  // After a reset of the congestion state (a migration): 100 ms everywhere.
  rtt.Attach(&stat, true);
  EXPECT_EQ(rtt.MinRTT(), 100 * bbr::kMillisecond);
  EXPECT_EQ(rtt.LatestRTT(), 100 * bbr::kMillisecond);
  EXPECT_EQ(rtt.SmoothedRTT(), 100 * bbr::kMillisecond);
  stat.min_rtt = 3'000'000;
  stat.latest_rtt = 4'000'000;
  stat.smoothed_rtt = 5'000'000;
  EXPECT_EQ(rtt.MinRTT(), 3'000'000);
  EXPECT_EQ(rtt.LatestRTT(), 4'000'000);
  EXPECT_EQ(rtt.SmoothedRTT(), 5'000'000);
}

TEST(QuicTransport, AWrongPinIsRefusedOnEitherSide) {
  Side host = MakeSide(), client = MakeSide(), stranger = MakeSide();
  const Endpoint to = Endpoint::V4(127, 0, 0, 1, host.socket->LocalPort());
  {
    // The client pins another certificate than the host's.
    host.transport->Listen(Config(host, client, nullptr, 1));
    auto conn = client.transport->Dial(to, Config(client, stranger, nullptr, 0),
                                       base::Context::Background().WithTimeout(5s));
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().Is(ErrPinMismatch())) << conn.error().message();
  }
  {
    // The host pins another certificate than the client's: it never accepts,
    // and the client's connection ends.
    host.transport->Listen(Config(host, stranger, nullptr, 1));
    const auto ctx = base::Context::Background().WithTimeout(5s);
    auto conn = client.transport->Dial(to, Config(client, host, nullptr, 0), ctx);
    if (conn) {
      // The refusal may already have ended the connection at any of these steps;
      // what must never happen is a read that only times out.
      auto s = (*conn)->OpenStream(ctx);
      if (s && (*s)->Write(base::Bytes{0, 0, 0, 0}) && (*s)->SetReadDeadline(base::Clock::now() + 5s)) {
        uint8_t b[4];
        auto r = (*s)->Read(b);
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().Is(base::ErrTimeout())) << r.error().message();
      }
    }
    auto accepted = host.transport->Accept(base::Context::Background().WithTimeout(300ms));
    EXPECT_FALSE(accepted);
  }
}

TEST(QuicTransport, DatagramsThatAreNotQuicGoToTheHandler) {
  Side a = MakeSide();
  std::promise<std::pair<base::Bytes, Endpoint>> arrived;
  Side b;
  b.socket = std::move(*UdpSocket::Open(true));
  b.transport = std::move(*Transport::Start(*b.socket, {}, [&](std::span<const uint8_t> d, const Endpoint& from) {
    arrived.set_value({base::Bytes(d.begin(), d.end()), from});
  }));
  const uint8_t punch[] = {0x2a, 1, 2};
  ASSERT_TRUE(a.transport->SendDatagram(Endpoint::V4(127, 0, 0, 1, b.socket->LocalPort()), punch));
  auto got = arrived.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  const auto [data, from] = got.get();
  EXPECT_EQ(data, base::Bytes(std::begin(punch), std::end(punch)));
  EXPECT_EQ(from.port, a.socket->LocalPort());
  b.transport->Close();
  EXPECT_TRUE(b.transport->SendDatagram(from, punch).error().Is(base::ErrClosed()));
}

}  // namespace
}  // namespace quillmere::direct
