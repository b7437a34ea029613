/*
 * Tests framed and raw traffic over real loopback TCP connections, together with the frame budget,
 * the listener, the dialer and address splitting. Most connection tests build a Pair, act on one
 * end and check what the other end or the same end reports. Results of asynchronous calls are put
 * into an Inbox by handlers on the loop, while the test thread waits there for a given count.
 * Partial or malformed frames are sent through conn().Write, which bypasses the framing. Time is
 * real except in the least-rate test, where a manual clock drives the silence limit and the rate
 * window.
 */
#include "net/wire/tcp_framer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/base/eventually_testing.h"
#include "core/base/loop.h"
#include "net/wire/inbox_testing.h"
#include "net/wire/read_clock_testing.h"
#include "net/wire/socket.h"

namespace quillmere::wire {
namespace {

using namespace std::chrono_literals;
using base::Bytes;

// A connected pair of TCP framers over loopback; write_limit is the server's.
struct Pair {
  // The limits also apply to the server alone; the client keeps the defaults. Tests of receive
  // limits therefore read on the server and send from the client.
  explicit Pair(base::Duration write_limit = kTcpWriteTimeout, base::Loop* loop = nullptr,
                FrameLimits limits = {}) {
    // Port 0 lets the system choose a free port, so tests do not compete for a fixed one; Port()
    // then tells the dialer which it was.
    listener = ListenTcp("127.0.0.1:0", loop).value();
    // Accept blocks, so it runs on another thread while this one dials. The get() below joins the
    // two before the server framer is built.
    auto accepted = std::async(std::launch::async, [&] { return listener->Accept(); });
    client = std::make_unique<TcpFramer>(
        DialTcp(base::Context::Background(), "127.0.0.1:" + std::to_string(listener->Port()), 5s, loop).value());
    server = std::make_unique<TcpFramer>(std::move(accepted.get().value()), write_limit, std::move(limits));
  }
  // Members are destroyed in reverse order, so the listener outlives both framers.
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<TcpFramer> client, server;
};

// Byte j is i + 7j modulo 256, so a lost, shifted or swapped piece changes the content.
// Numbered(3, 3) is 3, 10, 17. A negative i wraps: Numbered(-1, 2) is 255, 6.
Bytes Numbered(int i, size_t size) {
  Bytes b(size);
  for (size_t j = 0; j < size; ++j) b[j] = uint8_t(i + j * 7);
  return b;
}

// A frame's length prefix alone, for tests that send a frame in pieces or many frames in one
// write. Header(6) is the bytes 0, 0, 0, 6.
Bytes Header(uint32_t n) {
  Bytes h(4);
  base::PutU32(h.data(), n);
  return h;
}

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
    // An empty frame is only its 4-byte header. The reader must deliver it as an empty body and
    // not wait for more bytes.
    EXPECT_TRUE(p.client->WriteFrame({}));
    EXPECT_TRUE(p.client->WriteFrame(big));
  });
  EXPECT_TRUE(p.server->ReadFrame().value().empty());
  EXPECT_EQ(p.server->ReadFrame().value(), big);
  writer.get();

  ASSERT_TRUE(p.server->WriteFrame(Bytes{1, 2}));
  EXPECT_EQ(p.client->ReadFrame().value(), (Bytes{1, 2}));

  // The reader looks up the limit when a header is complete, so a change made between frames holds
  // for the next one.
  p.server->SetMaxFrame(256);
  // The limit binds only the receiving end, so the client's write succeeds. The server refuses 257
  // against 256 from the header, before it allocates a body.
  ASSERT_TRUE(p.client->WriteFrame(Bytes(257, 0)));
  EXPECT_EQ(p.server->ReadFrame().error().message(), "frame of 257 bytes");
}

