/*
 * Runs the sender's real worker tasks against a fake mailbox and checks how often it posts and
 * what each note's done reports. The fixture supplies the relay and key callbacks and a short
 * retry delay; Outcomes collects the results from the workers and lets a test wait for them. Tests
 * that expect no further request sleep briefly before counting.
 */
#include "net/mailbox/sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "net/mailbox/fake_mailbox_test.h"

namespace quillmere::mailbox {
namespace {

using testing::FakeMailbox;

// Outcomes of the notes left, by note.
struct Outcomes {
  // Guards done, which workers write while the test reads.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<bool>> done;
  std::function<void(bool)> For(const std::string& name) {
    return [this, name](bool there) {
      std::lock_guard lock(mu);
      // Appends rather than overwrites, so a second call for the same note shows up: the tests
      // compare with a list of exactly one value.
      done[name].push_back(there);
      cv.notify_all();
    };
  }
  bool WaitFor(size_t count) {
    std::unique_lock lock(mu);
    // Counts calls over all names since the fixture was made, not since the last wait. The 5 s
    // limit turns a lost outcome into a failure instead of a hang.
    return cv.wait_for(lock, std::chrono::seconds(5), [&] {
      size_t n = 0;
      for (const auto& [k, v] : done) n += v.size();
      return n >= count;
    });
  }
  std::vector<bool> Of(const std::string& name) {
    std::lock_guard lock(mu);
    return done[name];
  }
};

class SenderTest : public ::testing::Test {
 protected:
  void Use(const std::string& base, base::Duration limit = std::chrono::seconds(5)) {
    auto client = testing::TestClient(limit);
    // The sender calls this for each attempt; the client is captured, so attempts share one and
    // its time limit.
    sender.relay = [base, client]() -> std::optional<Relay> {
      return Relay{relayaddr::New({base}), std::string(64, 'e'), "s", client};
    };
  }
  void SetUp() override {
    sender.device_key = [](const std::string& device) -> std::optional<base::Bytes> {
      if (device == "unknown") return std::nullopt;
      return base::Bytes(32, 5);
    };
    // Instead of the 60 s that a retry of 0 stands for.
    sender.retry = std::chrono::milliseconds(50);
  }
  // Longer than 8 characters, so log lines show it cut to "device-1".
  Note Make(const std::string& name, const std::string& device = "device-123456") {
    Note n;
    n.what = "test: " + name;
    n.device = device;
    n.plaintext = base::Bytes(10, 'n');
    n.done = outcomes.For(name);
    return n;
  }

