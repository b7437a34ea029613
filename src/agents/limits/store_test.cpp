/*
 * Drives the limits Store through its public calls, using a private folder for its file and a
 * clock that the tests set. Each scenario feeds in sign-ins, log readings, usage answers or user
 * edits, then checks what comes out: snapshot and state JSON, flushed alerts, device queues, holds
 * or the saved file. Where a test sends readings for an account, it signs that account in to the
 * folder first. Times are Unix milliseconds, mostly offsets from T0, so results do not depend on
 * the real date.
 */
#include "agents/limits/store.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::limits {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMin = 60000, kHour = 3600000, kDay = 86400000;
constexpr int64_t T0 = 1750000000000;  // 2025-06-15 15:06:40 UTC

// Gives each test its own folder, a clock that stands at T0 until the test moves it, and builders
// for accounts and readings. An opened store calls back into the fixture for the time, so it must
// not be used once the fixture is gone.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    // One test calls TearDown and SetUp by hand between its cases, so the folder may have been
    // deleted and must be made again.
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Store> Open() {
    // The clock is read at each call and not copied, so adding to now_ moves time for a store that
    // is already open.
    return Store::Open(dir_, "Studio PC", [this] { return now_.load(); });
  }
  // A Claude Code account signed in to folder F at the current time.
  ClaudeAccount Claude(const std::string& uuid, const std::string& email = "a@example.com") {
    ClaudeAccount a;
    a.key = uuid;
    a.id = AccountID(kClaude, uuid);
    a.email = email;
    return a;
  }
  static Reading Hit(int64_t at, const std::string& window, int64_t resets) {
    Reading r;
    r.kind = "hit";
    r.at = at;
    r.window = window;
    r.resets_at = resets;
    return r;
  }
  static Reading Ok(int64_t at, const std::string& model) {
    Reading r;
    r.kind = "ok";
    r.at = at;
    r.model = model;
    return r;
  }
  static Reading Usage(int64_t at, const std::string& id, double pct, int64_t resets, bool credits = false) {
    Reading r;
    r.kind = "usage";
    r.at = at;
    r.windows.push_back(Window{id, WindowName(id), pct, resets, at, false});
    r.credits = credits;
    return r;
  }

  base::TempDir temp_{"qm-limits-store"};

  fs::path dir_;
  std::atomic<int64_t> now_{T0};
  const std::string F = "/home/u/.claude";
  const std::string C = "/home/u/.codex";
};

TEST_F(StoreTest, AnEmptyStoreSnapshotAndFile) {
  auto st = Open();
  // Comparing the whole text also fixes the key order, which is alphabetical here. Both tools are
  // listed even without an account, and continues stays absent until a source for it is set.
  EXPECT_EQ(st->Snapshot(),
            R"({"accounts":[],"at":1750000000000,"from":"Studio PC","hits":[],"tools":[)"
            R"({"state":"none","tool":"claude-code","toolName":"Claude Code"},)"
            R"({"state":"none","tool":"codex","toolName":"Codex"}],"v":1})");
  ASSERT_TRUE(st->Save());
  EXPECT_FALSE(fs::exists(dir_ / "agent-limits.json"));
  st->SetContinues([](int64_t) { return base::Json::array(); });
  EXPECT_NE(st->Snapshot().find(R"("continues":[])"), std::string::npos);
  st->Watching("dev1", true);
  ASSERT_TRUE(st->Save());
  const std::string file = base::ReadFile(dir_ / "agent-limits.json").value();
  EXPECT_EQ(file, R"({"v":1,"lastRun":0,"accounts":{},"hits":{},"current":{},"claudeSignIns":{},)"
                  R"("devices":{"dev1":{"alerts":true}},"made":{}})");
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir_ / "agent-limits.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(StoreTest, AnInvalidFileStartsAgainAndIsRewritten) {
  // Text that does not parse must not stop Open. The store then counts as changed, so Save
  // replaces the file although the test edits nothing, whereas a fresh empty store writes no file.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "agent-limits.json", "{not json"));
  auto st = Open();
  ASSERT_TRUE(st->Save());
  auto j = base::ParseJson(base::ReadFile(dir_ / "agent-limits.json").value()).value();
  EXPECT_EQ(j["v"], 1);
  EXPECT_TRUE(j["claudeSignIns"].is_object());
}

