#include "agents/limits/service.h"

#include <thread>

#include <gtest/gtest.h>

#include "agents/limits/testing.h"
#include "core/base/eventually_testing.h"
#include "net/mailbox/sender.h"

namespace quillmere::agents::limits {
namespace {

using namespace std::chrono_literals;
using testing::Home;

// Paced snapshots come from the service's timer while the test body polls the counts, so the
// recorders and counters all take the mutex.
class FakeClient : public Client {
 public:
  base::Status SendAgentLimits(std::string_view p) override {
    std::lock_guard lock(mu);
    snapshots.emplace_back(p);
    return base::Ok();
  }
  base::Status SendAgentLimitAlert(std::string_view p) override {
    std::lock_guard lock(mu);
    alerts.emplace_back(p);
    return base::Ok();
  }
  size_t Snapshots() {
    std::lock_guard lock(mu);
    return snapshots.size();
  }
  size_t Alerts() {
    std::lock_guard lock(mu);
    return alerts.size();
  }
  std::mutex mu;
  std::vector<std::string> snapshots, alerts;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = {{"QUILLMERE_CLAUDE_DIRS", home_.Claude()}, {"QUILLMERE_CODEX_DIRS", home_.Codex()}, {"QUILLMERE_LIMITS_ASK", "0"}};
    // Names missing from the table read as empty text, so the variables of the machine running the
    // tests don't leak in.
    service_ = std::make_unique<Service>("", "PC", home_.Path(), [this](const std::string& n) {
      auto it = env_.find(n);
      return it == env_.end() ? std::string() : it->second;
    });
    // Shortened from the default 2000 ms so that a paced snapshot fits well inside the 1500 ms
    // waits below, and set before Start.
    service_->every = 200ms;
    mail_.forward = [this](mailbox::Note note) {
      std::lock_guard lock(mu_);
      notes_.push_back(std::move(note));
    };
    service_->mail = &mail_;
    service_->Start();
  }
  void TearDown() override { service_->Stop(); }

  // A new hit alert of a fresh Codex account, settled as the watcher does.
  void Hit(const std::string& user) {
    Reading r;
    r.kind = "limit";
    // The reading is dated one second before the store's own clock, so it is recent but not in the
    // future.
    r.at = service_->st->Now() - 1000;
    service_->st->CodexLine(home_.Codex(), user, "acct", r);
    service_->w->Settle(false);
  }
  size_t Notes() {
    std::lock_guard lock(mu_);
    return notes_.size();
  }

