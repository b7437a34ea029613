#include "agents/tabs.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <map>

#include "agents/fixture_testing.h"
#include "core/base/path_text.h"

namespace quillmere::agents {
namespace {

using testing::AddProc;
using testing::Dev;
using testing::TempDir;
using testing::WriteText;

constexpr const char* kClaudeScript = "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js";

// A terminal window (pid 100) with a plain shell on pts/1 and Claude Code
// below a shell on pts/2; a tmux server whose pane runs Codex; an editor
// window (pid 400) with two agent terminals in two projects.
class TabsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folders as the titles name them, with forward slashes.
    const auto slashed = [](const std::filesystem::path& p) {
      std::string s = base::PathText(p);
      std::replace(s.begin(), s.end(), '\\', '/');
      return s;
    };
    home_ = slashed(fixture_.path() / "home");
    api_ = slashed(fixture_.path() / "src" / "api");
    web_ = slashed(fixture_.path() / "src" / "web");
    std::filesystem::create_directories(base::PathFromText(api_));
    std::filesystem::create_directories(base::PathFromText(web_));
    std::filesystem::create_directories(base::PathFromText(home_));
    const auto& r = root_.path();
    auto AddProc = [this](const std::filesystem::path& root, const testing::FakeProc& p) {
      testing::AddProc(root, p);
      folders_[p.pid] = p.cwd;
    };
    const uint64_t p1 = Dev(136, 1), p2 = Dev(136, 2), p3 = Dev(136, 3), p4 = Dev(136, 4), p5 = Dev(136, 5),
                   p6 = Dev(136, 6);
    AddProc(r, {1, 0, 1, 0, -1, "systemd", {"/sbin/init"}, "", ""});
    AddProc(r, {100, 1, 100, 0, -1, "gnome-terminal-", {"/usr/libexec/gnome-terminal-server"}, "", ""});
    AddProc(r, {110, 100, 110, p1, 110, "bash", {"bash"}, "/usr/bin/bash", home_});
    AddProc(r, {120, 100, 120, p2, 130, "bash", {"bash"}, "/usr/bin/bash", api_});
    AddProc(r, {130, 120, 130, p2, 130, "claude", {"claude"}, "/home/u/.local/share/claude/versions/2.0/claude", api_});
    // tmux: a client in a third tab, the server's pane runs Codex under node.
    AddProc(r, {140, 100, 140, p3, 141, "bash", {"bash"}, "/usr/bin/bash", home_});
    AddProc(r, {141, 140, 141, p3, 141, "tmux: client", {"tmux"}, "/usr/bin/tmux", home_});
    AddProc(r, {150, 1, 150, 0, -1, "tmux: server", {"tmux"}, "/usr/bin/tmux", home_});
    AddProc(r, {151, 150, 151, p4, 152, "bash", {"bash"}, "/usr/bin/bash", web_});
    AddProc(r, {152, 151, 152, p4, 152, "node", {"node", "/usr/lib/node_modules/@openai/codex/bin/codex.js"},
                "/usr/bin/node", web_});
    // An editor with two agent terminals and a plain one.
    AddProc(r, {400, 1, 400, 0, -1, "code", {"/usr/share/code/code"}, "", ""});
    AddProc(r, {410, 400, 410, p5, 411, "bash", {"bash"}, "", api_});
    AddProc(r, {411, 410, 411, p5, 411, "node", {"node", kClaudeScript}, "/usr/bin/node", api_});
    AddProc(r, {420, 400, 420, p6, 421, "bash", {"bash"}, "", web_});
    AddProc(r, {421, 420, 421, p6, 421, "claude", {"claude"}, "/opt/claude", web_});
    // Some other app with no terminals.
    AddProc(r, {500, 1, 500, 0, -1, "firefox", {"firefox"}, "", ""});
  }

  Front Window(int pid, const char* app, const char* name, const char* title) {
    Front f;
    f.window = static_cast<uint64_t>(pid) * 10;
    f.pid = pid;
    f.app_id = app;
    f.name = name;
    f.title = title;
    f.frame = {0, 0, 800, 600};
    return f;
  }

  // The proc folder's probes, with the folders kept here (links cannot be made everywhere).
  Probe Probes() {
    Probe p = ProcProbe(root_.str());
    p.directory = [this](int pid) { return folders_.count(pid) != 0 ? folders_[pid] : std::string(); };
    return p;
  }
  std::unique_ptr<Detection> NewDetection() {
    return std::make_unique<Detection>(home_, std::make_shared<TableCache>(root_.str()), Probes());
  }