TEST_F(StoreTest, AHitFromALogMessageThenAUsageReadingOfTheSameSlotIsOneHitAndOneAlert) {
  auto st = Open();
  st->Watching("dev1", true);
  st->SetClaudeAccount(F, Claude("u1"), T0 - kDay);
  const int64_t at = T0 - 10 * kMin;
  // The message puts the reset two hours after the hit, and the usage answer five minutes later
  // puts it two minutes further on. Both still count as one period, so the hit keeps its first
  // time and source while its last sighting moves.
  st->ClaudeLine(F, 0, Hit(at, "five_hour", at + 2 * kHour));
  ClaudeAccount usage = Claude("u1");
  usage.cache_at = at + 5 * kMin;
  usage.windows.push_back(Window{"five_hour", "5-hour", 100, at + 2 * kHour + 2 * kMin, at + 5 * kMin, false});
  st->ClaudeAsked(F, usage);
  auto j = base::ParseJson(st->Snapshot()).value();
  ASSERT_EQ(j["hits"].size(), 1u);
  EXPECT_EQ(j["hits"][0]["at"], at);
  EXPECT_EQ(j["hits"][0]["last"], at + 5 * kMin);
  EXPECT_EQ(j["hits"][0]["source"], "message");
  auto alerts = st->Flush();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].kind, "hit");
  EXPECT_EQ(alerts[0].from, "Studio PC");
  EXPECT_EQ(st->Kept("dev1").size(), 1u);
  EXPECT_EQ(st->TakeAsks().second, std::vector<std::string>{AccountID(kClaude, "u1")});
  // A reply after the grace ends the hit: its alerts leave every queue, the full window clears.
  st->SetClaudeAccount(F, Claude("u1"), T0 - kDay);
  // The reply comes 3 seconds after the last sighting, and its time becomes the end of the hit.
  // The window falls from 100 to 0 percent with early set, because its stated reset was still to
  // come.
  st->ClaudeLine(F, at + 5 * kMin + 3000, Ok(at + 5 * kMin + 3000, "claude-sonnet-4-5"));
  j = base::ParseJson(st->Snapshot()).value();
  EXPECT_EQ(j["hits"][0]["over"], at + 5 * kMin + 3000);
  EXPECT_TRUE(st->Kept("dev1").empty());
  EXPECT_EQ(j["accounts"][0]["windows"][0]["early"], true);
  EXPECT_EQ(j["accounts"][0]["windows"][0]["percent"], 0);
}

TEST_F(StoreTest, UsageAlertsAtEightyAndNinetyFiveOncePerPeriod) {
  auto st = Open();
  CodexAccount acc{AccountID(kCodex, "u/a"), "u", "a", "c@example.com", "Plus"};
  st->SetCodexAccount(C, acc);
  const int64_t reset = T0 + 3 * kHour;
  struct Step {
    double pct;
    int64_t reset;
    int alert;  // the threshold alerted, 0 for none
  };
  // Here 70 is below both thresholds, 85 passes 80, 96 passes 95, and 96.5 passes nothing new. The
  // 85 with a reset one day later stays silent, so a moved reset alone does not bring the alert
  // back. After the reading of 10, the next 85 alerts at 80 again.
  const Step steps[] = {{70, reset, 0},        {85, reset, 80},  {96, reset, 95}, {96.5, reset, 0},
                        {85, reset + kDay, 0}, {10, reset + 2 * kDay, 0}, {85, reset + 2 * kDay, 80}};
  int64_t at = T0 - kHour;
  for (const auto& s : steps) {
    at += kMin;
    st->CodexLine(C, "u", "a", Usage(at, "five_hour", s.pct, s.reset));
    auto alerts = st->Flush();
    if (s.alert == 0) {
      EXPECT_TRUE(alerts.empty()) << s.pct;
    } else {
      ASSERT_EQ(alerts.size(), 1u) << s.pct;
      EXPECT_EQ(alerts[0].percent, s.alert);
      EXPECT_EQ(alerts[0].id, UsageAlertID(acc.id, "five_hour", s.reset, s.alert));
    }
  }
}

