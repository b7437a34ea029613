#include "net/direct/udp_socket.h"

#include <gtest/gtest.h>

#include <future>

#include "core/base/bytes.h"
#include "core/base/context.h"

namespace quillmere::direct {
namespace {

using namespace std::chrono_literals;

Endpoint Loopback(uint16_t port) { return Endpoint::V4(127, 0, 0, 1, port); }

// A wait for the socket to be readable, answered on the socket's loop.
std::future<void> Readable(UdpSocket& s) {
  auto ready = std::make_shared<std::promise<void>>();
  s.WhenReadable([ready] { ready->set_value(); });
  return ready->get_future();
}

// Waits on s for up to 5 s for one datagram.
base::Result<std::optional<UdpSocket::Received>> Next(UdpSocket& s, std::span<uint8_t> buf) {
  const auto until = base::Clock::now() + 5s;
  while (base::Clock::now() < until) {
    auto got = s.TryReceive(buf);
    if (!got || *got) return got;
    (void)Readable(s).wait_until(until);
  }
  return std::optional<UdpSocket::Received>();
}

// Bursts sent at once arrive whole, in order and cut apart again, whatever
// way the system batches them: runs of one size, sizes that change, a run
// longer than one send can carry, and datagrams larger than a run's size.
TEST(UdpSocket, BurstsArriveWholeAndInOrder) {
  struct Case {
    const char* name;
    std::vector<uint16_t> sizes;
  } cases[] = {
      {"one", {1200}},
      {"a run of one size", std::vector<uint16_t>(40, 1200)},
      {"a run with a short last one", {1200, 1200, 1200, 700}},
      {"sizes that change", {1200, 1200, 300, 1400, 1400, 90, 1200}},
      {"longer than one send", std::vector<uint16_t>(150, 1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = UdpSocket::Open(true).value();
    auto b = UdpSocket::Open(true).value();
    base::Bytes packed;
    for (size_t i = 0; i < c.sizes.size(); ++i) packed.insert(packed.end(), c.sizes[i], uint8_t(i));
    ASSERT_TRUE(a->SendMany(Loopback(b->LocalPort()), packed, c.sizes));

    base::Bytes buf(128 << 10);
    std::vector<base::Bytes> arrived;
    const auto until = base::Clock::now() + 5s;
    while (arrived.size() < c.sizes.size() && base::Clock::now() < until) {
      std::vector<UdpSocket::Received> got;
      ASSERT_TRUE(b->ReceiveMany(buf, got));
      for (const auto& g : got) {
        EXPECT_EQ(g.from, Loopback(a->LocalPort()));
        arrived.emplace_back(buf.begin() + long(g.at), buf.begin() + long(g.at + g.size));
      }
      if (got.empty()) (void)Readable(*b).wait_until(until);
    }
    ASSERT_EQ(arrived.size(), c.sizes.size());
    for (size_t i = 0; i < arrived.size(); ++i) {
      EXPECT_EQ(arrived[i], base::Bytes(c.sizes[i], uint8_t(i))) << "datagram " << i;
    }
  }
}

TEST(UdpSocket, DatagramsBetweenLoopbackSockets) {
  auto a = UdpSocket::Open(true).value();
  auto b = UdpSocket::Open(true).value();
  ASSERT_NE(a->LocalPort(), 0);
  uint8_t buf[64];
  EXPECT_FALSE(b->TryReceive(buf).value());  // nothing waits

  const std::vector<uint8_t> small{1, 2, 3}, big(100, 7), exact(64, 9), empty;
  ASSERT_TRUE(a->SendTo(Loopback(b->LocalPort()), small));
  ASSERT_TRUE(a->SendTo(Loopback(b->LocalPort()), big));    // above the reader's buffer: skipped
  ASSERT_TRUE(a->SendTo(Loopback(b->LocalPort()), empty));  // skipped too
  ASSERT_TRUE(a->SendTo(Loopback(b->LocalPort()), exact));
  auto got = Next(*b, buf).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + got->size), small);
  EXPECT_EQ(got->from, Loopback(a->LocalPort()));
  got = Next(*b, buf).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + got->size), exact);

  // An IPv4 socket cannot send to IPv6.
  Endpoint v6;
  v6.ip[15] = 1;
  v6.port = 9;
  EXPECT_EQ(a->SendTo(v6, small).error().message(), "direct: an IPv6 address on an IPv4 socket");
}

TEST(UdpSocket, DualStackSeesIPv4PeersMapped) {
  auto opened = UdpSocket::Open(false);
  if (!opened) GTEST_SKIP() << "no IPv6 here: " << opened.error().message();
  auto any = std::move(*opened);
  auto v4 = UdpSocket::Open(true).value();
  const std::vector<uint8_t> hello{4, 2};
  // The dual-stack socket takes IPv4 peers by their mapped form, both ways.
  ASSERT_TRUE(v4->SendTo(Loopback(any->LocalPort()), hello));
  uint8_t buf[16];
  auto got = Next(*any, buf).value();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->from.IsV4());
  EXPECT_EQ(got->from, Loopback(v4->LocalPort()));
  ASSERT_TRUE(any->SendTo(got->from, hello));
  got = Next(*v4, buf).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, Loopback(any->LocalPort()));
}

// The wait is answered by a datagram, or by the socket's close.
TEST(UdpSocket, WhenReadableAnswersADatagramOrTheClose) {
  auto s = UdpSocket::Open(true).value();
  auto peer = UdpSocket::Open(true).value();
  auto waiting = Readable(*s);
  const std::vector<uint8_t> one{1};
  ASSERT_TRUE(peer->SendTo(Loopback(s->LocalPort()), one));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  uint8_t buf[4];
  EXPECT_TRUE(s->TryReceive(buf).value());

  waiting = Readable(*s);
  s->Close();
  EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace quillmere::direct
