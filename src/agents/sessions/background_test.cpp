#include <gtest/gtest.h>

#include "agents/fixture_testing.h"
#include "agents/sessions/engine.h"
#include "core/base/path_text.h"

namespace quillmere::agents::sessions {
namespace {

namespace fs = std::filesystem;
using testing::AddProc;
using testing::Dev;
using testing::FakeProc;
using testing::TempDir;
using testing::WriteText;

// A fixture computer: one terminal app (5) with two Claude Code tabs, another
// (6) with a Codex tab that has many children, and a Claude Code process with
// no terminal at all.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::CanLink()) GTEST_SKIP() << "no symbolic links here";
    root_ = dir_.path() / "proc";
    home_ = dir_.path() / "home";
    WriteText(root_ / "stat", "cpu 0\nbtime 1700000000\n");
    AddProc(root_, {5, 1, 5, 0, -1, "gnome-terminal-", {"gnome-terminal-server"}, "/usr/bin/gnome-terminal-server", "/"});
    AddProc(root_, {41, 5, 41, Dev(136, 1), 41, "claude", {"claude"}, "/usr/bin/claude", "/w/shop"});
    AddProc(root_, {42, 5, 42, Dev(136, 2), 42, "claude", {"claude"}, "/usr/bin/claude", "/w/api"});
    AddProc(root_, {6, 1, 6, 0, -1, "gnome-terminal-", {"gnome-terminal-server"}, "/usr/bin/gnome-terminal-server", "/"});
    AddProc(root_, {70, 6, 70, Dev(136, 3), 70, "codex", {"codex"}, "/usr/bin/codex", "/w/web"});
    for (int pid = 71; pid <= 80; ++pid) AddProc(root_, {pid, pid == 71 ? 70 : 71, pid, 0, -1, "node", {"node"}, "", ""});
    AddProc(root_, {60, 1, 60, 0, -1, "claude", {"claude", "-p"}, "/usr/bin/claude", "/w/bg-cwd"});
    const fs::path sessions = home_ / ".claude" / "sessions";
    WriteText(sessions / "41.json", R"({"status":"idle","name":"Fix login"})");
    WriteText(sessions / "42.json", R"({"status":"idle","name":"api"})");
    WriteText(sessions / "60.json", R"({"status":"busy","kind":"sdk-cli","cwd":"/w/bg"})");
    WriteText(sessions / "61.json", R"({"status":"busy","kind":"sdk-cli"})");  // no such process
    WriteText(sessions / "0.json", R"({"status":"busy","kind":"sdk-cli"})");
    WriteText(sessions / "x60.json", R"({"status":"busy","kind":"sdk-cli"})");
    engine_ = std::make_unique<Engine>(base::PathText(root_), base::PathText(home_), base::PathText(dir_.path() / "hooks"));
    engine_->finder.mine = nullptr;
    engine_->only_in.clear();
    tables_ = std::make_shared<TableCache>(base::PathText(root_));
  }

  // A scan with the window `focused` (0: none) in front.
  std::vector<Session> Scan(uint64_t focused = 0) {
    auto win = [focused](uint64_t id, int pid, std::string title) {
      Window w;
      w.id = id;
      w.pid = pid;
      w.app_name = "Terminal";
      w.app_id = "org.gnome.Terminal.desktop";
      w.title = std::move(title);
      w.focused = id == focused;
      return w;
    };
    const std::vector<Window> windows = {win(1, 5, "\u2733 Fix login"), win(2, 5, "\u2733 api"),
                                         win(3, 6, "\u280B Build the web app")};
    now_ += std::chrono::seconds(2);
    return engine_->Scan(*tables_->Recent({}), now_, windows);
  }

  static const Session* Find(const std::vector<Session>& list, int pid) {
    for (const Session& s : list) {
      if (s.found.pid == pid) return &s;
    }
    return nullptr;
  }