TEST_F(StoreTest, ACodexLimitErrorFoldsIntoTheFullWindowsHit) {
  auto st = Open();
  CodexAccount acc{AccountID(kCodex, "u/a"), "u", "a", "", ""};
  st->SetCodexAccount(C, acc);
  const int64_t at = T0 - 2 * kHour;
  Reading limit;
  limit.kind = "limit";
  limit.at = at;
  limit.resets_at = at + 2 * kHour;
  st->CodexLine(C, "u", "a", limit);
  ASSERT_EQ(st->Flush().size(), 1u);
  // The error named no window, and this full window resets 3 minutes later than the error said. It
  // is still the same limit: no second alert, and the hit gains the window's name but keeps its
  // first time and source.
  st->CodexLine(C, "u", "a", Usage(at + kMin, "five_hour", 100, at + 2 * kHour + 3 * kMin));
  EXPECT_TRUE(st->Flush().empty());
  auto j = base::ParseJson(st->Snapshot()).value();
  ASSERT_EQ(j["hits"].size(), 1u);
  EXPECT_EQ(j["hits"][0]["window"], "five_hour");
  EXPECT_EQ(j["hits"][0]["at"], at);
  EXPECT_EQ(j["hits"][0]["source"], "message");
}

TEST_F(StoreTest, LosingCreditsAtALimitMakesOneHeldAlert) {
  auto st = Open();
  CodexAccount acc{AccountID(kCodex, "u/a"), "u", "a", "", ""};
  st->SetCodexAccount(C, acc);
  const int64_t reset = T0 + kHour;
  st->CodexLine(C, "u", "a", Usage(T0 - 20 * kMin, "five_hour", 100, reset, true));
  auto first = st->Flush();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].credits);
  st->TakeAsks();
  // The window and reset are unchanged, but no credits are left to carry on with. That makes one
  // more alert, whose id is derived from the hit, and the identical reading after it makes none.
  st->CodexLine(C, "u", "a", Usage(T0 - 10 * kMin, "five_hour", 100, reset, false));
  auto held = st->Flush();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_FALSE(held[0].credits);
  EXPECT_EQ(held[0].id, HeldAlertID(held[0].hit));
  EXPECT_EQ(st->TakeAsks().second.size(), 1u);
  st->CodexLine(C, "u", "a", Usage(T0 - 5 * kMin, "five_hour", 100, reset, false));
  EXPECT_TRUE(st->Flush().empty());
}

TEST_F(StoreTest, RepliesEndHitsTheyCoverAfterTheGrace) {
  struct Case {
    const char* source;  // how the hit was seen
    const char* window;
    const char* model;
    int64_t after;  // the reply, after the hit's last sighting
    bool over;
  };
  // After a message, a reply 3 seconds on ends the hit and one 1 second on does not. After a usage
  // reading, 9 minutes is too soon, while 10 minutes and 1 second is enough. A Sonnet reply does
  // not end a hit on the Opus window, since it shows nothing about Opus.
  const Case cases[] = {
      {"message", "five_hour", "claude-sonnet-4-5", 3000, true},
      {"message", "five_hour", "claude-sonnet-4-5", 1000, false},
      {"usage", "five_hour", "x", 9 * kMin, false},
      {"usage", "five_hour", "x", 10 * kMin + 1000, true},
      {"message", "seven_day_opus", "claude-sonnet-4-5", 3000, false},
      {"message", "seven_day_opus", "claude-opus-4-1", 3000, true},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    auto st = Open();
    st->SetClaudeAccount(F, Claude("u1"), T0 - kDay);
    const int64_t at = T0 - 30 * kMin;
    if (std::string(c.source) == "message") {
      st->ClaudeLine(F, 0, Hit(at, c.window, at + 5 * kHour));
    } else {
      ClaudeAccount u = Claude("u1");
      u.cache_at = at;
      u.windows.push_back(Window{c.window, WindowName(c.window), 100, at + 5 * kHour, at, false});
      st->ClaudeAsked(F, u);
    }
    st->ClaudeLine(F, at + c.after, Ok(at + c.after, c.model));
    auto j = base::ParseJson(st->Snapshot()).value();
    ASSERT_EQ(j["hits"].size(), 1u) << c.window;
    EXPECT_EQ(j["hits"][0].contains("over"), c.over) << c.source << " " << c.window << " " << c.model << " " << c.after;
  }
}

