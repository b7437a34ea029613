/*
 * Runs Counts against a fake relay and checks what is posted, what stays in the ledger and what is
 * logged. Sends happen in the background after a wait, so the tests first wait for a log line and
 * only then look at the post count or the file. Short waits in the fixture keep this to fractions
 * of a second.
 */
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/eventually_testing.h"
#include "core/base/temp_dir_testing.h"
#include "net/relay/fake_relay_test.h"
#include "net/setupcounts/counts.h"

namespace quillmere::setupcounts {
namespace {

namespace fs = std::filesystem;
using relay::testing::Answer;

// The log callback holds a pointer to the fixture, so each test declares the fixture before its
// Counts, which is then destroyed first.
struct Fixture {
  const base::TempDir temp{"qm-counts-send"};
  fs::path dir = temp.path();
  web::testing::TestCert cert = web::testing::TestCert::Make();
  relay::testing::FakeRelay fake{std::string(64, 'a'), std::string(64, 'b'), cert};
  std::mutex mu;
  std::vector<std::string> logs;
  Options o;
  Fixture() {
    fs::create_directories(dir);
    o.dir = dir;
    o.edition = "test";
    o.version = "1.108.0";
    o.system = "linux";
    o.relay = relayaddr::New({fake.base()});
    o.http = std::make_shared<web::Client>(web::testing::TestOptions(cert));
    // Longer than the 100 ms pause in the burst test, so that the second event still lands inside
    // the first one's wait.
    o.settle = std::chrono::milliseconds(200);
    o.retry = std::chrono::milliseconds(300);
    o.logf = [this](const std::string& l) {
      std::lock_guard lock(mu);
      logs.push_back(l);
    };
  }
  ~Fixture() { fs::remove_all(dir); }
  size_t Posts() {
    std::lock_guard lock(fake.mu);
    return fake.events_requests.size();
  }
  // Matches whole lines and also finds one logged before the call, as logs only grows.
  bool Logged(const std::string& line) {
    return base::Eventually([&] {
      std::lock_guard lock(mu);
      return std::find(logs.begin(), logs.end(), line) != logs.end();
    });
  }
};

TEST(CountsSend, ABurstGoesInOnePostAfterTheLastEvent) {
  Fixture f;
  auto c = Counts::Open(f.o).value();
  c->FirstOpen("new");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The second event comes at about 100 ms and restarts the 200 ms wait, so one post leaves at
  // about 300 ms with both.
  c->CodeShown();
  ASSERT_TRUE(f.Logged("setup counts: sent 2"));
  EXPECT_EQ(f.Posts(), 1u);
  {
    std::lock_guard lock(f.fake.mu);
    const auto& r = f.fake.events_requests[0];
    EXPECT_EQ(r.Header("User-Agent"), "quillmere-host");
    EXPECT_EQ(r.Header("X-Pemberlock-Key"), relayaddr::AccessKey());
    EXPECT_EQ(r.body.rfind(R"({"installId":")" + Load(f.dir).value().install_id + R"(","events":[{"name":"computer_first_open")", 0), 0u) << r.body;
  }
  EXPECT_TRUE(Load(f.dir).value().pending.empty());
  c->CodeShown();  // sent once per install
  // Nothing is pending, because the repeated name was already in the ledger, so Flush posts
  // nothing and gives 0.
  EXPECT_EQ(c->Flush(base::Context::Background()), 0);
  EXPECT_EQ(f.Posts(), 1u);
}

TEST(CountsSend, AnswersThatKeepOrDropTheBatch) {
  {
    Fixture f;
    f.fake.events_answers.push_back(Answer{429, "Too Many", {}, ""});
    auto c = Counts::Open(f.o).value();
    c->FirstOpen("new");
    ASSERT_TRUE(f.Logged("setup counts: not sent (the relay answered 429)"));
    // 429 leaves the batch pending. This read has to fall within the 300 ms before the retry,
    // which empties the ledger.
    EXPECT_EQ(Load(f.dir).value().pending.size(), 1u);
    ASSERT_TRUE(f.Logged("setup counts: sent 1"));  // retried after the wait
    EXPECT_EQ(f.Posts(), 2u);
  }
  {
    Fixture f;
    f.fake.events_answers.push_back(Answer{404, "Not Found", {}, ""});
    auto c = Counts::Open(f.o).value();
    c->FirstOpen("new");
    // A 404 ends the batch as a 200 does: the event is dropped, not retried.
    ASSERT_TRUE(f.Logged("setup counts: refused (404) 1"));
    EXPECT_TRUE(Load(f.dir).value().pending.empty());
  }
  {
    Fixture f;
    f.fake.events_answer = R"({"ask":true})";
    auto c = Counts::Open(f.o).value();
    c->FirstOpen("new");
    ASSERT_TRUE(f.Logged(
        "setup counts: the relay keeps none from where this computer is (a yes comes first there): stopped, install id "
        "deleted"));
    EXPECT_FALSE(fs::exists(f.dir / "setup-counts.json"));
    EXPECT_EQ(base::ReadFile(f.dir / "counts-refused").value().size(), 107u);
    c->PhonePaired();
    EXPECT_FALSE(c->Reached(kPhonePaired));
    // Open succeeds here but holds a null pointer, which is how a refused install looks to its
    // caller.
    EXPECT_FALSE(Counts::Open(f.o).value());
  }
}

TEST(CountsSend, PendingEventsOfAnEarlierRunAreSentAtOpen) {
  Fixture f;
  Options offline = f.o;
  // Without a relay the event is only saved, which leaves a pending one for the second Counts to
  // find.
  offline.relay = nullptr;
  {
    auto c = Counts::Open(offline).value();
    c->FirstOpen("new");
  }
  EXPECT_EQ(f.Posts(), 0u);
  auto c = Counts::Open(f.o).value();
  ASSERT_TRUE(f.Logged("setup counts: sent 1"));
}

TEST(CountsSend, WatchingThePairingWindow) {
  Fixture f;
  auto c = Counts::Open(f.o).value();
  std::atomic<int> checks{0};
  base::Context stop = base::Context::Background().Child();
  // Two checks say no and the third says yes, which counts the code shown and ends the watch at
  // exactly three.
  c->WatchPairing([&] { return ++checks == 3; }, std::chrono::milliseconds(10), stop);
  base::Eventually([&] { return c->Reached(kCodeShown); }, std::chrono::seconds(3));
  EXPECT_TRUE(c->Reached(kCodeShown));
  EXPECT_EQ(checks.load(), 3);
  stop.Cancel();
}

}  // namespace
}  // namespace quillmere::setupcounts