  TempDir dir_;
  fs::path root_, home_;
  std::unique_ptr<Engine> engine_;
  std::shared_ptr<TableCache> tables_;
  Time now_ = Time(std::chrono::seconds(1'800'000'000));
};

TEST_F(EngineFixture, WindowsTitlesAndAnswerPaths) {
  const auto list = Scan();
  ASSERT_EQ(list.size(), 3u);  // no background sessions while nobody watches
  const Session* shop = Find(list, 41);
  ASSERT_TRUE(shop);
  EXPECT_EQ(shop->found.own_titles, (std::vector<std::string>{"Fix login"}));
  EXPECT_EQ(shop->answer, "switch");  // its own title names one window
  EXPECT_EQ(shop->title, "Fix login");
  const Session* api = Find(list, 42);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->title, "");  // it only repeats the folder's name
  const Session* web = Find(list, 70);
  ASSERT_TRUE(web);
  EXPECT_EQ(web->title, "Build the web app");  // the tab's title, without its mark
  EXPECT_EQ(web->state, "working");
  EXPECT_EQ(web->via, "title");
  EXPECT_EQ(web->answer, "");
}

TEST_F(EngineFixture, TheSessionInFrontIsTheAgentOfTheFocusedWindow) {
  struct {
    uint64_t focused;
    int front;  // the pid of the one session in front, 0 for none
  } cases[] = {{0, 0}, {3, 70}, {2, 42}};  // window 2 of two tabs: its title names the folder
  for (const auto& c : cases) {
    for (const Session& s : Scan(c.focused)) {
      EXPECT_EQ(s.front, s.found.pid == c.front) << "window " << c.focused << ", session " << s.found.pid;
    }
  }
}

TEST_F(EngineFixture, BackgroundSessionsWhileWatching) {
  engine_->Watch(true);
  auto list = Scan();
  ASSERT_EQ(list.size(), 4u);
  const Session* bg = Find(list, 60);
  ASSERT_TRUE(bg);
  EXPECT_TRUE(bg->found.background);
  EXPECT_EQ(bg->found.dir, "/w/bg");
  EXPECT_EQ(bg->found.tty, 0u);
  EXPECT_TRUE(bg->found.own_titles.empty());
  EXPECT_EQ(bg->state, "working");
  EXPECT_EQ(bg->via, "status");
  EXPECT_TRUE(Describe(false, *bg).find("(in the background)") != std::string::npos);

  // The targets, by start and then id; Codex carries its pid and 7 descendants.
  const auto targets = engine_->Targets(*tables_->Recent({}));
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[0].id, "41-1700000123");
  EXPECT_EQ(targets[3].id, "70-1700000123");
  EXPECT_TRUE(targets[0].pids.empty());
  // Its own pid, its child, then 6 of the 9 grandchildren (nearest generations first).
  const std::vector<int>& pids = targets[3].pids;
  ASSERT_EQ(pids.size(), 8u);
  EXPECT_EQ(pids[0], 70);
  EXPECT_EQ(pids[1], 71);
  for (size_t i = 2; i < pids.size(); ++i) EXPECT_TRUE(pids[i] >= 72 && pids[i] <= 80) << pids[i];
  EXPECT_EQ(targets[3].tool, "codex");
  EXPECT_EQ(targets[0].started, Time(std::chrono::milliseconds(1700000123450)));

  // Without a "kind", or an interactive one, the status file adds nothing.
  WriteText(home_ / ".claude" / "sessions" / "60.json", R"({"status":"busy","kind":"interactive"})");
  engine_->Watch(false);
  engine_->Watch(true);
  EXPECT_EQ(Scan().size(), 3u);
  WriteText(home_ / ".claude" / "sessions" / "60.json", R"({"status":"busy"})");
  EXPECT_EQ(Scan().size(), 3u);
  // No "cwd": the process's folder.
  WriteText(home_ / ".claude" / "sessions" / "60.json", R"({"status":"busy","kind":"x"})");
  list = Scan();
  ASSERT_TRUE(Find(list, 60));
  EXPECT_EQ(Find(list, 60)->found.dir, "/w/bg-cwd");
  // Not watching drops the background session at once.
  engine_->Watch(false);
  EXPECT_EQ(engine_->Refresh(now_).size(), 3u);
}

TEST_F(EngineFixture, Recheck) {
  Scan();
  EXPECT_FALSE(engine_->Recheck("99-1", now_));
  WriteText(home_ / ".claude" / "sessions" / "41.json", R"({"status":"busy","name":"Fix login"})");
  auto s = engine_->Recheck("41-1700000123", now_ + std::chrono::milliseconds(10));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, "working");
  EXPECT_EQ(s->via, "status");
}

}  // namespace
}  // namespace quillmere::agents::sessions