TEST(TcpFramer, BlockedReadEndsAtTheDeadline) {
  Pair p;
  const auto start = base::Clock::now();
  // The deadline is counted from the same start that the elapsed time is measured from, so the
  // lower bound below holds exactly. No upper bound is checked, since a busy machine may deliver
  // the timeout late.
  ASSERT_TRUE(p.server->SetReadDeadline(start + 150ms));
  auto r = p.server->ReadFrame();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrTimeout())) << r.error().message();
  EXPECT_GE(base::Clock::now() - start, 150ms);

  // A deadline in the past fails at once; clearing it lets frames through again.
  ASSERT_TRUE(p.server->SetReadDeadline(base::Clock::now() - 1s));
  // A blocking read compares the deadline with the clock before it looks at the buffer, so this
  // read ends without waiting for the timer.
  EXPECT_TRUE(p.server->ReadFrame().error().Is(base::ErrTimeout()));
  ASSERT_TRUE(p.server->SetReadDeadline(kNoDeadline));
  ASSERT_TRUE(p.client->WriteFrame(Bytes{5}));
  EXPECT_EQ(p.server->ReadFrame().value(), Bytes{5});
}

TEST(TcpFramer, DeadlineMovedWhileBlocked) {
  Pair p;
  // This deadline lies far beyond the 5s wait below, so a result in time can come only from moving
  // it.
  ASSERT_TRUE(p.server->SetReadDeadline(base::Clock::now() + 60s));
  auto reader = std::async(std::launch::async, [&] { return p.server->ReadFrame(); });
  // Gives the reader time to block. Should it start late, it finds the deadline already passed and
  // fails the same way.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(p.server->SetReadDeadline(base::Clock::now()));
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(reader.get().error().Is(base::ErrTimeout()));
}

TEST(TcpFramer, CloseFromAnotherTaskEndsABlockedRead) {
  Pair p;
  auto reader = std::async(std::launch::async, [&] { return p.server->ReadFrame(); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(p.server->Close());
  ASSERT_TRUE(p.server->Close());  // twice is harmless
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(reader.get().error().Is(base::ErrClosed()));
  // A write on a closed connection is refused before it is queued, so nothing here waits for the
  // peer.
  EXPECT_TRUE(p.server->WriteFrame(Bytes{1}).error().Is(base::ErrClosed()));
  // The peer sees the end of the stream.
  EXPECT_TRUE(p.client->ReadFrame().error().Is(ErrEndOfStream()));
}

TEST(TcpFramer, WriteToAPeerThatStopsReadingTimesOut) {
  Pair p;
  ASSERT_TRUE(p.client->conn().SetSendBuffer(4096));
  // The raw connection write is bounded by this deadline, not by the write limit that the framer
  // gives its own frames.
  ASSERT_TRUE(p.client->conn().SetWriteDeadline(base::Clock::now() + 200ms));
  const Bytes chunk(64 << 10, 1);
  base::Status st;
  // A default Status counts as success, which lets the loop start. A thousand chunks of 64 KiB
  // make 62.5 MiB, far more than the socket buffers take in, so a write has to stall before the
  // loop runs out.
  for (int i = 0; i < 1000 && st; ++i) st = p.client->conn().Write({chunk});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrTimeout())) << st.error().message();
}

TEST(TcpFramer, FramesBeingReceivedStayWithinTheSharedBudget) {
  // Two links each send the first half of a frame of 800 KiB under a budget of 1 MiB.
  auto budget = std::make_shared<FrameBudget>(1 << 20);
  FrameLimits limits;
  limits.budget = budget;
  Pair a(kTcpWriteTimeout, nullptr, limits), b(kTcpWriteTimeout, nullptr, limits);
  constexpr size_t kFrame = 800 << 10;
  const Bytes body = Numbered(3, kFrame);
  // Sends bytes [from, to) of the body as they are, with the header in front only for a frame's
  // first part. The header announces the whole 800 KiB, and the reader reserves that much before
  // it reads any of the body.
  auto half = [&](TcpFramer& f, size_t from, size_t to, bool header) {
    uint8_t len[4];
    base::PutU32(len, uint32_t(kFrame));
    std::span<const uint8_t> none;
    ASSERT_TRUE(f.conn().Write({header ? std::span<const uint8_t>(len) : none,
                                std::span<const uint8_t>(body).subspan(from, to - from)}));
  };
  Inbox<base::Result<Bytes>> got_a, got_b;
  a.server->ReadFrameAsync(10s, [&](base::Result<Bytes> r) { got_a.Put(std::move(r)); });
  b.server->ReadFrameAsync(10s, [&](base::Result<Bytes> r) { got_b.Put(std::move(r)); });
  half(*a.client, 0, kFrame / 2, true);
  // The first link must hold its memory before the second sends anything. Otherwise the second
  // could reserve first, and the wait for got_a would depend on a frame whose other half is sent
  // only later.
  base::Eventually([&] { return budget->Taken() != 0; }, std::chrono::seconds(1));
  half(*b.client, 0, kFrame / 2, true);
  std::this_thread::sleep_for(100ms);
  // Two whole frames would need 1600 KiB of 1024 KiB. The total stays at one full frame although
  // only half of it has arrived, because memory is reserved by the announced size.
  EXPECT_EQ(budget->Taken(), int64_t(kFrame));  // the second frame waits for memory
  // The first frame completes and gives its memory back; the second then goes on.
  half(*a.client, kFrame / 2, kFrame, false);
  EXPECT_EQ(got_a.Wait(1)[0].value(), body);
  half(*b.client, kFrame / 2, kFrame, false);
  EXPECT_EQ(got_b.Wait(1)[0].value(), body);
  // The reader gives its memory back before it calls the handler, so the total is already zero
  // once the result is here.
  EXPECT_EQ(budget->Taken(), 0);
}

