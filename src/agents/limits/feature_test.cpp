// The limits feature end to end: a host with the feature over real TCP, a
// phone that watches the limits, fixture agent folders and fake agent programs.

#include "agents/limits/feature.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "agents/limits/testing.h"
#include "core/base/eventually_testing.h"
#include "core/base/path_text.h"
#include "core/protocol/kinds.h"
#include "host/host.h"
#include "host/phone_testing.h"
#include "host/screen/fake_screen.h"

namespace quillmere::agents::limits {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Home;

std::string Text(const wire::Opened& r) { return std::string(base::AsText(r.payload())); }

class LimitsFeatureTest : public ::testing::Test {
 protected:
  // Order matters here: the service reads the folders and fake programs made first, its intervals
  // are shortened before Start, and the host listens only once the feature is added, so no phone
  // can connect to a host without it.
  void SetUp() override {
    data_ = home_.root / "data";
    fs::create_directories(data_);
    auto s = store::Store::Open(base::PathText(data_));
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    store_->Offer();
    home_.ClaudeAccount("u1", "a@example.com");
    home_.CodexAuth("user-1", "acct-1");
    const std::string claude = testing::FakeClaude(home_.root / "bin", 30);
    const std::string codex = testing::FakeCodex(home_.root / "bin", 50);
    // With both override variables set, Discover takes just these folders and skips the home
    // search and the WSL homes, so agent folders on the test machine stay out of the result.
    env_ = {{"QUILLMERE_CLAUDE_DIRS", home_.Claude()}, {"QUILLMERE_CODEX_DIRS", home_.Codex()},
            {"QUILLMERE_CLAUDE_BIN", claude},          {"QUILLMERE_CODEX_BIN", codex},
            {"USER", "tester"}};
    // Variables are looked up in env_ alone, and an unset one reads as the empty string, as Getenv
    // requires. The lambda captures the fixture, so the service must be stopped before env_ is
    // destroyed.
    service_ = std::make_shared<Service>(base::PathText(data_), "Studio PC", home_.Path(), [this](const std::string& n) {
      auto it = env_.find(n);
      return it == env_.end() ? std::string() : it->second;
    });
    // Short intervals let the probes and file looks happen well within the test's waits of up to
    // 10 seconds.
    service_->every = 100ms;
    service_->w->times.batch = 20ms;
    service_->a->times.looks = 50ms;
    service_->a->version = "1.108.0";
    service_->Start();
    host::Config cfg;
    cfg.name = "Studio PC";
    cfg.version = "1.108.0";
    host_ = host::Host::NewOn(*store_, std::make_shared<host::screen::FakeScreen>(), cfg);
    host_->AddFeature(std::make_shared<Feature>(service_));
    ASSERT_TRUE(host_->Listen("127.0.0.1:0"));
  }
  // The host goes first, so no peer can call into the service while it stops. The fixture's own
  // shared pointer keeps the service alive until then.
  void TearDown() override {
    host_.reset();
    service_->Stop();
  }

  // The next snapshot that satisfies the test.
  std::optional<base::Json> SnapshotWhere(host::Phone& phone, const std::function<bool(const base::Json&)>& ok) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      // Each wait is at most a second, so the deadline is checked again even when no record comes.
      // Snapshots that fail the test are consumed and cannot be looked at later.
      auto r = phone.NextOf(protocol::kAgentLimits, 1s);
      if (!r) continue;
      auto j = base::ParseJson(Text(*r));
      if (j && ok(*j)) return *j;
    }
    return std::nullopt;
  }

  Home home_;
  fs::path data_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<Service> service_;
  std::unique_ptr<host::Host> host_;
};