TEST_F(StoreTest, TheModelTableKeepsTheTwelveNewestAndAStarReset) {
  auto st = Open();
  st->SetClaudeAccount(F, Claude("u1"), T0 - kDay);
  // The reset is kept under the name * and is older than each reply below. It stays all the same,
  // because it does not count towards the twelve.
  Reading reset;
  reset.kind = "reset";
  reset.at = T0 - kHour;
  st->ClaudeLine(F, 0, reset);
  // The reading's own time is 0 here, so the second argument dates the reply: model-0 comes one
  // second after the reset, model-12 thirteen seconds after.
  for (int i = 0; i < 13; ++i) st->ClaudeLine(F, T0 - kHour + (i + 1) * 1000, Ok(0, "model-" + std::to_string(i)));
  // One tie: the smaller name goes first.
  st->ClaudeLine(F, T0 - 30 * kMin, Ok(0, "b-tied"));
  st->ClaudeLine(F, T0 - 30 * kMin, Ok(0, "a-tied"));
  auto went = st->StateJson()["accounts"][AccountID(kClaude, "u1")]["went"];
  // Fifteen models went in and the twelve newest stay, which drops model-0 to model-2. The * entry
  // makes thirteen.
  EXPECT_EQ(went.size(), 13u);
  EXPECT_TRUE(went.contains("*"));
  EXPECT_FALSE(went.contains("model-0"));
  EXPECT_FALSE(went.contains("model-1"));
  EXPECT_FALSE(went.contains("model-2"));
  EXPECT_TRUE(went.contains("a-tied") && went.contains("b-tied"));
}

TEST_F(StoreTest, EditsApplyOnceAndMarksLiftWithUse) {
  auto st = Open();
  st->Watching("dev1", true);
  CodexAccount acc{AccountID(kCodex, "u/a"), "u", "a", "", ""};
  st->SetCodexAccount(C, acc);
  st->CodexLine(C, "u", "a", Usage(T0 - kHour, "five_hour", 100, T0 + kHour));
  st->Flush();
  ASSERT_EQ(st->Kept("dev1").size(), 1u);
  // The repeated id e1 makes the second call return false, so an edit that arrives twice applies
  // once. Removal also takes the account's alert out of the device queue and its hit out of the
  // snapshot.
  EXPECT_TRUE(st->Take("remove", acc.id, T0 - 10 * kMin, "e1"));
  EXPECT_FALSE(st->Take("remove", acc.id, T0 - 10 * kMin, "e1"));
  EXPECT_TRUE(st->Kept("dev1").empty());
  auto j = base::ParseJson(st->Snapshot()).value();
  EXPECT_TRUE(j["accounts"].empty());
  EXPECT_EQ(j["marked"][0]["mark"], "removed");
  EXPECT_TRUE(j["hits"].empty());
  EXPECT_EQ(st->HoldOf(acc.id).state, "");
  // A limit message is use: a removed account comes back.
  Reading limit;
  limit.kind = "limit";
  // This is later than the removal, dated ten minutes before T0, so the mark lifts. The unmarked
  // field gets the time of the use and not the clock's time.
  limit.at = T0 - 5 * kMin;
  st->CodexLine(C, "u", "a", limit);
  j = base::ParseJson(st->Snapshot()).value();
  EXPECT_FALSE(j.contains("marked"));
  EXPECT_EQ(j["accounts"][0]["unmarked"], T0 - 5 * kMin);
  auto e = ParseEdit(R"({"op":"ask"})");
  EXPECT_FALSE(e);
  EXPECT_TRUE(ParseEdit(R"({"op":"refresh"})"));
  // Bad fields do not reject an edit whose op is accepted: the text "5" gives an at of 0, and an
  // id of 65 characters becomes empty.
  e = ParseEdit(R"({"op":"reset","account":"x","at":"5","id":")" + std::string(65, 'i') + "\"}");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->at, 0);
  EXPECT_TRUE(e->id.empty());
}

