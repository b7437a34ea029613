#include "wire/tcp_framer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>

#include "wire/socket.h"

namespace quillmere::wire {
namespace {

using namespace std::chrono_literals;
using base::Bytes;

// A connected pair of TCP framers over loopback.
struct Pair {
  Pair() {
    listener = ListenTcp("127.0.0.1:0").value();
    auto accepted = std::async(std::launch::async, [&] { return listener->Accept(); });
    client = std::make_unique<TcpFramer>(
        DialTcp("127.0.0.1:" + std::to_string(listener->Port()), 5s).value());
    server = std::make_unique<TcpFramer>(std::move(accepted.get().value()));
  }
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<TcpFramer> client, server;
};

TEST(TcpFramer, CarriesFramesBothWays) {
  Pair p;
  EXPECT_EQ(p.server->conn().RemoteAddr(), p.client->conn().LocalAddr());
  EXPECT_EQ(p.client->conn().RemoteAddr(), "127.0.0.1:" + std::to_string(p.listener->Port()));
  ASSERT_TRUE(p.server->conn().SetNoDelay(true));
  ASSERT_TRUE(p.server->conn().SetSendBuffer(1 << 20));

  Bytes big(3 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13);
  // The big frame exceeds what the kernel buffers, so the writer must wait for the reader.
  auto writer = std::async(std::launch::async, [&] {
    EXPECT_TRUE(p.client->WriteFrame({}));
    EXPECT_TRUE(p.client->WriteFrame(big));
  });
  EXPECT_TRUE(p.server->ReadFrame().value().empty());
  EXPECT_EQ(p.server->ReadFrame().value(), big);
  writer.get();

  ASSERT_TRUE(p.server->WriteFrame(Bytes{1, 2}));
  EXPECT_EQ(p.client->ReadFrame().value(), (Bytes{1, 2}));

  p.server->SetMaxFrame(256);
  ASSERT_TRUE(p.client->WriteFrame(Bytes(257, 0)));
  EXPECT_EQ(p.server->ReadFrame().error().message(), "frame of 257 bytes");
}

TEST(TcpFramer, BlockedReadEndsAtTheDeadline) {
  Pair p;
  const auto start = base::Clock::now();
  ASSERT_TRUE(p.server->SetReadDeadline(start + 150ms));
  auto r = p.server->ReadFrame();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout())) << r.error().message();
  EXPECT_GE(base::Clock::now() - start, 150ms);

  // A deadline in the past fails at once; clearing it lets frames through again.
  ASSERT_TRUE(p.server->SetReadDeadline(base::Clock::now() - 1s));
  EXPECT_TRUE(p.server->ReadFrame().error().Is(ErrTimeout()));
  ASSERT_TRUE(p.server->SetReadDeadline(kNoDeadline));
  ASSERT_TRUE(p.client->WriteFrame(Bytes{5}));
  EXPECT_EQ(p.server->ReadFrame().value(), Bytes{5});
}

TEST(TcpFramer, DeadlineMovedWhileBlocked) {
  Pair p;
  ASSERT_TRUE(p.server->SetReadDeadline(base::Clock::now() + 60s));
  auto reader = std::async(std::launch::async, [&] { return p.server->ReadFrame(); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(p.server->SetReadDeadline(base::Clock::now()));
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(reader.get().error().Is(ErrTimeout()));
}

TEST(TcpFramer, CloseFromAnotherTaskEndsABlockedRead) {
  Pair p;
  auto reader = std::async(std::launch::async, [&] { return p.server->ReadFrame(); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(p.server->Close());
  ASSERT_TRUE(p.server->Close());  // twice is harmless
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(reader.get().error().Is(ErrClosed()));
  EXPECT_TRUE(p.server->WriteFrame(Bytes{1}).error().Is(ErrClosed()));
  // The peer sees the end of the stream.
  EXPECT_TRUE(p.client->ReadFrame().error().Is(ErrEndOfStream()));
}

TEST(TcpFramer, WriteToAPeerThatStopsReadingTimesOut) {
  Pair p;
  ASSERT_TRUE(p.client->conn().SetSendBuffer(4096));
  ASSERT_TRUE(p.client->conn().SetWriteDeadline(base::Clock::now() + 200ms));
  const Bytes chunk(64 << 10, 1);
  base::Status st;
  for (int i = 0; i < 1000 && st; ++i) st = p.client->conn().Write({chunk});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrTimeout())) << st.error().message();
}

TEST(TcpListener, CloseEndsAcceptAndPortsAreExclusive) {
  auto l = ListenTcp("127.0.0.1:0").value();
  auto again = ListenTcp("127.0.0.1:" + std::to_string(l->Port()));
  ASSERT_FALSE(again);
#ifdef _WIN32
  EXPECT_EQ(again.error().SystemCode(), 10048);  // WSAEADDRINUSE
#else
  EXPECT_EQ(again.error().SystemCode(), EADDRINUSE);
#endif

  auto accepting = std::async(std::launch::async, [&] { return l->Accept(); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(l->Close());
  ASSERT_EQ(accepting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(accepting.get().error().Is(ErrClosed()));
}

TEST(SplitHostPort, Forms) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {":52701", true, "", 52701},
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"[::1]:80", true, "::1", 80},
      {"::1:80", false, "", 0},
      {"host", false, "", 0},
      {"host:", false, "", 0},
      {"host:70000", false, "", 0},
      {"host:8x", false, "", 0},
  };
  for (const auto& c : cases) {
    auto hp = socket_internal::SplitHostPort(c.in);
    ASSERT_EQ(bool(hp), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
    }
  }
  EXPECT_EQ(socket_internal::JoinHostPort("::1", 9), "[::1]:9");
}

}  // namespace
}  // namespace quillmere::wire