  // Members are destroyed in reverse order, so the home, the table and the sender outlive the
  // service that uses them.
  Home home_;
  std::map<std::string, std::string> env_;
  mailbox::Sender mail_;
  std::unique_ptr<Service> service_;
  std::mutex mu_;
  std::vector<mailbox::Note> notes_;
};

TEST_F(ServiceTest, AlertsGoToWatchingLinksThenOnceToTheMailbox) {
  auto a = std::make_shared<FakeClient>(), b = std::make_shared<FakeClient>(), quiet = std::make_shared<FakeClient>();
  service_->Watch(a, "phone1", true, true);
  service_->Watch(b, "phone1", true, true);
  service_->Watch(quiet, "phone2", true, false);
  EXPECT_EQ(a->Snapshots(), 1u);
  EXPECT_EQ(quiet->Snapshots(), 1u);
  EXPECT_TRUE(service_->Watching("phone1"));
  Hit("u1");
  EXPECT_EQ(a->Alerts(), 1u);
  EXPECT_EQ(b->Alerts(), 1u);
  EXPECT_EQ(quiet->Alerts(), 0u);
  // The phone still has link b, so losing one of its two links leaves no note.
  service_->Gone(a);
  EXPECT_EQ(Notes(), 0u);
  service_->Gone(b);
  ASSERT_EQ(Notes(), 1u);
  // A repeated Gone must not post the same alert twice.
  service_->Gone(b);
  EXPECT_EQ(Notes(), 1u);
  {
    std::lock_guard lock(mu_);
    const std::string text(notes_[0].plaintext.begin(), notes_[0].plaintext.end());
    auto j = base::ParseJson(text).value();
    EXPECT_EQ(j["kind"], "agentLimitAlert");
    EXPECT_EQ(j["alert"]["kind"], "hit");
    EXPECT_FALSE(notes_[0].maybe);
    EXPECT_EQ(notes_[0].device, "phone1");
    EXPECT_EQ(notes_[0].what, "agent limits: alert " + j["alert"]["id"].get<std::string>());
  }
  // Without a link, a new alert is a note at once; the phone without alerts gets none.
  Hit("u2");
  EXPECT_EQ(Notes(), 2u);
  EXPECT_EQ(quiet->Alerts(), 0u);
  // Watching again brings the queued, unacknowledged alerts.
  auto again = std::make_shared<FakeClient>();
  service_->Watch(again, "phone1", true, true);
  // Leaving a note doesn't acknowledge an alert, so both are still in the phone's queue.
  EXPECT_EQ(again->Alerts(), 2u);
}

TEST_F(ServiceTest, SnapshotsArePacedPerLinkAndForcedByANewWatch) {
  auto c = std::make_shared<FakeClient>();
  service_->Watch(c, "phone1", true, false);
  ASSERT_EQ(c->Snapshots(), 1u);
  service_->Watch(c, "phone1", true, false);
  EXPECT_EQ(c->Snapshots(), 2u);
  // Three requests inside one 200 ms interval collapse into a single later snapshot, which takes
  // the count from 2 to 3 and not to 5.
  for (int i = 0; i < 3; ++i) service_->Resend();
  EXPECT_EQ(c->Snapshots(), 2u);
  base::Eventually([&] { return c->Snapshots() >= 3; }, std::chrono::milliseconds(1500));
  EXPECT_EQ(c->Snapshots(), 3u);
  // An edit that changes nothing still moves the revision.
  service_->Edit(R"({"op":"remove","account":"nobody"})");
  base::Eventually([&] { return c->Snapshots() >= 4; }, std::chrono::milliseconds(1500));
  EXPECT_EQ(c->Snapshots(), 4u);
  service_->Watch(c, "phone1", false, false);
  EXPECT_FALSE(service_->Watching("phone1"));
}

TEST(ServiceFormats, WatchAckAndTheAlertRecord) {
  // A missing alerts member follows on, while an on that isn't a boolean makes the whole message
  // unreadable.
  EXPECT_EQ(ParseWatch(R"({"on":true})"), (std::pair{true, true}));
  EXPECT_EQ(ParseWatch(R"({"on":true,"alerts":false,"look":1})"), (std::pair{true, false}));
  EXPECT_EQ(ParseWatch("nope"), (std::pair{false, false}));
  EXPECT_EQ(ParseWatch(R"({"on":"yes"})"), (std::pair{false, false}));
  EXPECT_EQ(ParseAck(R"({"ids":["a","b"]})"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ParseAck("[").empty());
  Alert a;
  a.id = "a1";
  a.kind = "usage";
  a.at = 5;
  a.from = "<PC>";
  a.account = {"codex:x", "codex", "Codex", "", "Pro"};
  a.window = {"five_hour", "5-hour"};
  a.percent = 80;
  // Keys are sorted, angle brackets are escaped, and the empty email is left out.
  EXPECT_EQ(AlertJSON(a),
            R"({"account":{"id":"codex:x","plan":"Pro","tool":"codex","toolName":"Codex"},"at":5,)"
            R"("from":"\u003cPC\u003e","id":"a1","kind":"usage","percent":80,"v":1,"window":{"id":"five_hour","name":"5-hour"}})");
  EXPECT_EQ(AlertNote(a).value(), R"({"alert":)" + AlertJSON(a) + R"(,"kind":"agentLimitAlert","v":1})");
  // An overlong note is an error, not a shortened record.
  a.from = std::string(5000, 'x');
  EXPECT_FALSE(AlertNote(a));
}

}  // namespace
}  // namespace quillmere::agents::limits
