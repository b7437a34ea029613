// STATS_WATCH, SYSTEM_STATS and TELEMETRY over in-memory links.

#include <algorithm>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/protocol/kinds.h"
#include "host/fake_phone.h"

namespace quillmere::host {
namespace {

using namespace std::chrono_literals;

// A generous wait for an event that comes a tick after the watch: under wine on a loaded machine the first
// sample has taken over 3 s.
base::Json NextStats(FakePhone& phone, base::Duration within = 10s) {
  auto r = phone.NextOf(protocol::kSystemStats, within);
  if (!r) return nullptr;
  return base::ParseJson(base::AsText(r->payload())).value_or(base::Json("unreadable"));
}

int Count(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
}

// The records come a tick apart: a short one keeps the tests short.
constexpr base::Duration kTick = 200ms;

class StatsTest : public LinkTest {
 protected:
  void Start() {
    Config cfg;
    cfg.waits.stats_tick = kTick;
    LinkTest::Start(std::move(cfg));
  }
};

TEST_F(StatsTest, StatsWatchStartsAndStopsTheOnceATickRecord) {
  screen_->Serve<screen::Refresher>();
  Start();
  auto log = LogCapture::Start();
  auto watcher = Phone();
  watcher->Send(protocol::kClientInfo, R"({"name":"Watcher"})");
  std::shared_ptr<video::Encoder> enc;
  base::Eventually(
      [&] {
        if (auto s = screen_->LastSession()) enc = s->Encoder();
        return enc != nullptr;
      },
      3s);
  ASSERT_TRUE(enc);
  video::Frame f;
  f.key = true;
  f.params = {0, 0, 0, 1, 0x67, 1};
  f.data = {0, 0, 0, 1, 0x65, 9};
  f.w = 640;
  f.h = 360;
  f.at = base::Clock::now();
  ASSERT_TRUE(enc->Frames().Send(f, base::Context::Background()));
  ASSERT_TRUE(watcher->NextOf(protocol::kVideoFrame));
  watcher->Send(protocol::kTelemetry, R"({"latency":12.5})");
  const auto watch_at = base::Clock::now();
  watcher->Send(protocol::kStatsWatch, base::Bytes{1});
  auto other = Phone();  // linked, not the watcher
  other->Send(protocol::kStatsWatch);

  const auto first_at = base::Clock::now();
  base::Json mine = NextStats(*watcher);
  base::Json theirs = NextStats(*other);
  ASSERT_TRUE(mine.is_object()) << mine;
  ASSERT_TRUE(theirs.is_object()) << theirs;
  EXPECT_EQ(mine["v"], 2);
  EXPECT_TRUE(mine.contains("cpu") && mine.contains("memory")) << mine;
  EXPECT_EQ(mine["mac"]["name"], "Studio PC") << mine["mac"];
  const base::Json& s = mine["stream"];
  EXPECT_EQ(s["on"], true) << s;
  EXPECT_EQ(s["path"], "direct");
  EXPECT_EQ(s["latency"], 13);
  EXPECT_EQ(s["codec"], "H.264");
  EXPECT_EQ(s["w"], 640);
  EXPECT_EQ(s["h"], 360);
  EXPECT_EQ(s["scale"], 0.33);
  EXPECT_EQ(s["targetMbps"], 15);
  EXPECT_EQ(s["maxMbps"], 15);
  EXPECT_LE(s["fps"].get<int>(), 1);
  EXPECT_EQ(theirs["stream"], (base::Json{{"on", false}, {"path", "direct"}}));

  // One a tick; frames older than a second no longer count. The host can't have sent more records than
  // ticks since the watch began (the first goes at once), however late this thread reads them.
  int records = 1;
  do {
    mine = NextStats(*watcher);
    ASSERT_TRUE(mine.is_object());
    ++records;
  } while (mine["stream"]["fps"] != 0 && base::Clock::now() - first_at < 3s);
  EXPECT_LE(records, (base::Clock::now() - watch_at) / kTick + 1);
  EXPECT_GT(base::Clock::now() - f.at, 1s);  // the frame counted from its sending, after f.at
  EXPECT_EQ(mine["stream"]["fps"], 0);
  EXPECT_EQ(mine["stream"]["mbps"], 0);
  EXPECT_EQ(Count(log->Lines(), "stats: sampling stopped"), 0);

  // Off by the byte 0, and by the link's end.
  watcher->Send(protocol::kStatsWatch, base::Bytes{0});
  other->Close();
  ASSERT_TRUE(log->WaitFor("stats: sampling stopped", 3s));
  watcher->Sync();
  EXPECT_TRUE(NextStats(*watcher, 3 * kTick).is_null()) << "no records once off";
  EXPECT_EQ(Count(log->Lines(), "watching"), 4) << "two watching, two stopped";

  // A new watcher starts a fresh sampler.
  watcher->Send(protocol::kStatsWatch);
  EXPECT_TRUE(NextStats(*watcher).is_object());
  watcher->Close();
  EXPECT_TRUE(log->WaitFor("stopped watching", 0s));
  log->Stop();
}

#ifndef _WIN32
TEST_F(StatsTest, ThePhoneGetsEverySectionOfThisComputersSample) {
  Start();
  auto phone = Phone();
  phone->Send(protocol::kStatsWatch, base::Bytes{1});
  ASSERT_TRUE(NextStats(*phone).is_object());
  const base::Json sample = NextStats(*phone);
  ASSERT_TRUE(sample.is_object()) << sample;
  for (const char* section : {"v", "mac", "cpu", "memory", "power", "disk", "top", "self", "stream"}) {
    EXPECT_TRUE(sample.contains(section)) << section << " in " << sample;
  }
  for (const char* key : {"name", "model", "os", "build", "uptime"}) EXPECT_TRUE(sample["mac"].contains(key)) << key;
  EXPECT_TRUE(sample["cpu"].contains("usage") && sample["top"].contains("cpu")) << sample;
  EXPECT_TRUE(sample["power"].contains("onAC"));
  // The network where this machine has a default route.
  if (sample.contains("net")) {
    EXPECT_TRUE(sample["net"].contains("kind")) << sample["net"];
  }
  phone->Close();
}
#endif

TEST_F(StatsTest, TelemetryIsLoggedSafelyAndKeepsTheLatency) {
  Start();
  auto log = LogCapture::Start();
  auto phone = Phone();
  const std::string big(10000, 'x');
  const std::string records[] = {
      R"({"latency":12.5})",
      "{\"phone\": {\"fps\": 60,\n \"note\": \"bell\\u0007 del\x7f nel\\u0085\\nforged: line\"}, \"latency\": 50}",
      R"({"crash":{"trace":")" + big + R"("}})",
      R"({"latency":-3})",
      R"({"latency":0})",
      R"({"latency":"9"})",
      "not json",
      "[1,2]",
  };
  for (const auto& r : records) phone->Send(protocol::kTelemetry, r);
  phone->Send(protocol::kStatsWatch);
  const base::Json stats = NextStats(*phone);
  ASSERT_TRUE(stats.is_object());
  EXPECT_EQ(stats["stream"]["latency"], 13);

  const auto lines = log->Lines();
  auto phone_line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("phone stats from") != l.npos;
  });
  ASSERT_NE(phone_line, lines.end());
  EXPECT_NE(phone_line->find(R"(: {"fps":60,"note":"bell\u0007 del\u007f nel\u0085\nforged: line"})"),
            std::string::npos)
      << *phone_line;
  auto crash_line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("crash report from") != l.npos;
  });
  ASSERT_NE(crash_line, lines.end());
  EXPECT_LT(crash_line->size(), 4300u);
  EXPECT_NE(crash_line->find("\u2026 (10012 bytes)"), std::string::npos) << crash_line->substr(0, 100);
  for (const auto& l : lines) {
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), l.ends_with('\n') ? 1 : 0) << l;
  }
  log->Stop();
}

}  // namespace
}  // namespace quillmere::host