  testing::Logs logs;
  FakeMailbox box;
  Outcomes outcomes;
  Sender sender;  // last: its workers end before what they use
};

TEST_F(SenderTest, AtMostFourWorkers) {
  Use(box.base());
  // At 150 ms per answer the first requests overlap, and the last two notes have to wait for a
  // free worker.
  std::vector<FakeMailbox::Answer> slow(6, {200, "OK", std::chrono::milliseconds(150)});
  box.Queue(slow);
  for (int i = 0; i < 6; ++i) sender.Leave(Make("n" + std::to_string(i)));
  ASSERT_TRUE(outcomes.WaitFor(6));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(outcomes.Of("n" + std::to_string(i)), std::vector<bool>{true});
  std::lock_guard lock(box.mu);
  EXPECT_EQ(box.requests.size(), 6u);
  // Exactly 4 proves two things: the notes do go out in parallel, and the limit holds.
  EXPECT_EQ(box.most_in_flight, 4);
}

// Each case queues its answers, leaves one note and checks the number of posts and the single
// outcome. "timeout then refused" must report true, because the first request may have arrived
// even though the second was refused.
TEST_F(SenderTest, RetriesAndOutcomes) {
  // The limit of 150 ms lies below the 400 ms answer, which makes that case time out.
  Use(box.base(), std::chrono::milliseconds(150));
  struct Case {
    std::string name;
    std::vector<FakeMailbox::Answer> answers;
    bool once;
    int again;  // -1: no Again; 0: Again stops; 1: Again rebuilds
    size_t posts;
    bool there;
  } cases[] = {
      {"refused then stopped", {{403, "Forbidden"}}, false, 0, 1, false},
      {"once", {{403, "Forbidden"}}, true, -1, 1, false},
      {"refused twice", {{403, "Forbidden"}, {403, "Forbidden"}}, false, -1, 2, false},
      {"timeout then refused", {{200, "OK", std::chrono::milliseconds(400)}, {403, "Forbidden"}}, false, -1, 2, true},
      {"refused then rebuilt", {{500, "Internal Server Error"}, {200, "OK"}}, false, 1, 2, true},
  };
  for (const auto& c : cases) {
    size_t before;
    {
      std::lock_guard lock(box.mu);
      // The fake keeps the requests of earlier cases, so only the difference belongs to this one.
      before = box.requests.size();
    }
    box.Queue(c.answers);
    Note n = Make(c.name);
    n.once = c.once;
    if (c.again == 0) n.again = [] { return std::pair(base::Bytes(), false); };
    if (c.again == 1) n.again = [] { return std::pair(base::Bytes(3, 'r'), true); };
    sender.Leave(std::move(n));
    std::unique_lock wait(outcomes.mu);
    ASSERT_TRUE(outcomes.cv.wait_for(wait, std::chrono::seconds(5), [&] { return !outcomes.done[c.name].empty(); }))
        << c.name;
    // Of locks the same mutex, which is not recursive; holding it here would deadlock.
    wait.unlock();
    EXPECT_EQ(outcomes.Of(c.name), std::vector<bool>{c.there}) << c.name;
    // Well past the 50 ms retry delay, so a wrong extra try would be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let a late request in
    std::lock_guard lock(box.mu);
    EXPECT_EQ(box.requests.size() - before, c.posts) << c.name;
  }
}

TEST_F(SenderTest, NotesThatAreNotPosted) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string dead = "https://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  Use(dead);
  Note big = Make("big", "abc");
  // Above the limit of 4096, so it ends at Fits, before the relay or the key is asked for.
  big.plaintext = base::Bytes(5000, 'b');
  sender.Leave(std::move(big));
  sender.Leave(Make("unknown device", "unknown"));
  Note unsent = Make("unsent");
  // Without this the refused connection would be tried a second time before done is called.
  unsent.once = true;
  sender.Leave(std::move(unsent));
  ASSERT_TRUE(outcomes.WaitFor(3));
  EXPECT_EQ(outcomes.Of("big"), std::vector<bool>{false});
  EXPECT_EQ(outcomes.Of("unknown device"), std::vector<bool>{false});
  EXPECT_EQ(outcomes.Of("unsent"), std::vector<bool>{false});  // nothing went out
  // Try logs before Work calls done, so the lines are complete once the three outcomes are in.
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "test: big for abc\u2026's mailbox: a note of 5000 bytes is too big"),
            lines.end());
  bool unsent_logged = false;
  // Compares only the start, as the rest is the system's error text.
  for (const auto& l : lines) unsent_logged |= l.rfind("test: unsent for device-1\u2026's mailbox: ", 0) == 0;
  EXPECT_TRUE(unsent_logged);
  // A note for an unknown device ends silently, with an outcome but no log line.
  for (const auto& l : lines) EXPECT_EQ(l.find("unknown device"), std::string::npos) << l;

  // The workers read this callback without a lock, so it is replaced only after the earlier notes
  // are finished.
  sender.relay = [] { return std::optional<Relay>(); };
  sender.Leave(Make("no relay"));
  ASSERT_TRUE(outcomes.WaitFor(4));
  EXPECT_EQ(outcomes.Of("no relay"), std::vector<bool>{false});
}

TEST_F(SenderTest, LeftInTheMailbox) {
  Use(box.base());
  sender.Leave(Make("ok"));
  ASSERT_TRUE(outcomes.WaitFor(1));
  EXPECT_EQ(outcomes.Of("ok"), std::vector<bool>{true});
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "test: ok left in device-1\u2026's mailbox"), lines.end());
}

TEST_F(SenderTest, Forward) {
  std::vector<std::string> forwarded;
  sender.forward = [&](Note n) { forwarded.push_back(n.what); };
  sender.Leave(Make("f"));
  // Leave calls forward on the caller's own thread, so the result is there without waiting.
  EXPECT_EQ(forwarded, std::vector<std::string>{"test: f"});
  // Time for a note that was queued by mistake to be posted. With forward set, neither done nor
  // the mailbox may be touched.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(outcomes.Of("f").empty());
  std::lock_guard lock(box.mu);
  EXPECT_TRUE(box.requests.empty());
}

}  // namespace
}  // namespace quillmere::mailbox