TEST(FrameBudget, SmallFramesNeverWaitAndOneOwnerHoldsAtMostHalf) {
  FrameBudget budget(1 << 20);
  int woken = 0;
  // Stands for a reader's wake-up; the count shows how often a refused Take was called back.
  auto wake = [&] { ++woken; };
  struct Step {
    const char* what;
    const char* owner;
    int64_t n;
    bool fits;
  } steps[] = {
      {"a frame larger than the budget while nothing is taken", "a", 3 << 20, true},
      {"a small frame while all is taken", "b", kSmallFrame, true},
      {"a large frame of another owner while all is taken", "b", 128 << 10, false},
  };
  // An empty budget admits even 3 MiB against its 1 MiB, since such a frame could otherwise never
  // be read. The small frame passes uncounted, so the total stays 3 MiB, and the refused 128 KiB
  // leaves its wake behind.
  for (const auto& s : steps) EXPECT_EQ(budget.Take(s.owner, s.n, wake), s.fits) << s.what;
  EXPECT_EQ(budget.Taken(), 3 << 20);
  budget.Give("a", 3 << 20);
  // Giving memory back wakes the refused owner but reserves nothing for it, as the zero total
  // shows. A woken caller has to call Take again, which the framer's reader does when it resumes.
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(budget.Taken(), 0);
  Step shares[] = {
      {"a first frame of its own share", "a", 400 << 10, true},
      {"past its half of the budget", "a", 200 << 10, false},
      {"another owner's frame", "b", 500 << 10, true},
      {"a small frame of the full owner", "a", 1000, true},
      {"the rest of the budget", "c", 200 << 10, false},
  };
  // Half of the budget is 512 KiB. Owner a holds 400, so 200 more would make 600 and is refused
  // although the total has room. Owner b's 500 brings the total to 900, and c's 200 would make
  // 1100 of 1024.
  for (const auto& s : shares) EXPECT_EQ(budget.Take(s.owner, s.n, wake), s.fits) << s.what;
  EXPECT_EQ(budget.Taken("a"), 400 << 10);
  EXPECT_EQ(budget.Taken("b"), 500 << 10);
  // Small frames were never counted when taken, so a reader can return every frame's size without
  // telling them apart.
  budget.Give("a", 1000);  // a small frame gives nothing back
  EXPECT_EQ(budget.Taken(), 900 << 10);
}

