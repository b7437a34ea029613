// Connecting two paths on this machine: the calls out of order, and the
// punch over the machine's own address.

#include <gtest/gtest.h>

#include <thread>

#include "core/netif/netif.h"
#include "net/direct/gather.h"
#include "net/direct/path.h"

namespace quillmere::direct {
namespace {

using namespace std::chrono_literals;

TEST(Connect, CallsOutOfOrder) {
  Options o;
  o.timing.loopback = true;
  o.stun = std::vector<std::string>{};
  auto p = Path::Open(std::move(o)).value();
  const auto bg = base::Context::Background();
  EXPECT_EQ(p->Connect(bg, base::AsBytes("{}")).error().message(), "direct: Connect before Gather");
  ASSERT_TRUE(p->Gather(bg));
  // A description that does not read closes the path.
  EXPECT_EQ(p->Connect(bg, base::AsBytes("{\"v\":1,\"fp\":\"x\"}")).error().message(),
            "description: fp isn't 64 lowercase hex digits");
  EXPECT_EQ(p->Connect(bg, base::AsBytes("{}")).error().message(), "direct: path use of closed network connection");
  EXPECT_TRUE(p->ReadFrame().error().Is(base::ErrClosed()));

  Options o2;
  o2.timing.loopback = true;
  o2.timing.attempt = 200ms;
  o2.stun = std::vector<std::string>{};
  auto q = Path::Open(std::move(o2)).value();
  ASSERT_TRUE(q->Gather(bg));
  Description other;
  other.cands.push_back({Endpoint::V4(192, 0, 2, 99, 9), "host"});
  const std::string d = other.Marshal();
  auto first = q->Connect(bg, base::AsBytes(d));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message().rfind("direct: no path after ", 0), 0u) << first.error().message();
  EXPECT_EQ(q->Connect(bg, base::AsBytes(d)).error().message(), "direct: path use of closed network connection");

  // The caller's deadline ends the attempt with the caller's own error.
  Options o3;
  o3.timing.loopback = true;
  o3.stun = std::vector<std::string>{};
  auto r = Path::Open(std::move(o3)).value();
  ASSERT_TRUE(r->Gather(bg));
  const auto start = base::Clock::now();
  auto late = r->Connect(bg.WithTimeout(150ms), base::AsBytes(d));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(base::ErrDeadlineExceeded())) << late.error().message();
  EXPECT_LT(base::Clock::now() - start, 3s);
}

// The whole procedure, gathering, answering and punching, with the sockets on
// every address and the machine's own address listed by both sides.
TEST(Connect, TwoPathsPunchOverTheMachinesOwnAddress) {
  std::optional<Endpoint> own;
  for (const auto& a : InterfaceAddrs(netif::SystemInterfaces())) {
    if (a.IsV4() && !own) own = a;
  }
  if (!own) GTEST_SKIP() << "this machine has no address a direct path may offer";
  auto open = [&](Role role) {
    Options o;
    o.role = role;
    o.local_addrs = std::vector{*own};
    o.stun = std::vector<std::string>{};
    return Path::Open(std::move(o)).value();
  };
  auto host = open(kHost), client = open(kClient);
  const auto bg = base::Context::Background();
  const std::string hd = host->Gather(bg).value(), cd = client->Gather(bg).value();
  base::Status hs;
  std::thread h([&] { hs = host->Connect(bg, base::AsBytes(cd)); });
  const base::Status cs = client->Connect(bg, base::AsBytes(hd));
  h.join();
  ASSERT_TRUE(hs) << hs.error().message();
  ASSERT_TRUE(cs) << cs.error().message();
  EXPECT_EQ(client->GetStats().remote, "host");
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(client->WriteFrame(base::AsBytes(std::to_string(i))));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(base::AsText(host->ReadFrame().value()), std::to_string(i));
  ASSERT_TRUE(host->WriteFrame(base::AsBytes("and back")));
  EXPECT_EQ(base::AsText(client->ReadFrame().value()), "and back");
}

}  // namespace
}  // namespace quillmere::direct