TEST_F(StoreTest, ResetClearsEveryWindowAndTheHoldFollows) {
  auto st = Open();
  st->SetClaudeAccount(F, Claude("u1"), T0 - kDay);
  ClaudeAccount u = Claude("u1");
  u.cache_at = T0 - kMin;
  u.credits = true;
  u.windows.push_back(Window{"five_hour", "5-hour", 100, T0 + kHour, T0 - kMin, false});
  u.windows.push_back(Window{"seven_day", "Weekly", 20, T0 + kDay, T0 - kMin, false});
  st->ClaudeAsked(F, u);
  // With credits the full window does not hold it, though the hit was seen with credits too.
  EXPECT_EQ(st->HoldOf(AccountID(kClaude, "u1")).state, "free");
  // With an at of 0 the edit takes the clock's time, so the hit ends at T0, and an empty id is
  // accepted. The reset covers the weekly window at 20 percent as well as the full one.
  EXPECT_TRUE(st->Take("reset", AccountID(kClaude, "u1"), 0, ""));
  auto j = base::ParseJson(st->Snapshot()).value();
  for (const auto& w : j["accounts"][0]["windows"]) {
    EXPECT_EQ(w["percent"], 0);
    EXPECT_EQ(w["early"], true);
  }
  EXPECT_EQ(j["hits"][0]["over"], T0);
}

TEST_F(StoreTest, HoldsBlockedLimitedNearAndFree) {
  auto st = Open();
  st->SetClaudeAccount(F, Claude("u1"), T0 - kDay);
  const std::string id = AccountID(kClaude, "u1");
  ClaudeAccount u = Claude("u1");
  u.cache_at = T0 - kMin;
  // The near threshold is inclusive: 79.9 leaves the account free, and the 80 sent next counts as
  // near.
  u.windows.push_back(Window{"five_hour", "5-hour", 79.9, T0 + kHour, T0 - kMin, false});
  st->ClaudeAsked(F, u);
  EXPECT_EQ(st->HoldOf(id).state, "free");
  u.cache_at = T0 - 50000;
  u.windows[0] = Window{"five_hour", "5-hour", 80, T0 + kHour, T0 - 50000, false};
  st->ClaudeAsked(F, u);
  EXPECT_NE(st->Summary()[0].find("near its limit"), std::string::npos);
  st->ClaudeLine(F, 0, Hit(T0 - 40000, "seven_day_opus", T0 + 2 * kHour));
  auto held = st->HoldOf(id);
  EXPECT_EQ(held.state, "held");
  EXPECT_EQ(held.until, T0 + 2 * kHour);
  EXPECT_EQ(held.view.episode, T0 - 40000);
  EXPECT_NE(st->Summary()[0].find("limited (Weekly Opus used up; other models still work)"), std::string::npos);
  // A full five-hour window stops more than one model family, so the summary goes from limited to
  // blocked. A reset of 0 in the message reads as unknown, although the usage answers gave one.
  st->ClaudeLine(F, 0, Hit(T0 - 30000, "five_hour", 0));
  EXPECT_NE(st->Summary()[0].find("blocked by 5-hour, reset time unknown"), std::string::npos) << st->Summary()[0];
}

TEST_F(StoreTest, SignInHistoriesGapsAndPruning) {
  auto st = Open();
  const int64_t since = T0 - 10 * kMin;
  st->SetClaudeAccount(F, Claude("a"), since);
  auto ins = st->SignIns();
  EXPECT_EQ(ins[F].account, AccountID(kClaude, "a"));
  EXPECT_EQ(ins[F].since, since - kMin);
  // Another account between two looks ten minutes apart: a signed-out gap, then B at now.
  st->SetClaudeAccount(F, Claude("b"), since);
  auto list = st->StateJson()["claudeSignIns"][F];
  // The entries are a, then one without an account 1 ms after the previous look, then b at T0. The
  // moment of the change is not known, so the time between the looks is credited to neither
  // account.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]["at"], since + 1);
  EXPECT_FALSE(list[1].contains("account"));
  EXPECT_EQ(st->SignIns()[F].since, T0);
  // Within two minutes of the previous look, no gap.
  now_ += kMin;
  st->SetClaudeAccount(F, Claude("c"), now_ - kMin);
  EXPECT_EQ(st->StateJson()["claudeSignIns"][F].size(), 4u);
  // Forty more changes alternate between b and a, one second apart. They bring the list to 44
  // entries, of which 32 remain after the save.
  for (int i = 0; i < 40; ++i) {
    now_ += 1000;
    st->SetClaudeAccount(F, Claude(i % 2 ? "a" : "b"), now_ - 500);
  }
  ASSERT_TRUE(st->Save());
  EXPECT_EQ(st->StateJson()["claudeSignIns"][F].size(), 32u);
  st->WatchingFolders({}, {});
  EXPECT_TRUE(st->SignIns().empty());
  EXPECT_FALSE(st->StateJson()["claudeSignIns"].contains(F));
}

