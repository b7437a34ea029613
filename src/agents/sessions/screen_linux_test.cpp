// The actor against a real tmux server on a private socket, running a
// stand-in agent that shows a choice menu and writes each line it reads to
// a log: the screen and its choices are read through tmux, a choice is
// answered after its label was checked, and a typed line arrives without
// its control characters.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agents/process.h"
#include "agents/sessions/actor.h"
#include "agents/sessions/screens.h"
#include "agents/sessions/tmux_testing.h"
#include "core/base/eventually_testing.h"
#include "core/base/files.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::sessions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = testing::TmuxMissing(); !missing.empty()) GTEST_SKIP() << missing;
    dir_ = temp_.path();
    std::ofstream(dir_ / "agent.py") << testing::kChoosingAgent;
    tmux_.emplace(dir_ / "tmux.sock");
    ASSERT_TRUE(tmux_->Start("exec python3 " + (dir_ / "agent.py").string() + " " + (dir_ / "agent.log").string()));
    (void)tmux_->Shows("3. No");
    const int pane = tmux_->PanePid();
    auto server = tmux_->Run({"display-message", "-p", "#{pid}"});
    ASSERT_TRUE(pane > 0 && server);
    Process p;
    ASSERT_TRUE(ReadProcess(kSystemRoot, pane, p));
    s_.found.pid = p.pid;
    s_.found.start = 1000;
    s_.found.tty = p.tty;
    s_.found.tmux = std::stoi(*server);
    s_.found.tool = ClaudeCode;
    s_.state = "waiting";
    s_.answer = "direct";
    agents::activity::Detail detail;
    agents::activity::Ask ask;
    ask.id = "toolu_1";
    ask.kind = "permission";
    detail.page.ask = ask;
    detail.ask = ask;
    s_.detail = detail;
    actor_.gap = 10ms;
  }
  void TearDown() override { tmux_.reset(); }
  std::string Log() {
    std::string log;
    base::Eventually(
        [&] {
          log = base::ReadFile(dir_ / "agent.log").value_or("");
          return log.find('\n') != std::string::npos;
        },
        5s);
    return log;
  }

  base::TempDir temp_{"qm-screen"};
  fs::path dir_;
  std::optional<testing::TmuxServer> tmux_;
  SessionActor actor_;
  Session s_;
};

TEST_F(ScreenTest, ReadsTheChoicesAnswersOneAndTypesALine) {
  EXPECT_TRUE(actor_.ReadsChoices(s_));
  auto screen = actor_.Screen(s_);
  ASSERT_TRUE(screen);
  EXPECT_NE(screen->find("\u276f 1. Yes\n"), std::string::npos);
  EXPECT_EQ(screen->find('\x1b'), std::string::npos);  // plain text, without styles

  auto choices = actor_.ScreenChoices("claude-code", "permission", "", false, s_);
  ASSERT_TRUE(choices);
  ASSERT_EQ(choices->list.size(), 3u);
  EXPECT_EQ(choices->highlighted, 0);
  EXPECT_EQ(choices->list[1].key, "2");
  EXPECT_EQ(choices->list[1].label, "Yes, allow all edits during this session");
  EXPECT_EQ(choices->list[2].key, "esc");
  EXPECT_FALSE(actor_.ScreenChoices("codex", "permission", "", false, s_));  // not this session's tool

  // The label the phone showed is checked on the screen before the key goes.
  Do d;
  d.id = s_.ID();
  d.op = "answer";
  d.key = "2";
  d.asked = "toolu_1";
  d.label = "Yes, allow all edits";
  Result r = actor_.Act(s_, true, d);
  EXPECT_EQ(r.message, "Its screen shows other choices now.");
  EXPECT_TRUE(r.moved);
  d.label = choices->list[1].label;
  r = actor_.Act(s_, true, d);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.how, "tmux");

  // The line typed for the continue service carries no keys nobody saw.
  Typed t = actor_.TypeLine("go on\x03\x04\x1b[A\tnow;", [] { return true; }, s_);
  EXPECT_EQ(t.how, "tmux");
  EXPECT_EQ(t.message, "");
  EXPECT_EQ(Log(), "got:2go on[A\tnow;\n");

  auto lines = actor_.PaneText(s_);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->front(), "Do you want to make this edit to main.go?");
  // Nobody is attached to the tmux session.
  EXPECT_EQ(actor_.PaneInUse(5s, std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()), s_),
            std::make_pair(false, true));
  EXPECT_TRUE(actor_.Clients(*actor_.FindPane(s_)).empty());
}

}  // namespace
}  // namespace quillmere::agents::sessions
