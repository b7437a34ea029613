#include "agents/away/service.h"

#include <thread>

#include <gtest/gtest.h>

#include "agents/away/notes.h"
#include "agents/tools.h"
#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/log_capture.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::away {
namespace {

using namespace std::chrono_literals;
using base::Json;

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

std::string Setting(const std::string& agents, bool notices = false) {
  return base::WriteJson(Json{{"v", 1}, {"agents", agents}, {"notices", notices}});
}

// A service over a fake clock whose mailbox notes are caught as they are
// left; the test finishes them (done) and retries them (again) itself.
class AwayServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(""); }

  void Make(const std::string& folder) {
    service_.reset();
    auto mail = std::make_unique<mailbox::Sender>();
    mail->relay = [this]() -> std::optional<mailbox::Relay> {
      if (!relay_) return std::nullopt;
      return mailbox::Relay{};
    };
    mail->device_key = [this](const std::string& id) -> std::optional<base::Bytes> {
      std::lock_guard lock(mu_);
      if (!paired_.contains(id)) return std::nullopt;
      return base::Bytes(32, 1);
    };
    mail->forward = [this](mailbox::Note n) {
      std::lock_guard lock(mu_);
      notes_.push_back(std::move(n));
    };
    service_ = std::make_unique<Service>(folder, "Desk", std::move(mail), [this] { return now_.load(); });
  }

  void Say(const std::string& device, const std::string& payload) { service_->Said(device, base::AsBytes(payload)); }
  void Pass(base::Duration d) { now_ = now_.load() + d; }
  base::Time Now() const { return now_.load(); }

  std::vector<mailbox::Note> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(notes_, {});
  }
  static std::string Kind(const mailbox::Note& n) { return Json::parse(base::AsText(n.plaintext))["kind"]; }
  std::vector<std::string> Kinds() {
    std::vector<std::string> out;
    for (const auto& n : Take()) out.push_back(Kind(n) + " " + n.device.substr(0, 1));
    return out;
  }

  agents::sessions::Session Session(const std::string& state, base::Time since, int64_t pid = 7) {
    agents::sessions::Session s;
    s.found.pid = pid;
    s.found.start = 1700000000;
    s.found.tool = agents::Codex;
    s.found.dir = "/w/app";
    s.state = state;
    s.since = since;
    s.via = "status";
    return s;
  }
  // A check of the one session at the present time.
  void Check(const std::vector<agents::sessions::Session>& list) { service_->Checked(list, Now()); }
  // Both devices want alerts of waits, and a first check has learned the sessions there are (none).
  void BothWantAlerts() {
    Say(kA, Setting("needs"));
    Say(kB, Setting("needs"));
    Check({});
    Pass(1s);
  }
  // A session that starts waiting now, checked then and again 20 s on: held long enough to be told.
  agents::sessions::Session HeldWait(int64_t pid = 7) {
    const auto wait = Session("waiting", Now(), pid);
    Check({wait});
    Pass(20s);
    Check({wait});
    return wait;
  }

  std::atomic<base::Time> now_{base::Time(std::chrono::milliseconds(1800000000000))};
  std::mutex mu_;
  std::set<std::string> paired_ = {kA, kB};
  std::vector<mailbox::Note> notes_;
  std::atomic<bool> relay_{true};
  std::unique_ptr<Service> service_;
};

TEST_F(AwayServiceTest, AWaitThatHoldsIsToldOnceToEachDeviceThatWantsIt) {
  Say(kA, Setting("needs"));
  Say(kB, Setting("off", true));
  Check({});  // the first check only learns
  Pass(5s);
  const auto wait = Session("waiting", Now());
  Check({wait});
  Pass(10s);
  Check({wait});
  EXPECT_TRUE(Take().empty());  // not yet held 19.5 s
  Pass(10s);
  Check({wait});
  auto notes = Take();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].device, kA);
  EXPECT_EQ(notes[0].what, "away alerts: alert " + AlertID(wait));
  Pass(5s);
  Check({wait});
  EXPECT_TRUE(Take().empty());  // never twice for one wait
}

