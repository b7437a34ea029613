/*
 * Checks how payloads and stored files are read, how long a setting holds, and the exact text a
 * store writes. The file tests work in a temporary folder and open a second store on the same file
 * to see what really came back from disk. Expected files are compared as whole strings, so a
 * change in member order or spacing fails them.
 */
#include "agents/away/settings.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/log_capture.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::away {
namespace {

constexpr int64_t kDay = 24LL * 3600 * 1000;

TEST(AwaySettings, ThePayloadReadsAsItsLevelAndFlagOrAsOff) {
  struct Case {
    const char* payload;
    Setting want;
  };
  // Setting{} is ("off", false). The "v" rows have otherwise good members, so only the version can
  // be what turns them off; the last two rows have a good "v" and members of a wrong value or
  // type.
  const std::vector<Case> cases = {
      {R"({"v":1,"agents":"needs","notices":true})", {"needs", true}},
      {R"({"v":1,"agents":"all"})", {"all", false}},
      {R"({"v":2,"agents":"all","notices":true})", {}},
      {R"({"v":"1","agents":"all","notices":true})", {}},
      {R"({"v":1.0,"agents":"all","notices":true})", {}},
      {R"({"agents":"all","notices":true})", {}},
      {"not json at all", {}},
      {R"([1])", {}},
      {R"({"v":1,"agents":"ALL","notices":"true"})", {}},
      {R"({"v":1,"agents":7,"notices":1})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(base::AsBytes(c.payload)), c.want) << c.payload;
}

TEST(AwaySettings, ASettingLastsThirtyDaysFromItsStampEitherWay) {
  // Day 100 leaves room for stamps 30 days to either side without going below zero.
  const int64_t now = 100 * kDay;
  struct Case {
    int64_t at;
    bool in_force;
  };
  // In turn: 29 days and 23 hours old, exactly 30 days old, 10 days ahead, exactly 30 days ahead.
  // The limit itself is already out of force on both sides.
  for (const Case& c : std::vector<Case>{{now - 30 * kDay + 3600 * 1000, true},
                                         {now - 30 * kDay, false},
                                         {now + 10 * kDay, true},
                                         {now + 30 * kDay, false}}) {
    const Said said{{"all", true}, c.at};
    EXPECT_EQ(said.Asks(now), (c.in_force ? Setting{"all", true} : Setting{})) << c.at;
  }
}

TEST(AwaySettings, TheFileKeepsSettingsAndLeftEntriesInItsOrder) {
  base::TempDir dir("qm-away-store");
  Store s = Store::Open(dir.path());
  EXPECT_TRUE(s.devices.empty());
  // Added as bb, then aa, so that the sorted order in the file must come from the store.
  s.devices["bb"] = Said{{"needs", false}, 5};
  s.devices["aa"] = Said{{"all", true}, 7};
  s.Save();
  EXPECT_EQ(base::ReadFile(dir / "away-alerts.json").value_or(""),
            R"({"v":1,"devices":{"aa":{"agents":"all","notices":true,"at":7},"bb":{"agents":"needs","notices":false,"at":5}}})");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat((dir / "away-alerts.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the owner's only
#endif

  s.left.push_back(Left{"a1", "1-2", "cc", 9});
  s.left.push_back(Left{"a2", "3-4", "aa", 10});
  s.Save();
  Store again = Store::Open(dir.path());
  // aa has a setting and the entry a2, yet is listed once.
  EXPECT_EQ(again.Ids(), (std::vector<std::string>{"aa", "bb", "cc"}));  // cc only has a left entry
  ASSERT_EQ(again.left.size(), 2u);
  EXPECT_EQ(again.left[1].session, "3-4");
  EXPECT_FALSE(again.left[0].posting);

  // This takes the setting of aa and its entry a2; the second call finds nothing left. Once Drop
  // has removed a1 the list is empty, so the text below has no "left" member.
  EXPECT_TRUE(again.Forget("aa"));
  EXPECT_FALSE(again.Forget("aa"));
  EXPECT_TRUE(again.Drop([](const Left& l) { return l.id == "a1"; }));
  again.Save();
  EXPECT_EQ(base::ReadFile(dir / "away-alerts.json").value_or(""),
            R"({"v":1,"devices":{"bb":{"agents":"needs","notices":false,"at":5}}})");
}

TEST(AwaySettings, AnOddFileIsCleanedOrStartedAgain) {
  base::TempDir dir("qm-away-store");
  // Each oddity here is tolerated: another "v", an unknown level, a null device and a null left
  // entry. aa keeps its notices though its level falls to "off".
  std::ofstream(dir / "away-alerts.json")
      << R"({"v":3,"devices":{"aa":{"agents":"sometimes","notices":true,"at":1},"bb":null},"left":[null]})";
  Store s = Store::Open(dir.path());
  ASSERT_EQ(s.devices.size(), 1u);
  EXPECT_EQ(s.devices["aa"].setting, (Setting{"off", true}));
  EXPECT_TRUE(s.left.empty());

  // One stamp of the wrong type is enough to refuse the whole file.
  std::ofstream(dir / "away-alerts.json") << R"({"devices":{"aa":{"at":"soon"}}})";
  base::LogCapture logs;
  Store bad = Store::Open(dir.path());
  EXPECT_TRUE(bad.devices.empty());
  EXPECT_TRUE(logs.Has("away alerts: away-alerts.json can't be read ("));
  bad.Save();  // the next save replaces the bad file
  EXPECT_EQ(base::ReadFile(dir / "away-alerts.json").value_or(""), R"({"v":1,"devices":{}})");

  Store none = Store::Open("");
  none.devices["aa"] = Said{{"all", true}, 1};
  none.Save();  // nowhere to write, and no failure
}

}  // namespace
}  // namespace quillmere::agents::away
