#include "agents/context_service.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "agents/fixture_testing.h"
#include "core/base/eventually_testing.h"
#include "core/base/log_capture.h"
#include "features/apps/fake_focus.h"

namespace quillmere::agents {
namespace {

using namespace std::chrono_literals;
using testing::AddProc;
using testing::Dev;
using testing::TempDir;
using testing::WriteText;

std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(Encode, TheRecordAsPhonesReadIt) {
  Front front;
  front.app_id = "org.gnome.Terminal.desktop";
  front.name = "Terminal";
  Tab agent{42, ClaudeCode, Dev(136, 1), {}, "/home/u/src/my/api"};
  const Rect monitor{0, 0, 1000, 500};
  struct Case {
    const char* name;
    Context context;
    const char* want;
  } cases[] = {
      {"nothing in front", {}, R"({"custom":[],"terminal":null,"tool":null,"v":1})"},
      {"not a terminal", {front, std::nullopt, std::nullopt, {}},
       R"({"app":{"bundleId":"org.gnome.Terminal.desktop","name":"Terminal"},"custom":[],"terminal":null,"tool":null,"v":1})"},
      {"agent in a focused terminal",
       {front, TerminalFocus{true, Rect{0, 0, 1000, 500}, "\u2733 Fixing a/b"}, agent,
        {Command{"Review", "command", "/review", "user", "claude-code"}}},
       R"({"app":{"bundleId":"org.gnome.Terminal.desktop","name":"Terminal"},"custom":[{"description":"Review","kind":"command","name":"\/review","scope":"user","tool":"claude-code"}],"dir":"api","terminal":{"focused":true,"frame":{"h":1,"w":1,"x":0,"y":0}},"title":"Fixing a\/b","tool":"claude-code","toolName":"Claude Code","v":1})"},
      {"half off the screen, a title of marks only",
       {front, TerminalFocus{true, Rect{500, 250, 1000, 500}, "\u2733 \u2801"}, std::nullopt, {}},
       R"({"app":{"bundleId":"org.gnome.Terminal.desktop","name":"Terminal"},"custom":[],"terminal":{"focused":true},"tool":null,"v":1})"},
      {"unfocused", {front, TerminalFocus{false, std::nullopt, "<b>&"}, std::nullopt, {}},
       R"({"app":{"bundleId":"org.gnome.Terminal.desktop","name":"Terminal"},"custom":[],"terminal":{"focused":false},"title":"<b>&","tool":null,"v":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(Encode(c.context, monitor)), c.want) << c.name;
}

TEST(Encode, TitlesAreRedactedAndCut) {
  Context c;
  c.front = Front{};
  c.terminal = TerminalFocus{false, std::nullopt, "\u2733 " + std::string(150, 'x')};
  auto j = base::ParseJson(Text(Encode(c, {0, 0, 10, 10})));
  EXPECT_EQ((*j)["title"], std::string(120, 'x'));
  c.terminal->title = "deploy with ghp_0123456789abcdefghijklmnopqrstuvwxyzAB";
  j = base::ParseJson(Text(Encode(c, {0, 0, 10, 10})));
  EXPECT_EQ((*j)["title"].get<std::string>().find("0123456789abcdef"), std::string::npos) << (*j)["title"];
}

TEST(Normalized, FractionsOfTheMonitor) {
  struct Case {
    Rect frame, monitor;
    std::optional<Rect> want;
  } cases[] = {
      {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, Rect{0, 0, 1, 1}},
      {{100, 100, 960, 540}, {0, 0, 1920, 1080}, Rect{0.052, 0.093, 0.5, 0.5}},
      {{-400, 0, 1000, 1000}, {0, 0, 1000, 1000}, Rect{0, 0, 0.6, 1}},     // 60% on the screen
      {{-600, 0, 1000, 1000}, {0, 0, 1000, 1000}, std::nullopt},            // mostly off it
      {{2000, 0, 100, 100}, {0, 0, 1000, 1000}, std::nullopt},              // not on it at all
      {{0, 0, 100, 100}, {0, 0, 0, 1000}, std::nullopt},
      {{1920, 0, 1920, 1080}, {1920, 0, 1920, 1080}, Rect{0, 0, 1, 1}},     // a second monitor's origin
  };
  for (const auto& c : cases) {
    auto got = Normalized(c.frame, c.monitor);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.frame.x;
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->x, c.want->x);
    EXPECT_DOUBLE_EQ(got->y, c.want->y);
    EXPECT_DOUBLE_EQ(got->w, c.want->w);
    EXPECT_DOUBLE_EQ(got->h, c.want->h);
  }
}

TEST(Summary, LogLines) {
  Front front;
  front.name = "Terminal";
  front.frame = {10, 20, 800, 600};
  Tab agent{42, ClaudeCode, Dev(136, 3), {}, "/src"};
  std::vector<Command> two(2);
  struct Case {
    Context c;
    const char* want;
  } cases[] = {
      {{}, "nothing in front"},
      {{front, std::nullopt, std::nullopt, {}}, "Terminal (not a terminal)"},
      {{front, TerminalFocus{true, front.frame, ""}, agent, two},
       "Terminal: Claude Code (pid 42, pts/3), terminal in focus at 10,20 800\u00d7600, 2 own commands"},
      {{front, TerminalFocus{false, std::nullopt, ""}, std::nullopt, {}},
       "Terminal: focus outside the terminal, no agent in front; 0 own commands"},
  };
  for (const auto& c : cases) EXPECT_EQ(Summary(c.c), c.want);
}

// A phone's sender that keeps what it was sent.
class Phone : public Client {
 public:
  base::Status SendAgentContext(std::span<const uint8_t> payload) override {
    std::lock_guard lock(mu_);
    got_.emplace_back(payload.begin(), payload.end());
    cv_.notify_all();
    return base::Ok();
  }
  // Waits for the n-th payload (from 1).
  std::optional<std::string> Wait(size_t n, std::chrono::milliseconds within = 3s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, within, [&] { return got_.size() >= n; })) return std::nullopt;
    return Text(got_[n - 1]);
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> got_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddProc(root_.path(), {1, 0, 1, 0, -1, "systemd", {"/sbin/init"}, "", ""});
    AddProc(root_.path(), {100, 1, 100, 0, -1, "kitty", {"kitty"}, "", ""});
    AddProc(root_.path(), {110, 100, 110, Dev(136, 1), 120, "bash", {"bash"}, "", home_.str()});
    AddProc(root_.path(), {120, 110, 120, Dev(136, 1), 120, "claude", {"claude"}, "/opt/claude", home_.str()});
    WriteText(home_.path() / ".claude/commands/go.md", "Go\n");
    focus_ = std::make_shared<apps::FakeFocus>();
    auto det = std::make_unique<Detection>(home_.path(), std::make_shared<TableCache>(root_.str()),
                                           ProcProbe(root_.str()));
    service_ = std::make_unique<ContextService>(focus_, std::move(det), ServiceTimes{10s, 600ms});
  }

