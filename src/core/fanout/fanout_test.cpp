/*
 * Runs Outbox against a fake link and checks what reaches it. Holding a send at the link's gate
 * fixes the moment at which a test puts or closes, and WaitSent tells when that moment has come.
 * Each link is declared before its box, so the box is destroyed first and no send can reach a dead
 * link.
 */
#include "core/fanout/fanout.h"

#include <chrono>
#include <condition_variable>
#include <string>

#include <gtest/gtest.h>

namespace quillmere::fanout {
namespace {

using namespace std::chrono_literals;

Payload P(const std::string& s) { return std::make_shared<const std::vector<uint8_t>>(s.begin(), s.end()); }

// A link whose sends can be held at a gate and whose payloads are recorded.
struct FakeLink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;
  int finished = 0;
  bool hold = false;
  bool fail = false;

  SendFunc Sender() {
    return [this](std::span<const uint8_t> b) -> base::Status {
      std::unique_lock lock(mu);
      // Recorded before the gate, so WaitSent(1) returns while this send is still held.
      sent.emplace_back(b.begin(), b.end());
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
      ++finished;
      cv.notify_all();
      if (fail) return base::Fail("link down");
      return base::Ok();
    };
  }
  bool WaitSent(size_t n) {
    std::unique_lock lock(mu);
    // The time limit turns a lost delivery into a failed test instead of a hang.
    return cv.wait_for(lock, 10s, [&] { return sent.size() >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

TEST(Outbox, OnlyTheNewestPayloadFollowsABlockedSend) {
  FakeLink link;
  link.hold = true;
  auto box = Outbox::New(link.Sender());
  box->Put(P("one"));
  ASSERT_TRUE(link.WaitSent(1));
  // "two" posts one delivery; "three" and "four" only replace the waiting payload, so that
  // delivery finds "four".
  box->Put(P("two"));
  box->Put(P("three"));
  box->Put(P("four"));
  link.Release();
  ASSERT_TRUE(link.WaitSent(2));
  box.reset();  // closes and joins: nothing else can go out
  EXPECT_EQ(link.sent, (std::vector<std::string>{"one", "four"}));
}

TEST(Outbox, PutAfterCloseIsIgnored) {
  FakeLink link;
  auto box = Outbox::New(link.Sender());
  box->Close();
  box->Put(P("late"));
  box.reset();
  EXPECT_TRUE(link.sent.empty());
}

TEST(Outbox, CloseDuringASendLetsItFinishAndSendsNothingMore) {
  FakeLink link;
  link.hold = true;
  auto box = Outbox::New(link.Sender());
  box->Put(P("one"));
  ASSERT_TRUE(link.WaitSent(1));
  box->Put(P("two"));
  box->Close();  // must not wait for the held send
  link.Release();
  // The destructor waits for the held send to return, so the fields below can be read without the
  // lock.
  box.reset();
  EXPECT_EQ(link.sent, (std::vector<std::string>{"one"}));
  EXPECT_EQ(link.finished, 1);
}

TEST(Outbox, AFailedSendDoesNotStopTheOutbox) {
  FakeLink link;
  link.fail = true;
  auto box = Outbox::New(link.Sender());
  box->Put(P("one"));
  ASSERT_TRUE(link.WaitSent(1));
  box->Put(P("two"));
  ASSERT_TRUE(link.WaitSent(2));
  EXPECT_EQ(link.sent.back(), "two");
}

TEST(Outbox, ASendThatDropsItsOwnOutboxEndsIt) {
  std::unique_ptr<Outbox> box;
  std::mutex mu;
  std::condition_variable cv;
  int sends = 0;
  box = Outbox::New([&](std::span<const uint8_t>) -> base::Status {
    std::lock_guard lock(mu);
    ++sends;
    box.reset();  // the link ended while sending
    cv.notify_all();
    return base::Ok();
  });
  // Taken before the Put, because from then on the send may reset box on another thread.
  Outbox* raw = box.get();
  raw->Put(P("one"));
  std::unique_lock lock(mu);
  // The destructor must notice it runs on its own strand; waiting there for the send to end would
  // never finish.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return box == nullptr; }));
  EXPECT_EQ(sends, 1);
}

}  // namespace
}  // namespace quillmere::fanout
