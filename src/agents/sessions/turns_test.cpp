#include <filesystem>

#include <gtest/gtest.h>

#include "agents/sessions/turns.h"
#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::sessions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TurnsTest, LengthsFileMedianAndLongAlerts) {
  const base::TempDir temp("qm-turns");
  const fs::path dir = temp.path();
  fs::create_directories(dir);
  const std::filesystem::path file = dir / "agent-turns.json";
  Found f;
  f.pid = 7;
  f.start = 100;
  f.tool = ClaudeCode;
  f.dir = "/home/ana/shop";
  {
    Turns turns(file);
    turns.Add("claude-code", "/home/ana/shop", 29s);  // too short to count
    turns.Add("claude-code", "", 300s);           // no folder
    for (int s : {60, 120, 90, 300, 240}) turns.Add("claude-code", "/home/ana/shop", std::chrono::seconds(s));
    EXPECT_EQ(turns.Median("claude-code", "/home/ana/shop"), 120);
    EXPECT_FALSE(turns.Median("codex", "/home/ana/shop"));
  }
  // Read back from the file by a new store; an even count gives the mean of the middle two.
  Turns again(file);
  again.Add("claude-code", "/home/ana/shop", 150s);
  EXPECT_EQ(again.Median("claude-code", "/home/ana/shop"), 135);
  auto text = base::ReadFile(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"" + TurnKey("claude-code", "/home/ana/shop") + "\":[60,120,90,300,240,150]}");

  const Time start = Time(std::chrono::seconds(1'700'000'000));
  EXPECT_FALSE(LongAlert(again, f, start, start + 10min));  // the limit is at least 10 minutes
  auto a = LongAlert(again, f, start, start + 10min + 1s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, "long");
  EXPECT_EQ(a->minutes, 10);
  EXPECT_EQ(a->usual, 2);  // 2.25 minutes
  EXPECT_EQ(a->since, 1'700'000'600'000);
  EXPECT_EQ(a->id, AlertID("7-100|long|1700000000000"));
  EXPECT_EQ(a->id.size(), 17u);
  fs::remove_all(dir);
}

TEST(TurnsTest, LengthsNoClockHoldsNeverAlert) {
  const base::TempDir temp("qm-turns");
  fs::create_directories(temp.path());
  const std::filesystem::path file = temp.path() / "agent-turns.json";
  const std::string long_turn = "9223372036854775807";
  ASSERT_TRUE(base::WriteFileAtomic(file, "{\"" + TurnKey("claude-code", "/p") + "\":[" + long_turn + "," + long_turn +
                                              "," + long_turn + "," + long_turn + "," + long_turn + "]}"));
  Turns turns(file);
  Found f;
  f.tool = ClaudeCode;
  f.dir = "/p";
  const Time start = Time(std::chrono::seconds(1'700'000'000));
  EXPECT_FALSE(LongAlert(turns, f, start, start + 1000h));
}

}  // namespace
}  // namespace quillmere::agents::sessions