  TempDir root_, fixture_;
  std::string home_, api_, web_;
  std::map<int, std::string> folders_;
};

TEST_F(TabsTest, TerminalWindowTabsWithTheirAgents) {
  const Table t = ReadTable(root_.str());
  Detector d(Probes());
  const Scan s = d.Look(Window(100, "org.gnome.Terminal.desktop", "Terminal", "bash"), t, {});
  EXPECT_TRUE(s.terminal);
  EXPECT_FALSE(s.editor);
  EXPECT_EQ(s.process, "gnome-terminal-");
  // pts/1: the shell; pts/2: Claude Code; pts/3 is a multiplexer client, so no tab
  // of its own, but the pane inside the server is one, with Codex.
  ASSERT_EQ(s.tabs.size(), 3u);
  EXPECT_EQ(s.tabs[0].pid, 110);
  EXPECT_EQ(s.tabs[0].tool, nullptr);
  EXPECT_EQ(s.tabs[0].directory, home_);
  EXPECT_EQ(s.tabs[1].pid, 130);
  EXPECT_EQ(s.tabs[1].tool, ClaudeCode);
  EXPECT_EQ(s.tabs[1].tty, Dev(136, 2));
  EXPECT_EQ(s.tabs[1].directory, api_);
  EXPECT_EQ(s.tabs[2].pid, 152);
  EXPECT_EQ(s.tabs[2].tool, Codex);

  EXPECT_EQ(s.Agent("\u2733 fix the api", home_)->pid, 130);  // Claude's mark points at its tab
  EXPECT_EQ(s.Agent("web — codex", home_)->pid, 152);        // the title names the folder and the tool
  EXPECT_FALSE(s.Agent("~", home_));                          // the home shell: no agent in front
}

TEST_F(TabsTest, EditorsOnlyOfferAgentTabs) {
  const Table t = ReadTable(root_.str());
  Detector d(Probes());
  const Scan s = d.Look(Window(400, "code", "Visual Studio Code", "main.go - web - Visual Studio Code"), t, {});
  EXPECT_TRUE(s.editor);
  EXPECT_TRUE(s.terminal);
  ASSERT_EQ(s.tabs.size(), 2u);
  EXPECT_EQ(s.Agent("main.go - web - Visual Studio Code", home_)->pid, 421);
  EXPECT_EQ(s.Agent("untitled", home_)->pid, 411);  // no hint: the first by pid

  const Scan other = d.Look(Window(500, "firefox", "Firefox", "news"), t, {});
  EXPECT_FALSE(other.terminal);
  EXPECT_TRUE(other.tabs.empty());
  EXPECT_TRUE(d.Tabs(1, true, t).first);
  EXPECT_TRUE(d.Tabs(1, true, t).second.empty());
}

TEST(Choose, ScoresHintsFoldersAndLastInput) {
  const base::Time t1{std::chrono::seconds(1)}, t2{std::chrono::seconds(2)};
  std::vector<Tab> tabs = {{1, Codex, 1, t1, "/src/a"}, {2, ClaudeCode, 2, t1, "/src/b"}, {3, nullptr, 3, t2, "/h"}};
  struct Case {
    const char* title;
    int want;  // 0 for none
  } cases[] = {
      {"\u2733 working", 2},   // the hinted tool: 4
      {"in b", 3},             // "b" is too short to name a folder; the latest input wins ties
      {"~", 3},                // the home folder itself
      {"~/src", 3},            // ties again; a tilde with a slash names no home
  };
  for (const auto& c : cases) {
    auto got = Choose(tabs, c.title, "/h");
    ASSERT_TRUE(got) << c.title;
    EXPECT_EQ(got->pid, c.want) << c.title;
  }
  EXPECT_FALSE(Choose({}, "x", "/h"));
  EXPECT_TRUE(NamesDir("~", "/h", "/h"));
  EXPECT_TRUE(NamesDir("x ~ y", "/h", "/h"));
  EXPECT_FALSE(NamesDir("~/a ~/b", "/h", "/h"));
  EXPECT_TRUE(NamesDir("Project API", "/src/api", "/h"));
  EXPECT_FALSE(NamesDir("ab", "/src/ab", "/h"));
  EXPECT_FALSE(NamesDir("anything", "", "/h"));
}