TEST(TcpFramer, AFrameThatTricklesBelowTheLeastRateFailsAndGivesItsMemoryBack) {
  auto budget = std::make_shared<FrameBudget>(4 << 20);
  auto clock = std::make_shared<ManualReadClock>();
  // The least is 65536 bytes a second over 100ms, so each window must bring 6553 bytes after
  // truncation.
  Pair p(kTcpWriteTimeout, nullptr,
         {.budget = budget, .owner = "phone", .min_rate = 64 << 10, .rate_window = 100ms, .clock = clock});
  // A whole frame passes while the clock stands still.
  const Bytes whole = Numbered(5, 300 << 10);
  ASSERT_TRUE(p.client->WriteFrame(whole));
  Inbox<base::Result<Bytes>> got;
  p.server->ReadFrameAsync(10s, [&](base::Result<Bytes> r) { got.Put(std::move(r)); });
  EXPECT_EQ(got.Wait(1)[0].value(), whole);
  // Half a frame, then nothing more: a window without bytes ends the read and
  // the carrier, well before the read's silence.
  uint8_t len[4];
  // Announces 1 MiB, of which only 512 KiB follow.
  base::PutU32(len, 1 << 20);
  const Bytes half(512 << 10, 7);
  ASSERT_TRUE(p.client->conn().Write({std::span<const uint8_t>(len), std::span<const uint8_t>(half)}));
  p.server->ReadFrameAsync(10s, [&](base::Result<Bytes> r) { got.Put(std::move(r)); });
  // A window that received some of the half may still pass; the next one starts from zero bytes
  // and fails. Fifty steps of 100ms advance the clock by at most 5s, so the 10s silence limit,
  // measured by the same clock, cannot end the read first.
  for (int i = 0; i < 50 && !got.Has(2, 20ms); ++i) clock->Advance(100ms);
  auto r = std::move(got.Wait(2)[1]);
  ASSERT_FALSE(r);
  // The measured rate in the message depends on timing, so only its fixed tail is compared.
  EXPECT_NE(r.error().message().find("below the least of 65536"), std::string::npos) << r.error().message();
  EXPECT_EQ(budget->Taken(), 0);
  // The rate failure closed the connection, so a new read must report that and not wait for the
  // rest of the frame.
  p.server->ReadFrameAsync(10s, [&](base::Result<Bytes> r) { got.Put(std::move(r)); });
  EXPECT_TRUE(got.Wait(3)[2].error().Is(base::ErrClosed()));
}