TEST_F(AwayServiceTest, WhichStatesAreToldAndToWhom) {
  struct Step {
    std::string state;
    base::Duration after;  // since the check before
  };
  struct Case {
    const char* name;
    bool learned;  // a check before the steps
    std::vector<Step> steps;
    std::string level;
    size_t notes;
  };
  const std::vector<Case> cases = {
      {"a wait that holds", true, {{"waiting", 1s}, {"waiting", 20s}}, "needs", 1},
      {"answered after 10 s", true, {{"idle", 1s}, {"waiting", 1s}, {"working", 10s}}, "needs", 0},
      {"done after working, to all", true, {{"working", 1s}, {"done", 1s}, {"done", 20s}}, "all", 1},
      {"done after working, not to needs", true, {{"working", 1s}, {"done", 1s}, {"done", 20s}}, "needs", 0},
      {"done after waiting", true, {{"waiting", 1s}, {"done", 1s}, {"done", 20s}}, "all", 1},
      {"done after idle", true, {{"idle", 1s}, {"done", 1s}, {"done", 20s}}, "all", 0},
      {"first seen done", true, {{"done", 1s}, {"done", 20s}}, "all", 0},
      {"the first check tells nothing", false, {{"waiting", 1s}, {"waiting", 20s}, {"waiting", 20s}}, "needs", 0},
  };
  for (const auto& c : cases) {
    Make("");
    Say(kA, Setting(c.level));
    if (c.learned) Check({});
    std::string last;
    base::Time since{};
    for (const Step& step : c.steps) {
      Pass(step.after);
      if (step.state != last) since = Now();
      last = step.state;
      Check({Session(step.state, since)});
    }
    EXPECT_EQ(Take().size(), c.notes) << c.name;
  }
}

TEST_F(AwayServiceTest, GuessedOldOrQuestionedWaits) {
  Say(kA, Setting("needs"));
  Check({});
  // A guard question is told at the first check that sees it.
  auto asked = Session("waiting", Now(), 1);
  asked.guard = Json{{"id", "q"}, {"risk", "high"}};
  // A state guessed from activity never is.
  auto guessed = Session("waiting", Now(), 2);
  guessed.via = "activity";
  // A wait that began 2 h 1 min back is too old; finished work 5 h back is not.
  auto old = Session("waiting", Now() - 2h - 1min, 3);
  Pass(1s);
  Check({asked, guessed, old});
  auto notes = Take();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].what, "away alerts: alert " + AlertID(asked));
  Pass(30s);
  Check({asked, guessed, old});
  EXPECT_TRUE(Take().empty());

  Say(kA, Setting("all"));
  auto working = Session("working", Now() - 5h, 4);
  Check({working});
  Pass(1s);
  auto done = Session("done", Now() - 5h, 4);
  Check({done});
  Pass(20s);
  Check({done});
  EXPECT_EQ(Take().size(), 1u);
}

TEST_F(AwayServiceTest, AGapRestartsTheHold) {
  Say(kA, Setting("needs"));
  Check({});
  Pass(1s);
  const auto wait = Session("waiting", Now());
  Check({wait});
  Pass(70s);  // a gap: the hold starts again now
  Check({wait});
  EXPECT_TRUE(Take().empty());
  Pass(20s);
  Check({wait});
  EXPECT_EQ(Take().size(), 1u);
}

TEST_F(AwayServiceTest, WatchersAndLateSettingsAreNotToldOfAWaitTheySawBegin) {
  Say(kA, Setting("needs"));
  int early = 0, late = 0;
  service_->Watching(&early, kA, true);  // watching since before the wait
  Check({});
  Pass(1s);
  const auto wait = Session("waiting", Now());
  Check({wait});
  Pass(1s);
  Say(kB, Setting("needs"));  // turned on after the wait began
  Pass(20s);
  Check({wait});
  EXPECT_TRUE(Take().empty());

  // A phone that started watching after the wait began is still told.
  service_->Watching(&early, kA, false);
  Pass(1s);
  const auto second = Session("waiting", Now(), 8);
  Check({wait, second});
  Pass(1s);
  service_->Watching(&late, kA, true);
  Pass(20s);
  Check({wait, second});
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"agentAlert a", "agentAlert b"}));
}