TEST_F(StoreTest, PruningAndQueues) {
  auto st = Open();
  st->Watching("dev1", true);
  CodexAccount acc{AccountID(kCodex, "u/a"), "u", "a", "", ""};
  st->SetCodexAccount(C, acc);
  // The errors share one time, but their resets lie 20 minutes apart, too far to fold into one
  // hit. So 501 hits arise, one more than the store keeps.
  for (int i = 0; i < 501; ++i) {
    Reading limit;
    limit.kind = "limit";
    limit.at = T0 - kDay;
    limit.resets_at = T0 + int64_t(i) * 20 * kMin;
    st->CodexLine(C, "u", "a", limit);
  }
  ASSERT_TRUE(st->Save());
  auto hits = st->StateJson()["hits"];
  EXPECT_EQ(hits.size(), 500u);
  std::string largest;
  for (auto it = hits.begin(); it != hits.end(); ++it) largest = std::max(largest, it.key());
  // The dropped one is the largest id of the 501, so what stays has a smaller largest id.
  EXPECT_LT(largest, "i");
  // Queues keep the newest 50, and nothing 7 days old.
  for (int i = 0; i < 60; ++i) {
    now_ += 1000;
    // Window names 1m to 60m make each full reading a separate hit with its own alert, ten more
    // than a queue holds.
    st->CodexLine(C, "u", "a", Usage(now_, std::to_string(i + 1) + "m", 100, now_ + kHour));
  }
  st->Flush();
  EXPECT_EQ(st->Kept("dev1").size(), 50u);
  st->Watching("dev1", false);
  EXPECT_TRUE(st->Kept("dev1").empty());
  st->Forget([](const std::string&) { return false; });
  EXPECT_TRUE(st->AlertDevices().empty());
}

TEST_F(StoreTest, AnOlderFileIsUpgradedOnce) {
  const std::string a = AccountID(kClaude, "a"), gone = AccountID(kClaude, "gone");
  // This file has no claudeSignIns. Its second account holds just an id, tool and key, and both
  // the folder /f2 and the queued alert refer to it, so they must go along with it.
  const std::string old = R"({"v":1,"lastRun":)" + std::to_string(T0) + R"(,"accounts":{)" + "\"" + a +
                          R"(":{"id":")" + a + R"(","tool":"claude-code","key":"a","email":"x@example.com",)" +
                          R"("windows":{"five_hour":{"id":"five_hour","name":"5-hour","percent":50,"resetsAt":57629999}}},)" +
                          "\"" + gone + R"(":{"id":")" + gone + R"(","tool":"claude-code","key":"gone"}},)" +
                          R"("hits":{},"current":{"/f1":")" + a + R"(","/f2":")" + gone + R"("},)" +
                          R"("devices":{"d":{"alerts":true,"queue":[{"v":1,"id":"x","kind":"hit","at":1,"from":"",)" +
                          R"("account":{"id":")" + gone + R"(","tool":"claude-code","toolName":"Claude Code"},"window":{"id":"limit","name":"Usage limit"}}]}},"made":{}})";
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "agent-limits.json", old));
  auto st = Open();
  auto j = st->StateJson();
  EXPECT_FALSE(j["accounts"].contains(gone));
  // Reset times are brought to a whole minute: 57629999 is 960 minutes and 29999 ms, which gives
  // 960 * 60000 = 57600000.
  EXPECT_EQ(j["accounts"][a]["windows"]["five_hour"]["resetsAt"], 57600000);
  EXPECT_EQ(j["claudeSignIns"]["/f1"][0]["at"], T0 - kMin);
  EXPECT_FALSE(j["current"].contains("/f2"));
  EXPECT_FALSE(j["devices"]["d"].contains("queue"));
  // The upgrade marks the store as changed so that Save writes the new form. Opening that file
  // again must find nothing left to upgrade.
  EXPECT_TRUE(st->Dirty());
  ASSERT_TRUE(st->Save());
  auto again = Open();
  EXPECT_FALSE(again->Dirty());
}

}  // namespace
}  // namespace quillmere::agents::limits