  apps::Focus Terminal() {
    apps::Focus f;
    f.window = apps::Window{1, 100, "kitty", "kitty", "\u2733 claude", 0, 0, 100, 100};
    f.screen = {0, 0, 100, 100, true};
    return f;
  }

  TempDir root_, home_;
  std::shared_ptr<apps::FakeFocus> focus_;
  std::unique_ptr<ContextService> service_;
};

TEST_F(ServiceTest, APhoneGetsTheRecordAtOnceAndOnlyChanges) {
  base::LogCapture log;
  auto phone = std::make_shared<Phone>();
  service_->Want(phone, true);
  // Nothing in front: the blank record at once, for a phone that has nothing yet.
  EXPECT_EQ(phone->Wait(1), R"({"custom":[],"terminal":null,"tool":null,"v":1})");
  EXPECT_TRUE(log.WaitFor("agents: nothing in front"));

  focus_->Set(Terminal());
  auto second = phone->Wait(2);
  ASSERT_TRUE(second);
  EXPECT_NE(second->find(R"("tool":"claude-code")"), std::string::npos) << *second;
  EXPECT_NE(second->find(R"("name":"\/go")"), std::string::npos) << *second;
  EXPECT_TRUE(log.WaitFor("agents: kitty: Claude Code (pid 120, pts/1), terminal in focus at 0,0 100\u00d7100, 1 own commands"));

  // An unchanged front sends nothing; asking again gets the current record.
  focus_->Set(Terminal());
  EXPECT_FALSE(phone->Wait(3, 200ms));
  service_->Want(phone, true);
  EXPECT_EQ(phone->Wait(3), second);

  // A short blank is held back; a long one goes out after the hold.
  focus_->Set(apps::Focus{});
  EXPECT_FALSE(phone->Wait(4, 150ms));
  focus_->Set(Terminal());
  EXPECT_FALSE(phone->Wait(4, 800ms));  // back before the hold ran out: nothing new
  focus_->Set(apps::Focus{});
  const auto blank_at = std::chrono::steady_clock::now();
  auto blank = phone->Wait(4, 2s);
  EXPECT_EQ(blank, R"({"custom":[],"terminal":null,"tool":null,"v":1})");
  EXPECT_GE(std::chrono::steady_clock::now() - blank_at, 550ms);

  service_->Gone(phone);
  const size_t count = phone->Count();
  focus_->Set(Terminal());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(phone->Count(), count);
}

TEST_F(ServiceTest, IdleWithoutPhonesAndAFailingFocusIsLoggedOnce) {
  base::LogCapture log;
  focus_->Set(Terminal());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(focus_->Reads(), 0);

  // A focus that can't be read is nothing in front, and is logged once however often it is read.
  focus_->SetFailure(base::Error("no desktop"));
  auto a = std::make_shared<Phone>(), b = std::make_shared<Phone>();
  service_->Want(a, true);
  service_->Want(b, true);
  EXPECT_EQ(a->Wait(1), R"({"custom":[],"terminal":null,"tool":null,"v":1})");
  ASSERT_TRUE(b->Wait(1));
  const int reads = focus_->Reads();
  focus_->Set(Terminal());
  ASSERT_TRUE(base::Eventually([&] { return focus_->Reads() > reads; }));
  focus_->SetFailure(std::nullopt);  // the desktop answers again
  focus_->Set(Terminal());
  service_->Want(a, true);
  ASSERT_TRUE(a->Wait(2));
  int failures = 0;
  for (const auto& l : log.lines()) failures += l.rfind("agents: the window in front: no desktop", 0) == 0;
  EXPECT_EQ(failures, 1);

  // After the last phone has gone, the next one's first summary is logged again.
  service_->Gone(a);
  service_->Gone(b);
  auto c = std::make_shared<Phone>();
  service_->Want(c, true);
  ASSERT_TRUE(c->Wait(1));
  // The line follows the record, so wait for it.
  int summaries = 0;
  base::Eventually(
      [&] {
        summaries = 0;
        for (const auto& l : log.lines()) summaries += l.rfind("agents: kitty: Claude Code", 0) == 0;
        return summaries >= 2;
      },
      5s);
  EXPECT_EQ(summaries, 2);
}

}  // namespace
}  // namespace quillmere::agents