TEST_F(AwayServiceTest, SettledNotesFollowTheWaitsEndOnlyWhenTheAlertWasLeft) {
  base::TempDir dir("qm-away-service");
  Make(dir.str());
  BothWantAlerts();
  const auto wait = HeldWait();
  auto alerts = Take();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_NE(base::ReadFile(dir / "away-alerts.json").value_or("").find(R"("left":[{"id":")"), std::string::npos);
  // The wait ends while both notes are still with the mailbox.
  Pass(1h);
  Check({Session("working", Now())});
  EXPECT_TRUE(Take().empty());
  alerts[0].done(true);   // left: its settled note follows
  alerts[1].done(false);  // never left: nothing follows
  auto settled = Take();
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].device, alerts[0].device);
  EXPECT_TRUE(settled[0].quiet);
  EXPECT_EQ(settled[0].what, "away alerts: alert " + AlertID(wait) + " settled,");
  Say(settled[0].device, Setting("off"));
  EXPECT_FALSE(settled[0].again().second);  // not retried once the phone turned its alerts off
  EXPECT_EQ(base::ReadFile(dir / "away-alerts.json").value_or("").find("\"left\""), std::string::npos);
}

TEST_F(AwayServiceTest, LeftAlertsOutlastARestartAndAgeOut) {
  base::TempDir dir("qm-away-service");
  Make(dir.str());
  BothWantAlerts();
  const auto wait = HeldWait(1);
  for (auto& n : Take()) n.done(true);
  Make(dir.str());  // a restart while the alerts are out
  Check({});        // the session ended meanwhile: settled at once
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"agentSettled a", "agentSettled b"}));

  const auto still = HeldWait(2);
  for (auto& n : Take()) n.done(true);
  Pass(3h);
  Check({still});  // still waiting three hours on: dropped without a note
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(base::ReadFile(dir / "away-alerts.json").value_or("").find("\"left\""), std::string::npos);
}

TEST_F(AwayServiceTest, TheRetryOfAnAlertIsBuiltAgainWhileTheWaitIsStillNews) {
  Say(kA, Setting("needs"));
  Check({});
  Pass(1s);
  const auto wait = HeldWait();
  auto notes = Take();
  ASSERT_EQ(notes.size(), 1u);
  Pass(60s);
  auto [text, go] = notes[0].again();
  ASSERT_TRUE(go);
  EXPECT_EQ(Json::parse(base::AsText(text))["alert"]["left"], std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  Now().time_since_epoch()).count());
  Check({Session("working", Now())});
  EXPECT_FALSE(notes[0].again().second);  // the wait is over
}

TEST_F(AwayServiceTest, NudgesGoOncePerDeviceAndAFullCapIsSaidOnce) {
  Say(kA, Setting("needs"));
  Say(kB, Setting("needs"));
  int link = 0;
  service_->Watching(&link, kB, true);  // a watching phone gets no nudge
  // Twenty guarded decisions fill A's agent cap.
  agents::guard::Notice d{.at = 1, .decision = "deny", .dir = "app", .folder = false, .id = "g", .more = 0,
                  .project = "p", .risk = "high", .tool = "codex", .tool_name = "Codex", .what = ""};
  for (int i = 0; i < 20; ++i) service_->Guarded(Now(), d);
  EXPECT_EQ(Take().size(), 20u);  // B watches: none for it
  auto looping = Session("working", Now());
  looping.alert = agents::sessions::Alert{.count = 3, .id = "loop1", .kind = "loop", .minutes = 0, .since = 1,
                                          .usual = 0, .what = "npm test"};
  base::LogCapture logs;
  Check({looping});
  Pass(5s);
  Check({looping});
  EXPECT_TRUE(Take().empty());
  size_t said = 0;
  for (const auto& l : logs.lines()) said += l.starts_with("away alerts: nudge loop1 not left for aaaaaaaa") ? 1 : 0;
  EXPECT_EQ(said, 1u);
  Pass(1h);  // room again: left at the next check, and only once
  Check({looping});
  Pass(5s);
  Check({looping});
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"agentNudge a"}));
}