TEST(TcpListener, CloseEndsAcceptAndPortsAreExclusive) {
  auto l = ListenTcp("127.0.0.1:0").value();
  // The first listener still holds the port, so a second bind to it has to fail and not share it.
  auto again = ListenTcp("127.0.0.1:" + std::to_string(l->Port()));
  ASSERT_FALSE(again);
#ifdef _WIN32
  EXPECT_EQ(again.error().SystemCode(), 10048);  // WSAEADDRINUSE
#else
  EXPECT_EQ(again.error().SystemCode(), EADDRINUSE);
#endif

  auto accepting = std::async(std::launch::async, [&] { return l->Accept(); });
  // Lets Accept block first, so that Close has a waiting call to end.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(l->Close());
  ASSERT_EQ(accepting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(accepting.get().error().Is(base::ErrClosed()));
}

TEST(TcpConn, ReadsWhatCameAndLosesNothingToATimeout) {
  Pair p;
  TcpConn& in = p.server->conn();
  // Smaller than the six bytes sent below, so a single Read cannot return them all and the rest
  // must stay buffered between calls.
  uint8_t buf[4];
  ASSERT_TRUE(in.SetReadDeadline(base::Clock::now() + 50ms));
  EXPECT_TRUE(in.Read(buf).error().Is(base::ErrTimeout()));
  // What arrives after a read gave up waits for the next one.
  ASSERT_TRUE(p.client->conn().Write({Bytes{1, 2, 3}, Bytes{4, 5, 6}}));
  ASSERT_TRUE(in.SetReadDeadline(kNoDeadline));
  Bytes got;
  while (got.size() < 6) {
    auto n = in.Read(buf);
    ASSERT_TRUE(n) << n.error().message();
    // Read may return fewer bytes than the buffer holds, so only the first *n are appended.
    got.insert(got.end(), buf, buf + *n);
  }
  EXPECT_EQ(got, (Bytes{1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(p.client->Close());
  EXPECT_TRUE(in.Read(buf).error().Is(ErrEndOfStream()));
  ASSERT_TRUE(in.Close());
  // After a local Close the same call reports ErrClosed in place of the end of the stream seen
  // just before.
  EXPECT_TRUE(in.Read(buf).error().Is(base::ErrClosed()));
  EXPECT_TRUE(in.SetNoDelay(true).error().Is(base::ErrClosed()));
}

TEST(TcpFramer, ManyAsyncFramesBothWaysInOrder) {
  Pair p;
  constexpr int kFrames = 300;
  // Spreads the sizes without randomness: 0 for i = 0, 7919 for i = 1, and 5028 for i = 12, where
  // 95028 wraps. The largest product, 299 * 7919, fits an int.
  auto size = [](int i) { return size_t(i * 7919 % 90'000); };  // 0 up to ~90 KiB
  Async* server = p.server->AsAsync();
  ASSERT_NE(server, nullptr);

  // The server reads frame after frame, each handler asking for the next.
  Inbox<base::Result<Bytes>> reads;
  int asked = 0;  // on the loop
  // A std::function, so that the handler can call it again by name. The first call comes from the
  // test thread; the later ones come from handlers, one at a time, so asked needs no lock.
  std::function<void()> next = [&] {
    if (++asked > kFrames) return;
    server->ReadFrameAsync(10s, [&](base::Result<Bytes> r) {
      // Taken before r is moved into the inbox. A failed read ends the chain.
      const bool more = r.has_value();
      reads.Put(std::move(r));
      if (more) next();
    });
  };
  next();
  // ... and writes its own frames while the client reads them one by one.
  Inbox<base::Status> wrote;
  for (int i = 0; i < kFrames; ++i) {
    // Negative numbers give the server's frames other contents than the client's of the same index
    // and size, apart from the empty frame 0.
    server->WriteFrameAsync(Numbered(-i, size(i)), [&](base::Status st) { wrote.Put(std::move(st)); });
  }
  auto client_reads = std::async(std::launch::async, [&] {
    for (int i = 0; i < kFrames; ++i) {
      auto f = p.client->ReadFrame();
      // Returns the index of the first missing or wrong frame, so a failed comparison below names
      // it.
      if (!f || *f != Numbered(-i, size(i))) return i;
    }
    return kFrames;
  });
  // The client's first half goes asynchronously, the rest blocking behind it.
  Async* client = p.client->AsAsync();
  for (int i = 0; i < kFrames / 2; ++i) client->WriteFrameAsync(Numbered(i, size(i)), [](base::Status) {});
  // Both kinds of write go through one queue, so the first blocking write returns only after the
  // asynchronous ones ahead of it have left.
  for (int i = kFrames / 2; i < kFrames; ++i) ASSERT_TRUE(p.client->WriteFrame(Numbered(i, size(i))));

  auto got = reads.Wait(kFrames);
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(got[size_t(i)]) << i << ": " << got[size_t(i)].error().message();
    ASSERT_EQ(*got[size_t(i)], Numbered(i, size(i))) << i;
  }
  EXPECT_EQ(client_reads.get(), kFrames);
  for (const auto& st : wrote.Wait(kFrames)) EXPECT_TRUE(st);
  // Relies on a write leaving the count before its handler runs; otherwise the last frame could
  // still be counted here.
  EXPECT_EQ(server->Queued(), 0u);
}

// Tiny frames that all arrived in one write, each handler asking for the
// next: every one is read, in order, and the handlers do not nest deeper for
// each frame already buffered.
TEST(TcpFramer, BufferedFramesReadOneAfterAnotherFromTheHandlers) {
  Pair p;
  constexpr int kFrames = 20'000;
  Bytes all;
  // Each frame is 6 bytes, the header and then i with its low byte first, 120,000 bytes in all.
  // Since 20,000 is below 65,536, every body is different.
  for (int i = 0; i < kFrames; ++i) {
    const Bytes h = Header(2);
    all.insert(all.end(), h.begin(), h.end());
    all.push_back(uint8_t(i));
    all.push_back(uint8_t(i >> 8));
  }
  ASSERT_TRUE(p.client->conn().Write({all}));
  Async* server = p.server->AsAsync();
  Inbox<int> failed;  // the first frame out of order, or kFrames
  int at = 0;         // on the loop
  std::function<void()> next = [&] {
    server->ReadFrameAsync(10s, [&](base::Result<Bytes> r) {
      // The first mismatch reports its index and asks for no further read, so the inbox gets
      // exactly one value either way.
      if (!r || *r != Bytes{uint8_t(at), uint8_t(at >> 8)}) return failed.Put(at);
      if (++at == kFrames) return failed.Put(at);
      // Asked for inside a handler, this read is kept by the reader and started once the handler
      // returns. Up to eight such reads nest, then one is posted to the loop, which lets the stack
      // unwind.
      next();
    });
  };
  next();
  EXPECT_EQ(failed.Wait(1)[0], kFrames);
}

TEST(TcpFramer, AsyncReadTimesOutAndKeepsAPartFrame) {
  Pair p;
  Async* a = p.server->AsAsync();
  Inbox<base::Result<Bytes>> reads;
  auto put = [&](base::Result<Bytes> r) { reads.Put(std::move(r)); };

  const auto start = base::Clock::now();
  a->ReadFrameAsync(100ms, put);
  auto got = reads.Wait(1);
  EXPECT_TRUE(got[0].error().Is(base::ErrTimeout())) << got[0].error().message();
  EXPECT_GE(base::Clock::now() - start, 100ms);

  // Half a frame, then silence: the read times out and the half waits.
  const Bytes header = Header(6), first{1, 2, 3}, rest{4, 5, 6};
  ASSERT_TRUE(p.client->conn().Write({header, first}));
  a->ReadFrameAsync(100ms, put);
  got = reads.Wait(2);
  EXPECT_TRUE(got[1].error().Is(base::ErrTimeout())) << got[1].error().message();
  ASSERT_TRUE(p.client->conn().Write({rest}));
  // The reader still holds the header and three of the six bytes, so this read continues that body
  // and does not look for a new header.
  a->ReadFrameAsync(1h, put);
  got = reads.Wait(3);
  ASSERT_TRUE(got[2]) << got[2].error().message();
  EXPECT_EQ(*got[2], (Bytes{1, 2, 3, 4, 5, 6}));
  // A shorter limit after a longer one holds.
  a->ReadFrameAsync(100ms, put);
  got = reads.Wait(4);
  EXPECT_TRUE(got[3].error().Is(base::ErrTimeout())) << got[3].error().message();
  a->ReadFrameAsync(0ms, put);  // no limit
  ASSERT_TRUE(p.client->WriteFrame(Bytes{8}));
  got = reads.Wait(5);
  ASSERT_TRUE(got[4]) << got[4].error().message();
  EXPECT_EQ(*got[4], Bytes{8});

  // A blocking read takes the next frame from the same stream.
  ASSERT_TRUE(p.client->WriteFrame(Bytes{9}));
  EXPECT_EQ(p.server->ReadFrame().value(), Bytes{9});
}

TEST(TcpFramer, EndsOfTheStreamAndOversizedFrames) {
  struct Case {
    const char* name;
    Bytes sent;
    bool close;
    const char* message;
  } cases[] = {
      {"the end between frames", {}, true, "EOF"},
      {"the end inside a header", {0, 0}, true, "unexpected EOF"},
      {"the end inside a body", {0, 0, 0, 5, 1, 2}, true, "unexpected EOF"},
      {"a frame above the largest", {0, 0, 1, 1}, false, "frame of 257 bytes"},
  };
  for (const auto& c : cases) {
    // Each way of reading gets a fresh Pair, because a case ends or spoils its connection.
    for (bool async : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (async ? ", asynchronously" : ", blocking"));
      Pair p;
      p.server->SetMaxFrame(256);
      if (!c.sent.empty()) {
        ASSERT_TRUE(p.client->conn().Write({c.sent}));
      }
      if (c.close) {
        ASSERT_TRUE(p.client->Close());
      }
      base::Result<Bytes> r;
      if (async) {
        Inbox<base::Result<Bytes>> reads;
        // With the oversized header no body is sent and the connection stays open, so that result
        // has to come from the four header bytes 0, 0, 1, 1 alone, which make 257.
        p.server->AsAsync()->ReadFrameAsync(10s, [&](base::Result<Bytes> f) { reads.Put(std::move(f)); });
        r = reads.Wait(1)[0];
      } else {
        r = p.server->ReadFrame();
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(TcpFramer, CloseEndsThePendingReadAndTheQueuedWrites) {
  Pair p;
  ASSERT_TRUE(p.server->conn().SetSendBuffer(4096));
  Async* a = p.server->AsAsync();
  Inbox<base::Result<Bytes>> reads;
  Inbox<base::Status> writes;
  // Without a limit and with a client that sends nothing, this read can end only through the
  // close.
  a->ReadFrameAsync(0ms, [&](base::Result<Bytes> r) { reads.Put(std::move(r)); });
  // Far more than the kernel holds for a client that does not read.
  constexpr int kWrites = 64;
  for (int i = 0; i < kWrites; ++i) {
    a->WriteFrameAsync(Bytes(256 << 10, uint8_t(i)), [&](base::Status st) { writes.Put(std::move(st)); });
  }
  // The writes total 16 MiB, so most of them are still queued. The count is read here from the
  // test thread while the loop is writing.
  EXPECT_GT(a->Queued(), 0u);
  std::thread([&] { ASSERT_TRUE(p.server->Close()); }).join();

  auto r = reads.Wait(1);
  EXPECT_TRUE(r[0].error().Is(base::ErrClosed())) << r[0].error().message();
  auto w = writes.Wait(kWrites);
  // Those written before the close went; every one after failed.
  size_t ok = 0;
  while (ok < w.size() && w[ok]) ++ok;
  EXPECT_LT(ok, w.size());
  for (size_t i = ok; i < w.size(); ++i) EXPECT_TRUE(w[i].error().Is(base::ErrClosed())) << i;
  // Failed writes leave the count as well, not only those that were sent.
  EXPECT_EQ(a->Queued(), 0u);
}

TEST(TcpFramer, WriteLimitClosesAndFailsTheQueue) {
  constexpr auto kLimit = 200ms;
  Pair p(kLimit);
  ASSERT_TRUE(p.server->conn().SetSendBuffer(4096));
  Async* a = p.server->AsAsync();
  Inbox<base::Status> writes;
  constexpr int kWrites = 64;
  const auto start = base::Clock::now();
  for (int i = 0; i < kWrites; ++i) {
    a->WriteFrameAsync(Bytes(256 << 10, uint8_t(i)), [&](base::Status st) { writes.Put(std::move(st)); });
  }
  auto w = writes.Wait(kWrites);
  // Passing needs both the 200ms limit instead of the default 10s and one failure for the whole
  // queue: 64 writes that each waited out their own limit would take 12.8s.
  EXPECT_LT(base::Clock::now() - start, 10s);
  size_t ok = 0;
  while (ok < w.size() && w[ok]) ++ok;
  ASSERT_LT(ok, w.size());
  // Writes leave in order, so the first failure is the write that overran its limit. Those behind
  // it fail through the close that it caused.
  EXPECT_TRUE(w[ok].error().Is(base::ErrTimeout())) << w[ok].error().message();
  for (size_t i = ok + 1; i < w.size(); ++i) EXPECT_TRUE(w[i].error().Is(base::ErrClosed())) << i;

  // The connection is closed: every later call fails.
  EXPECT_TRUE(p.server->WriteFrame(Bytes{1}).error().Is(base::ErrClosed()));
  Inbox<base::Result<Bytes>> reads;
  a->ReadFrameAsync(0ms, [&](base::Result<Bytes> r) { reads.Put(std::move(r)); });
  EXPECT_TRUE(reads.Wait(1)[0].error().Is(base::ErrClosed()));
}

TEST(TcpFramer, BlockingCallsOnTheLoopFail) {
  Pair p;
  Inbox<std::string> errors;
  // The calls inside must return an error at once. If one waited, it would block the thread that
  // has to complete it, and the test would hang.
  p.server->AsAsync()->ReadFrameAsync(10s, [&](base::Result<Bytes>) {
    // On the connection's own loop, where waiting would wait for itself.
    errors.Put(p.server->ReadFrame().error().message());
    errors.Put(p.server->WriteFrame(Bytes{1}).error().message());
    errors.Put(DialTcp(base::Context::Background(), "127.0.0.1:" + std::to_string(p.listener->Port()), 1s).error().message());
  });
  // Only sets off the handler; the frame's content does not matter.
  ASSERT_TRUE(p.client->WriteFrame(Bytes{1}));
  for (const auto& e : errors.Wait(3)) EXPECT_EQ(e, "wire: a blocking socket call on a thread of the socket's own loop");
}

TEST(TcpListener, ConnectionsLiveOnTheListenersLoop) {
  // Declared before the Pair and so destroyed after it, since the connections run on this loop.
  base::Loop loop(1);
  Pair p(kTcpWriteTimeout, &loop);
  EXPECT_EQ(&p.server->conn().loop(), &loop);
  EXPECT_EQ(&p.client->conn().loop(), &loop);
  Inbox<base::Result<Bytes>> reads;
  p.server->AsAsync()->ReadFrameAsync(10s, [&](base::Result<Bytes> r) {
    EXPECT_TRUE(loop.OnLoop());
    reads.Put(std::move(r));
  });
  ASSERT_TRUE(p.client->WriteFrame(Bytes{7}));
  EXPECT_EQ(reads.Wait(1)[0].value(), Bytes{7});
}

TEST(TcpListener, AddressesOfBothFamilies) {
  // Every interface: one socket for both families, IPv4 peers shown as IPv4.
  auto l = ListenTcp(":0").value();
  const std::string port = std::to_string(l->Port());
  auto accepted = std::async(std::launch::async, [&] { return l->Accept(); });
  auto c = DialTcp(base::Context::Background(), "127.0.0.1:" + port, 5s).value();
  auto s = accepted.get().value();
  EXPECT_EQ(s->RemoteAddr(), c->LocalAddr());
  // A socket that serves both families sees this peer under an IPv4-mapped address; the text must
  // still be the plain IPv4 form.
  EXPECT_EQ(s->LocalAddr(), "127.0.0.1:" + port);
  if (l->LocalAddr() != "0.0.0.0:" + port) {  // the system has IPv6
    EXPECT_EQ(l->LocalAddr(), "[::]:" + port);
    auto v6 = DialTcp(base::Context::Background(), "[::1]:" + port, 5s);
    // The IPv6 loopback may be unavailable even where the socket was opened for both families, so
    // a failed dial skips the check.
    if (v6) {
      EXPECT_EQ((*v6)->RemoteAddr(), "[::1]:" + port);
      EXPECT_EQ(l->Accept().value()->RemoteAddr(), (*v6)->LocalAddr());
    }
  }
}

TEST(DialTcp, RefusedWithTheSystemsCode) {
  // A port just given back; another test may take it (or drop a connection
  // on it) meanwhile, so a few tries until a plain refusal.
#ifdef _WIN32
  constexpr int kRefused = 10061;  // WSAECONNREFUSED
#else
  constexpr int kRefused = ECONNREFUSED;
#endif
  std::string address;
  base::Result<std::unique_ptr<TcpConn>> c;
  // The first pass always runs. After it, both a connection that succeeded and a failure with
  // another code lead to a new port, five tries at most.
  for (int i = 0; i < 5 && (i == 0 || c || c.error().SystemCode() != kRefused); ++i) {
    auto l = ListenTcp("127.0.0.1:0").value();
    address = "127.0.0.1:" + std::to_string(l->Port());
    ASSERT_TRUE(l->Close());
    l.reset();
    c = DialTcp(base::Context::Background(), address, 5s);
  }
  ASSERT_FALSE(c);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // system's own text open.
  EXPECT_EQ(c.error().message().rfind("dial tcp " + address + ": ", 0), 0u) << c.error().message();
  EXPECT_EQ(c.error().SystemCode(), kRefused);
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
    // The refused forms are an IPv6 host without brackets, whose last colon is ambiguous, a
    // missing colon, an empty port, a port above 65535 and one with a trailing letter.
    auto hp = socket_internal::SplitHostPort(c.in);
    // Asserted, so that a missing result is never dereferenced below.
    ASSERT_EQ(bool(hp), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
    }
  }
  // Joining puts back the brackets that splitting removed, so an IPv6 address survives the round
  // trip.
  EXPECT_EQ(socket_internal::JoinHostPort("::1", 9), "[::1]:9");
}

}  // namespace
}  // namespace quillmere::wire
