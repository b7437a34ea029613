/*
 * Tests the keep-awake rules against a fake system, with a clock that the tests move by hand. The
 * fixture hooks each keeper to its own members: waiting continues go in, words for the phones and
 * the count of reconsider calls come out. Checked gets its time as an argument, while going away,
 * quitting and an unstamped battery word use the hooked clock, so a test that moves time has to
 * keep the two in step.
 */
#include "agents/awake/keeper.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/awake/fake_system.h"
#include "core/base/files.h"
#include "core/base/log_capture.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::awake {
namespace {

using agents::sessions::Session;
using agents::sessions::Time;
using std::chrono::milliseconds;

constexpr int64_t kMinute = 60'000;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kNoon = 1'767'960'000'000;  // a day at 12:00 UTC

Time At(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

Session Agent(const std::string& state, int64_t since = 0) {
  Session s;
  s.state = state;
  if (since != 0) s.since = At(since);
  return s;
}

class KeeperTest : public ::testing::Test {
 protected:
  // The keeper takes the pointer in sys_ and a first power reading when it is built, so a test
  // swaps sys_ or sets its power before calling Make. A later power change is brought in with
  // Refresh.
  std::shared_ptr<Keeper> Make(const std::filesystem::path& dir = {}) {
    auto k = std::make_shared<Keeper>(dir, sys_);
    k->now = [this] { return now_.load(); };
    k->continues = [this] { return waits_; };
    k->reconsider = [this] { ++reconsidered_; };
    k->leave = [this](const std::string& why, milliseconds) { told_.push_back(why); };
    return k;
  }

  std::shared_ptr<FakeSystem> sys_ = std::make_shared<FakeSystem>();
  std::atomic<int64_t> now_{kNoon};
  std::vector<Waiting> waits_;
  int reconsidered_ = 0;
  std::vector<std::string> told_;
};

// Reaching a limit exactly ends the hold: on mains a wait of 8 hours less a minute holds, one of 8
// hours does not. On battery the limit is 1 hour, and for a continue it counts from when it was
// made: one made 59 minutes ago holds although it is due an hour from now. On mains a continue
// counts until 5 minutes after it was due.
TEST_F(KeeperTest, WhatHoldsTheRequest) {
  struct Case {
    std::string name;
    bool on_battery, battery_setting;
    std::vector<Session> sessions;
    std::vector<Waiting> waits;
    bool held;
  } cases[] = {
      {"working on mains", false, false, {Agent("working")}, {}, true},
      {"working on battery, setting off", true, false, {Agent("working")}, {}, false},
      {"working on battery, setting on", true, true, {Agent("working")}, {}, true},
      {"idle and done hold nothing", false, false, {Agent("idle"), Agent("done")}, {}, false},
      {"waiting 7h59m", false, false, {Agent("waiting", kNoon - 8 * kHour + kMinute)}, {}, true},
      {"waiting 8h", false, false, {Agent("waiting", kNoon - 8 * kHour)}, {}, false},
      {"waiting 59m on battery", true, true, {Agent("waiting", kNoon - 59 * kMinute)}, {}, true},
      {"waiting 1h on battery", true, true, {Agent("waiting", kNoon - kHour)}, {}, false},
      {"waiting since unknown", false, false, {Agent("waiting")}, {}, true},
      {"continue due 4m59s ago", false, false, {}, {{kNoon - kHour, kNoon - 5 * kMinute + 1000}}, true},
      {"continue due 5m ago", false, false, {}, {{kNoon - kHour, kNoon - 5 * kMinute}}, false},
      {"continue on battery made 59m ago", true, true, {}, {{kNoon - 59 * kMinute, kNoon + kHour}}, true},
      {"continue on battery made 1h ago", true, true, {}, {{kNoon - kHour, kNoon + kHour}}, false},
  };
  for (const Case& c : cases) {
    sys_ = std::make_shared<FakeSystem>();
    sys_->power = {c.on_battery, 50, false};
    waits_ = c.waits;
    auto k = Make();
    if (c.battery_setting) {
      ASSERT_TRUE(k->SetOnBatteryAt(true, 0).first);
    }
    k->Checked(c.sessions, At(kNoon));
    EXPECT_EQ(k->Held(), c.held) << c.name;
    EXPECT_EQ(sys_->held, c.held) << c.name;
    // Wanted follows the power and the setting alone in these cases: idle sessions on mains hold
    // nothing, yet checks stay wanted.
    EXPECT_EQ(k->Wanted(At(kNoon)), !c.on_battery || c.battery_setting) << c.name;
  }
}

TEST_F(KeeperTest, HoldsFiveMinutesAfterTheLastWork) {
  auto k = Make();
  k->Checked({Agent("working")}, At(kNoon));
  ASSERT_TRUE(k->Held());
  // The last work was seen at noon: 299,999 ms later the request is still held, at 300,000 ms it
  // is let go.
  k->Checked({}, At(kNoon + 5 * kMinute - 1));
  EXPECT_TRUE(k->Held());
  k->Checked({}, At(kNoon + 5 * kMinute));
  EXPECT_FALSE(k->Held());
  // Held on battery without the setting? No, but Wanted stays true while it is held.
  k->Checked({Agent("working")}, At(kNoon + 6 * kMinute));
  sys_->power.on_battery = true;
  k->Refresh();
  EXPECT_TRUE(k->Wanted(At(kNoon)));
  // Stopped drops the request without the five minutes' grace, and once nothing is held, battery
  // power with the setting off makes Wanted false.
  k->Stopped();
  EXPECT_FALSE(k->Held());
  EXPECT_FALSE(k->Wanted(At(kNoon)));
}

TEST_F(KeeperTest, RefusedRequestIsLoggedOnceAndTriedEveryTenMinutes) {
  base::LogCapture log;
  sys_->refuse = "no logind here";
  auto k = Make();
  k->Checked({Agent("working")}, At(kNoon));
  k->Checked({Agent("working")}, At(kNoon + 10 * kMinute - 1));
  EXPECT_EQ(sys_->calls.size(), 1u);
  k->Checked({Agent("working")}, At(kNoon + 10 * kMinute));
  EXPECT_EQ(sys_->calls.size(), 2u);
  int lines = 0;
  // Adds 1 for each line that matches exactly. Both refusals gave the same reason, and only the
  // first may be logged.
  for (const auto& l : log.lines()) lines += l == "awake: no logind here (tried again every 10m0s)";
  EXPECT_EQ(lines, 1);
  EXPECT_FALSE(k->Held());
  sys_->refuse.clear();
  k->Checked({Agent("working")}, At(kNoon + 20 * kMinute));
  EXPECT_TRUE(k->Held());
  ASSERT_TRUE(k->Wire());
  EXPECT_EQ(base::WriteJson(*k->Wire()), R"({"ai":true,"battery":false,"hasBattery":false,"onBattery":false})");
}

TEST_F(KeeperTest, GoingAwayTellsThePhonesWhenAgentsWereBusy) {
  auto k = Make();
  k->Checked({Agent("working")}, At(kNoon));
  now_ = kNoon + 10'000;
  sys_->Say("sleep");
  now_ += 5 * kMinute;
  // A fresh check comes first, so the silence is due to the telling 5 minutes earlier and not to
  // an old check. The quit comes 11 minutes after that telling and gets through.
  k->Checked({Agent("working")}, At(now_));
  sys_->Say("sleep");  // told 5 minutes ago
  now_ = kNoon + 10'000 + 11 * kMinute;
  k->Checked({Agent("working")}, At(now_));
  k->Quit(milliseconds(3000));
  EXPECT_EQ(told_, (std::vector<std::string>{"sleep", "quit"}));
  // The last check 40 s ago: the sessions service stopped checking, nobody is told.
  now_ += 12 * kMinute;
  // Twelve minutes have passed since the quit was told, so the silence comes from the age of the
  // check: 40 s is too old, while 10 s before the first sleep was not.
  k->Checked({Agent("working")}, At(now_ - 40'000));
  sys_->Say("sleep");
  EXPECT_EQ(told_.size(), 2u);
}

TEST_F(KeeperTest, SleepReasonFollowsTheBatteryAndQuitAfterOffTellsNobody) {
  struct Case {
    Power power;
    std::string why;
  } cases[] = {
      {{true, 4, false}, "battery"}, {{true, 6, false}, "sleep"}, {{true, -1, false}, "sleep"}, {{false, 50, true}, "lid"}};
  for (const Case& c : cases) {
    told_.clear();
    sys_->power = c.power;
    auto k = Make();
    ASSERT_TRUE(k->SetOnBatteryAt(true, 0).first);
    k->Checked({Agent("working")}, At(kNoon));
    // The system says sleep in every case, and the keeper picks the word from its power reading: 4
    // percent gives battery, 6 percent or an unreported charge leaves sleep, a closed lid gives
    // lid.
    sys_->Say("sleep");
    EXPECT_EQ(told_, std::vector<std::string>{c.why});
  }
  told_.clear();
  sys_->power = {};
  auto k = Make();
  k->Checked({Agent("working")}, At(kNoon));
  sys_->Say("off");
  now_ += 11 * kMinute;
  // Eleven minutes and a fresh check were enough for a quit after a sleep in the test above; after
  // off the quit stays untold.
  k->Checked({Agent("working")}, At(now_));
  k->Quit(milliseconds(3000));
  EXPECT_EQ(told_, std::vector<std::string>{"off"});
}

TEST_F(KeeperTest, BatterySettingWordsAndTheFile) {
  base::TempDir dir("qm-awake");
  base::LogCapture log;
  auto k = Make(dir.path());
  now_ = kNoon;
  // The word carries its own time, one second before the clock, and the file keeps that time as
  // changedAt. The next word is compared with it: kNoon - 2000 is older and is refused.
  auto [taken, st] = k->SetOnBatteryAt(true, kNoon - 1000);
  EXPECT_TRUE(taken);
  EXPECT_TRUE(st);
  EXPECT_EQ(reconsidered_, 1);
  EXPECT_EQ(base::ReadFile(dir.path() / kFile).value(), "{\"battery\":true,\"changedAt\":" +
                                                              std::to_string(kNoon - 1000) + "}\n");
  // An older word is left out; the same value again saves, quietly.
  EXPECT_FALSE(k->SetOnBatteryAt(false, kNoon - 2000).first);
  EXPECT_TRUE(k->OnBattery());
  EXPECT_TRUE(log.Has("awake: a phone's word from before the last change is left out"));
  now_ = kNoon + 5000;
  EXPECT_TRUE(k->SetOnBatteryAt(true, 0).first);
  EXPECT_EQ(reconsidered_, 1);
  EXPECT_NE(base::ReadFile(dir.path() / kFile).value().find(std::to_string(kNoon + 5000)), std::string::npos);
  // The awake command's change is picked up at the next refresh.
  ASSERT_TRUE(Save(dir.path(), false));
  // Moves the write time 5 seconds ahead, so the refresh sees a changed file even where two quick
  // writes could get the same time.
  std::filesystem::last_write_time(dir.path() / kFile,
                                   std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
  k->Refresh();
  EXPECT_FALSE(k->OnBattery());
  EXPECT_FALSE(Load(dir.path()));
  EXPECT_FALSE(Load(dir.path() / "missing"));
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / kFile, "not json"));
  EXPECT_FALSE(Load(dir.path()));
}

TEST_F(KeeperTest, NoSystemHoldsAndPublishesNothing) {
  sys_ = nullptr;
  auto k = Make();
  k->Checked({Agent("working")}, At(kNoon));
  EXPECT_FALSE(k->Held());
  EXPECT_FALSE(k->Wire());
  EXPECT_FALSE(k->Wanted(At(kNoon)));
}

TEST_F(KeeperTest, CloseDropsTheRequestOnce) {
  auto k = Make();
  k->Start();
  k->Checked({Agent("working")}, At(kNoon));
  k->Close();
  k->Close();
  k->Checked({Agent("working")}, At(kNoon + 1000));  // the sessions service may still check once
  EXPECT_FALSE(sys_->held);
  EXPECT_TRUE(sys_->closed);
  // One take and one drop: neither the second Close nor the check after it reached Hold, though an
  // agent was working.
  EXPECT_EQ(sys_->calls, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace quillmere::agents::awake