TEST_F(AwayServiceTest, NoticesKeepTheirOwnCapAndRetryOnlyWhileTheyWait) {
  Say(kA, Setting("off", true));
  notices::Notice n{"n1", "Build", "done", 5, "Desk", "", ""};
  bool waits = true;
  base::LogCapture logs;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(service_->Notice(kA, "n1", n, [&] { return waits; }));
  EXPECT_FALSE(service_->Notice(kA, "n1", n, nullptr));
  EXPECT_TRUE(logs.Has("away alerts: notification n1 waits for aaaaaaaa\u2026's link: 20 in an hour already"));
  auto notes = Take();
  ASSERT_EQ(notes.size(), 20u);
  EXPECT_TRUE(notes[0].again().second);
  waits = false;  // the phone acknowledged it meanwhile
  EXPECT_FALSE(notes[0].again().second);
  Pass(1h);
  EXPECT_TRUE(service_->Notice(kA, "n2", n, nullptr));
  EXPECT_FALSE(service_->Notice(kB, "n2", n, nullptr));  // B never asked for notices
  // A level of "off" with notices on: notices, but no guarded note and no going-away note.
  Take();
  service_->Guarded(Now(), agents::guard::Notice{});
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(service_->Leaving("sleep", 10ms), 0);
}

TEST_F(AwayServiceTest, LeavingTellsEveryDeviceThatWantsAgentNotesAndWaitsForTheMailbox) {
  Say(kA, Setting("needs"));
  Say(kB, Setting("all"));
  int link = 0;
  service_->Watching(&link, kB, true);  // watching devices are told too
  // The relay takes both notes, however they are queued, and answers each.
  std::thread relay([this] {
    for (size_t taken = 0; taken < 2;) {
      auto notes = Take();
      for (auto& n : notes) n.done(true);
      taken += notes.size();
      if (notes.empty()) std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(service_->Leaving("quit", 10s), 2);
  relay.join();
  base::LogCapture logs;
  EXPECT_EQ(service_->Leaving("sleep", 20ms), 2);  // nobody answers: the wait ends
  EXPECT_TRUE(logs.Has("away alerts: the relay hadn't taken every note within 20ms"));
  auto notes = Take();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_TRUE(notes[0].once);
  EXPECT_EQ(notes[0].what, "away alerts: going away (sleep)");
}

TEST_F(AwayServiceTest, WhatTheSessionsAndTheGuardAreTold) {
  EXPECT_FALSE(service_->Wanted(Now()));
  Say(kA, Setting("all"));
  EXPECT_TRUE(service_->Wanted(Now()));
  EXPECT_TRUE(service_->Listening(Now()));
  EXPECT_TRUE(service_->RecapsWanted(Now()));
  int link = 0;
  service_->Watching(&link, kA, true);  // a phone that watches needs no background checks
  EXPECT_FALSE(service_->Wanted(Now()));
  EXPECT_TRUE(service_->Listening(Now()));
  Say(kA, Setting("needs"));
  EXPECT_FALSE(service_->RecapsWanted(Now()));
  relay_ = false;  // no relay: nothing is left and nobody listens
  EXPECT_FALSE(service_->Listening(Now()));
  EXPECT_EQ(service_->Leaving("quit", 10ms), 0);
  relay_ = true;
  Pass(30 * 24h);  // the setting has run out
  EXPECT_FALSE(service_->Listening(Now()));
}

TEST_F(AwayServiceTest, UnpairedAndForgottenDevicesLoseTheirSettings) {
  base::TempDir dir("qm-away-service");
  Make(dir.str());
  base::LogCapture logs;
  Say(kA, Setting("needs", true));
  Say(kA, Setting("needs", true));  // stored again, said once
  size_t said = 0;
  for (const auto& l : logs.lines()) said += l == "away alerts: aaaaaaaa\u2026 asks for sessions: needs, notifications: true";
  EXPECT_EQ(said, 1u);
  Say(kB, Setting("all"));
  service_->Forget(kA);
  EXPECT_EQ(base::ReadFile(dir / "away-alerts.json").value_or("").find(kA), std::string::npos);
  {
    std::lock_guard lock(mu_);
    paired_.erase(kB);
  }
  EXPECT_FALSE(service_->Wanted(Now()));
  EXPECT_EQ(base::ReadFile(dir / "away-alerts.json").value_or(""), R"({"v":1,"devices":{}})");
}

}  // namespace
}  // namespace quillmere::agents::away