TEST_F(TabsTest, UpdateCachesTheScanAndFillsTheContext) {
  WriteText(base::PathFromText(home_) / ".claude/commands/review.md", "# Review the change\n");
  WriteText(base::PathFromText(home_) / ".codex/prompts/ship.md", "Ship it\n");
  WriteText(base::PathFromText(api_) / ".claude/commands/deploy.md", "---\ndescription: Deploy the api\n---\n");
  auto det = NewDetection();
  const auto now = std::chrono::steady_clock::now();

  Front term = Window(100, "org.gnome.Terminal.desktop", "Terminal", "\u2733 api");
  Context c = det->Update(term, now);
  ASSERT_TRUE(c.terminal);
  EXPECT_TRUE(c.terminal->focused);
  ASSERT_TRUE(c.terminal->frame);
  EXPECT_EQ(c.terminal->title, "\u2733 api");
  ASSERT_TRUE(c.agent);
  EXPECT_EQ(c.agent->pid, 130);
  ASSERT_EQ(c.custom.size(), 2u);
  EXPECT_EQ(c.custom[0].name, "/review");
  EXPECT_EQ(c.custom[1].name, "/deploy");
  EXPECT_EQ(c.custom[1].scope, "project");

  // Within 1.75 s the same window reuses its scan: a new agent process is not seen.
  testing::AddProc(root_.path(), {160, 100, 160, Dev(136, 9), 160, "claude", {"claude"}, "/opt/claude", web_});
  EXPECT_EQ(det->Update(term, now + std::chrono::seconds(1)).agent->pid, 130);

  // The plain shell in front: no agent, so the user-level commands of both agents.
  term.title = "~";
  c = det->Update(term, now + std::chrono::seconds(3));
  EXPECT_FALSE(c.agent);
  ASSERT_EQ(c.custom.size(), 2u);
  EXPECT_EQ(c.custom[0].name, "/review");
  EXPECT_EQ(c.custom[1].name, "/prompts:ship");

  // A dialog has the keys: not focused, no frame, the title kept.
  term.keys_elsewhere = true;
  c = det->Update(term, now + std::chrono::seconds(3));
  EXPECT_FALSE(c.terminal->focused);
  EXPECT_FALSE(c.terminal->frame);
  EXPECT_EQ(c.terminal->title, "~");

  // An editor: never focused, no title.
  c = det->Update(Window(400, "code", "Code", "web"), now + std::chrono::seconds(3));
  EXPECT_FALSE(c.terminal->focused);
  EXPECT_EQ(c.terminal->title, "");
  EXPECT_EQ(c.agent->pid, 421);

  // Not a terminal: only the front.
  c = det->Update(Window(500, "firefox", "Firefox", "news"), now + std::chrono::seconds(3));
  EXPECT_TRUE(c.front);
  EXPECT_FALSE(c.terminal);
  EXPECT_TRUE(c.custom.empty());
  EXPECT_FALSE(det->Update(std::nullopt, now).front);
}

TEST_F(TabsTest, AWindowJustInFrontIsLookedUpInATableReadNow) {
  testing::AddProc(root_.path(), {600, 1, 600, 0, -1, "gnome-terminal-", {"/usr/libexec/gnome-terminal-server"}, "", ""});
  auto det = NewDetection();
  const auto now = std::chrono::steady_clock::now();
  ASSERT_TRUE(det->Update(Window(100, "org.gnome.Terminal.desktop", "Terminal", "\u2733 api"), now).agent);
  // The other terminal starts Claude Code after that table was read, and its window comes in front at once.
  testing::AddProc(root_.path(), {610, 600, 610, Dev(136, 8), 610, "claude", {"claude"}, "/opt/claude", api_});
  const Context c = det->Update(Window(600, "org.gnome.Terminal.desktop", "Terminal", "new"), now);
  ASSERT_TRUE(c.agent);
  EXPECT_EQ(c.agent->pid, 610);
}

TEST(FrontOf, TakesTheWindowAndTheScreen) {
  apps::Focus f;
  f.screen = {10, 20, 1920, 1080, true};
  auto [none, m] = FrontOf(f);
  EXPECT_FALSE(none);
  EXPECT_EQ(m.w, 1920);
  f.window = apps::Window{7, 70, "app", "App", "title", 1, 2, 3, 4};
  f.overview = true;
  auto [front, _] = FrontOf(f);
  ASSERT_TRUE(front);
  EXPECT_TRUE(front->keys_elsewhere);
  EXPECT_EQ(front->frame.h, 4);
  EXPECT_EQ(front->app_id, "app");
}

}  // namespace
}  // namespace quillmere::agents
