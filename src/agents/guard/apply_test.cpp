/*
 * Runs guard changes through parsing, applying and saving against a temporary home and data
 * folder, then reads the settings back from disk. Most tests send JSON through the fixture's
 * Apply, which supplies no project lookup. GoogleTest builds a new fixture for each test, so
 * settings carry over between calls within a test but not from one test to the next.
 */
#include "agents/guard/apply.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

#include "agents/guard/hook.h"
#include "agents/guard/install.h"
#include "core/base/files.h"

namespace quillmere::agents::guard {
namespace {

namespace fs = std::filesystem;

class ApplyGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    dir_ = root_ / "data";
    // Only Claude's folder is made, which is why the first agent can take a hook while the second
    // one reports "none".
    fs::create_directories(root_ / "home/.claude");
    fs::create_directories(dir_);
    places_.home = base::PathText(root_ / "home");
    // Answers every variable with an empty string, so the environment of the machine running the
    // tests doesn't reach the places.
    places_.getenv = [](const std::string&) { return std::string(); };
  }
  // EXPECT_TRUE doesn't stop the test, so a payload that fails to parse falls back to an empty
  // GuardSet instead of reading an empty optional.
  Applied Apply(std::string_view json, int64_t now = 1000) {
    auto change = GuardSet::Parse(json);
    EXPECT_TRUE(change) << json;
    return ApplyGuard(dir_, places_, "/opt/quillmere-host", nullptr, change.value_or(GuardSet{}), now);
  }

  base::TempDir temp_{"qm-guard-apply"};
  fs::path root_;
  fs::path dir_;
  Places places_;
};

TEST_F(ApplyGuardTest, ParsesOnlyGuardSetAndTellsBackgroundOnlyChanges) {
  EXPECT_FALSE(GuardSet::Parse("nope"));
  EXPECT_FALSE(GuardSet::Parse(R"({"op":"focus"})"));
  // The last three cases each fill a field besides background or in place of it, and one such
  // field is enough to make the answer false.
  const struct {
    const char* json;
    bool only_background;
  } cases[] = {
      {R"({"op":"guardSet","background":{"project":"abc","allow":true}})", true},
      {R"({"op":"guardSet","background":{"project":"abc"},"forget":true})", false},
      {R"({"op":"guardSet","background":{"project":"abc"},"timeout":5})", false},
      {R"({"op":"guardSet","on":true})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GuardSet::Parse(c.json)->OnlyBackground(), c.only_background) << c.json;
}

TEST_F(ApplyGuardTest, KeepsTimeoutsInRangeAndRefusesStaleChanges) {
  // Numbers beyond any integer type are held to the range like any other, never wrapped.
  const struct {
    // Kept as JSON text and pasted into the payload, so that numbers too large for int64_t reach
    // the parser as written.
    const char* timeout;
    int64_t want;
  } timeouts[] = {{"0", 1}, {"1e19", 60}, {"18446744073709551615", 60}, {"-1e19", 1}, {"1e300", 60}, {"7.9", 7}};
  for (const auto& c : timeouts) {
    ASSERT_TRUE(Apply(std::string(R"({"op":"guardSet","timeout":)") + c.timeout + "}").status) << c.timeout;
    EXPECT_EQ(Settings::Load(dir_).timeout, c.want) << c.timeout;
  }
  ASSERT_TRUE(Apply(R"({"op":"guardSet","timeout":500,"fallback":"computer","loop":true})", 2000).status);
  const Settings s = Settings::Load(dir_);
  EXPECT_EQ(s.timeout, 60);
  EXPECT_EQ(s.fallback, "computer");
  EXPECT_TRUE(s.loop_alerts);
  EXPECT_EQ(s.changed_at, 2000);
  // The stored stamp is 2000 from the change above, so an at of 1 is older and refused; the 3000
  // passed as now plays no part in that.
  const Applied stale = Apply(R"({"op":"guardSet","at":1,"timeout":5})", 3000);
  EXPECT_FALSE(stale.changed);
  EXPECT_EQ(stale.status.error().message(), "It was changed on this computer since.");
  // Still 60 and not 5: the refused change was not saved.
  EXPECT_EQ(Settings::Load(dir_).timeout, 60);
}

TEST_F(ApplyGuardTest, BackgroundAllowancesByProjectKey) {
  Settings s;
  // Fills the list with /p/0 to /p/49, the fifty folders it can hold, so that one more must push
  // one out.
  for (int i = 0; i < 50; ++i) s.background.push_back("/p/" + std::to_string(i));
  ASSERT_TRUE(s.Save(dir_));
  const std::string key = ProjectID("/p/7");
  ASSERT_TRUE(Apply(R"({"op":"guardSet","background":{"project":")" + key + R"(","allow":true}})").status);
  EXPECT_EQ(Settings::Load(dir_).background.back(), "/p/7");  // moved to the end
  // With no lookup and no stored folder of this key, both ways of finding the folder come up
  // empty.
  EXPECT_EQ(Apply(R"({"op":"guardSet","background":{"project":"0000000000000000","allow":true}})").status.error().message(),
            "That project isn't known on this computer.");
  // A 51st project, known to the desk, pushes the oldest out.
  const auto lookup = [](const std::string&) { return std::string("/p/new"); };
  auto change = GuardSet::Parse(R"({"op":"guardSet","background":{"project":"x","allow":true}})");
  // Called directly because Apply passes no lookup. The stamp 5 is older than the stored 1000,
  // which is accepted since the payload has no at.
  ASSERT_TRUE(ApplyGuard(dir_, places_, "/opt/quillmere-host", lookup, *change, 5).status);
  const Settings after = Settings::Load(dir_);
  EXPECT_EQ(after.background.size(), 50u);
  // /p/0 was the oldest and is gone; /p/7 had only moved, so 50 + 1 - 1 leaves fifty.
  EXPECT_EQ(after.background.front(), "/p/1");
  EXPECT_EQ(after.background.back(), "/p/new");
}

TEST_F(ApplyGuardTest, TurningOnInstallsWhereAgentsLiveAndShowsEachHook) {
  const Applied on = Apply(R"({"op":"guardSet","on":true})");
  ASSERT_TRUE(on.status) << on.status.error().message();
  EXPECT_TRUE(on.changed);
  const Settings s = Settings::Load(dir_);
  EXPECT_TRUE(s.on);
  const base::Json state = GuardState(s, places_, "/opt/quillmere-host");
  EXPECT_EQ(state["on"], true);
  EXPECT_EQ(state["tools"][0]["tool"], "claude-code");
  EXPECT_EQ(state["tools"][0]["hook"], "on");
  EXPECT_EQ(state["tools"][1]["hook"], "none");  // Codex is not on this computer
  // Again: the file that holds the hook already is left untouched.
  const auto before = base::ReadFile(base::PathFromText(places_.Target("claude-code")));
  ASSERT_TRUE(Apply(R"({"op":"guardSet","on":true})").status);
  // The two fallbacks differ on purpose: if both reads failed, "" and "-" would not compare equal
  // and the test would fail.
  EXPECT_EQ(base::ReadFile(base::PathFromText(places_.Target("claude-code"))).value_or(""), before.value_or("-"));
  ASSERT_TRUE(Apply(R"({"op":"guardSet","on":false})").status);
  // The agent's folder is still there after removal, so its hook reads "off" and not "none".
  EXPECT_EQ(GuardState(Settings::Load(dir_), places_, "/opt/quillmere-host")["tools"][0]["hook"], "off");
}

}  // namespace
}  // namespace quillmere::agents::guard