TEST_F(LimitsFeatureTest, APhoneGetsTheSnapshotWithTheProgramsNumbersAndALimitHitAlert) {
  // Waiting for the first snapshot without asking for its numbers proves that watching alone
  // brings an answer, before any program has replied.
  auto phone = host::PairedPhone(*store_, host_->ListeningPort(), 7);
  ASSERT_TRUE(phone);
  phone->Send(protocol::kLimitsWatch, R"({"on":true})");
  auto first = phone->NextOf(protocol::kAgentLimits);
  ASSERT_TRUE(first);
  auto snap = base::ParseJson(Text(*first)).value();
  EXPECT_EQ(snap["from"], "Studio PC");
  EXPECT_EQ(snap["v"], 1);
  // The prober asks both folders when the phone starts watching; their numbers arrive in a later snapshot.
  auto asked = SnapshotWhere(*phone, [](const base::Json& j) {
    int windows = 0;
    for (const auto& a : j["accounts"]) windows += int(a["windows"].size());
    // Two accounts with two windows in total, and no probe still under way, means that both
    // programs' answers are in.
    return j["accounts"].size() == 2 && windows == 2 && !j.contains("asking");
  });
  ASSERT_TRUE(asked) << "no snapshot with the programs' numbers";
  for (const auto& a : (*asked)["accounts"]) {
    // The accounts are told apart by tool, so the test does not depend on their order in the
    // snapshot.
    if (a["tool"] == "codex") {
      EXPECT_EQ(a["windows"][0]["id"], "seven_day");
      EXPECT_EQ(a["windows"][0]["percent"], 50);
    } else {
      EXPECT_EQ(a["windows"][0]["id"], "five_hour");
      EXPECT_EQ(a["windows"][0]["percent"], 30);
    }
  }
  EXPECT_EQ((*asked)["tools"][0]["ask"], "on");
  EXPECT_GT((*asked)["tools"][1]["asked"], 0);

  // Codex writes that the limit was hit: the watcher hears of it and the phone is alerted.
  const int64_t now = service_->st->Now();
  Home::Append(home_.Rollout(), testing::CodexMeta("user-1", "acct-1"));
  Home::Append(home_.Rollout(), R"({"timestamp":")" + testing::Stamp(now) +
                                    R"(","type":"event_msg","payload":{"type":"error","codex_error_info":"usage_limit_exceeded","message":"You've hit your usage limit. Try again in 3 hours."}})" "\n");
  auto alert = phone->NextOf(protocol::kAgentLimitAlert, 10s);
  ASSERT_TRUE(alert) << "no limit alert";
  auto a = base::ParseJson(Text(*alert)).value();
  EXPECT_EQ(a["kind"], "hit");
  // The key is the user and account joined by a slash, the form CodexKey builds.
  EXPECT_EQ(a["account"]["id"], AccountID(kCodex, "user-1/acct-1"));
  EXPECT_EQ(a["window"]["id"], "limit");
  // The message says 3 hours, so the reset lies 10,800,000 ms after the line's timestamp.
  EXPECT_EQ(a["resetsAt"], now + 3 * 3600000);
  // The phone must get exactly the text of the queued alert. This has to come before the
  // acknowledgement, which empties the queue that [0] reads.
  EXPECT_EQ(Text(*alert), AlertJSON(service_->st->Kept(phone ? store_->Devices()[0].id : "")[0]));
  // The phone has seen it: acknowledged, it leaves the queue.
  phone->Send(protocol::kLimitsAck, R"({"ids":[")" + a["id"].get<std::string>() + R"("]})");
  // An acknowledgement brings no reply to wait for, so the queue is polled for up to 3 seconds and
  // the expectation below gives the verdict.
  base::Eventually([&] { return service_->st->Kept(store_->Devices()[0].id).empty(); }, std::chrono::seconds(3));
  EXPECT_TRUE(service_->st->Kept(store_->Devices()[0].id).empty());
  // Acknowledging clears the alert but not the hit, which snapshots go on showing.
  auto hit = SnapshotWhere(*phone, [](const base::Json& j) { return j["hits"].size() == 1; });
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)["hits"][0]["source"], "message");
}

}  // namespace
}  // namespace quillmere::agents::limits
