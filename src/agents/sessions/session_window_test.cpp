/*
 * Checks window matching and the reading of editor lock files on hand-made data. Windows, tabs and
 * sessions are built in memory with matching pids and folders, while the lock-file test writes a
 * small proc and home tree into a temporary folder and supplies its own table of parent processes.
 * Many cases expect an empty answer, because the functions must decline when the evidence is
 * ambiguous or malformed.
 */
#include "agents/sessions/session_window.h"

#include <gtest/gtest.h>

#include "agents/fixture_testing.h"
#include "core/base/path_text.h"

namespace quillmere::agents::sessions {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteText;

// The pid 9 equals the app_pid that Claude() gives its session.
Window Win(uint64_t id, std::string title, std::string app = "Terminal") {
  Window w;
  w.id = id;
  w.pid = 9;
  w.app_name = std::move(app);
  w.title = std::move(title);
  return w;
}

// Without own titles WindowOf can match nothing, so the tests reach the weaker rules behind it.
// The folder's last element, "shop", matters for the title and clue tests.
Found Claude(std::vector<std::string> own = {}) {
  Found f;
  f.pid = 41;
  f.start = 1000;
  f.tool = ClaudeCode;
  f.dir = "/home/ana/shop";
  f.app_pid = 9;
  f.own_titles = std::move(own);
  return f;
}

TEST(SessionWindowsTest, WindowOfAndTabTitles) {
  const Found f = Claude({"Fix login"});
  EXPECT_EQ(WindowOf({Win(1, "bash"), Win(2, "\u2733 Fix login")}, f)->id, 2u);
  EXPECT_FALSE(WindowOf({Win(1, "\u2733 Fix login"), Win(2, "\u2733 Fix login")}, f));  // two show it
  Found no_tool = f;
  no_tool.tool = nullptr;
  EXPECT_FALSE(WindowOf({Win(2, "\u2733 Fix login")}, no_tool));

  Tab one;
  one.pid = 41;
  one.tool = ClaudeCode;
  Tab other = one;
  other.pid = 42;
  // Has no tool, so it does not count as an agent tab.
  Tab shell;
  shell.pid = 43;
  // The first row has two agent tabs and still gets a title, because an own title is tried before
  // tabs are counted. The other rows have no own title: one agent tab with one marked window gives
  // that window, and a second of either gives an empty title with mark 0.
  struct Case {
    const char* name;
    std::vector<Tab> tabs;
    std::vector<Window> windows;
    Found found;
    TabTitle want;
  } cases[] = {
      {"own title", {one, other}, {Win(1, "\u2802 Other"), Win(2, "\u2733 Fix login")}, f, {"\u2733 Fix login", 4}},
      {"one agent tab, one marked window", {one, shell}, {Win(1, "bash"), Win(2, "\u2810 build")}, Claude(),
       {"\u2810 build", 2}},
      {"two agent tabs and no own title", {one, other}, {Win(1, "bash"), Win(2, "\u2810 build")}, Claude(), {"", 0}},
      {"two marked windows", {one}, {Win(1, "\u2733 a"), Win(2, "\u2810 b")}, Claude(), {"", 0}},
  };
  for (const Case& c : cases) {
    const TabTitle got = TitleOf(c.tabs, c.windows, c.found);
    EXPECT_EQ(got.title, c.want.title) << c.name;
    EXPECT_EQ(got.mark, c.want.mark) << c.name;
  }

  // The mark is removed first, then the text is cut, then compared. "SHOP" repeats the folder,
  // "Claude Code" and "claude-code" repeat the tool's name and id, and 81 letters are cut to 80.
  struct Steady {
    std::string title;
    std::string want;
  } steady[] = {
      {"\u2733 Fix login", "Fix login"},
      {"\u2733 SHOP", ""},
      {"\u2810 Claude Code", ""},
      {"claude-code", ""},
      {"\u2733 " + std::string(81, 'a'), std::string(80, 'a')},
      {"\u2733 ", ""},
  };
  for (const Steady& s : steady) EXPECT_EQ(SteadyTabTitle(s.title, Claude()), s.want) << s.title;
}

TEST(SessionWindowsTest, FocusWindowGathersClues) {
  Session s;
  s.found = Claude();
  s.title = "Fix login";
  // Runs the session's own tool under another pid, so adding this tab takes away the claim to be
  // the only one of its tool.
  Tab same;
  same.pid = 50;
  same.tool = ClaudeCode;
  same.directory = "/home/ana/web";
  Tab codex;
  codex.pid = 51;
  codex.tool = Codex;
  codex.directory = "/home/ana/shop";
  Tab self;
  // The session's own pid: FocusWindow must skip this tab, or its folder would count as another
  // session's.
  self.pid = 41;
  self.tool = ClaudeCode;
  self.directory = "/home/ana/shop";
  const std::vector<Window> windows = {Win(1, "web"), Win(2, "\u2733 fix login"), Win(3, "shop")};

  // Alone of its tool: the session's name fits one window.
  FocusPick p = FocusWindow({self}, windows, "/home/ana", false, s, {});
  // Indexes start at 0 and the ids at 1, so index 1 is the window with id 2.
  EXPECT_EQ(p.index, 1);
  ASSERT_TRUE(p.window);
  EXPECT_EQ(p.window->id, 2u);
  EXPECT_EQ(p.why, "its session's name");
  // A Codex session works in the same folder: that folder is no clue, and the
  // tool's mark decides.
  s.title = "";
  p = FocusWindow({self, codex}, windows, "/home/ana", false, s, {});
  EXPECT_EQ(p.why, "its tool's mark");
  EXPECT_EQ(p.index, 1);
  // Another session of the same tool: no mark clue; nothing else names one.
  p = FocusWindow({self, same, codex}, windows, "/home/ana", false, s, {});
  // The window titled "shop" is not chosen although it names the session's folder, since the Codex
  // tab works in that folder too.
  EXPECT_EQ(p.index, -1);
  EXPECT_EQ(p.why, "no window says it's its");
  EXPECT_EQ(p.count, 3);
  EXPECT_FALSE(p.window);
}

TEST(SessionWindowsTest, EditorFolders) {
  TempDir dir;
  const fs::path root = dir.path() / "proc", home = dir.path() / "home";
  // 30 is the agent, 20 its shell, 10 the editor's terminal process, 5 the editor app.
  std::map<int, int> parents = {{30, 20}, {20, 10}, {10, 5}, {60, 50}};
  // Looks before it indexes, because operator[] on a map would add an entry for an unknown pid.
  const ParentOf parent = [&](int pid) { return parents.contains(pid) ? parents[pid] : 0; };
  // Texts passed here contain NULs, so the calls build them with an explicit length; from a bare
  // literal the string would end at the first NUL.
  auto env = [&](int pid, std::string text) { WriteText(root / std::to_string(pid) / "environ", text); };
  auto lock = [&](const fs::path& folder, const std::string& port, const std::string& text) {
    WriteText(folder / "ide" / base::PathFromText(port + ".lock"), text);
  };
  const fs::path claude = home / ".claude";

  // The agent has no port; its parent does, and the parent's lock names folders.
  env(30, std::string("A=1\0CLAUDE_CODE_SSE_PORT=\0", 26));
  // Two entries of the same name, 26 bytes each with the NUL: the first, 4000, must win, and only
  // that port has a lock file.
  env(20, std::string("CLAUDE_CODE_SSE_PORT=4000\0CLAUDE_CODE_SSE_PORT=5000\0", 52));
  lock(claude, "4000", R"({"pid":10,"workspaceFolders":["/w/shop","","/w/lib"]})");
  // Process 30 has an empty port, so its parent 20 is read and gives 4000. The lock names pid 10,
  // whose parent is the app 5, so its folders count and the empty one is dropped.
  EXPECT_EQ(EditorFolders(base::PathText(root), base::PathText(home), 30, 5, parent), (std::vector<std::string>{"/w/shop", "/w/lib"}));
  EXPECT_TRUE(EditorFolders(base::PathText(root), base::PathText(home), 30, 0, parent).empty());  // no app

  // The agent has a port with no lock file: its parent is not tried.
  env(30, std::string("CLAUDE_CODE_SSE_PORT=4001\0", 26));
  // Process 20 still has port 4000 with a valid lock, so trying it would give folders and fail
  // this check.
  EXPECT_TRUE(EditorFolders(base::PathText(root), base::PathText(home), 30, 5, parent).empty());

  // A config folder of its own is searched first; the default named in upper case only once.
  const fs::path own = dir.path() / "cfg";
  // The "/." at the end checks that the configured path is normalized before it is used.
  env(30, std::string("CLAUDE_CODE_SSE_PORT=4002\0", 26) + "CLAUDE_CONFIG_DIR=" + base::PathText(own) + "/." + std::string(1, '\0'));
  lock(own, "4002", R"({"pid":5,"workspaceFolders":["/w/own"]})");
  lock(claude, "4002", R"({"pid":5,"workspaceFolders":["/w/default"]})");
  // Both folders hold a valid lock for port 4002, so the answer shows which was searched first.
  EXPECT_EQ(EditorFolders(base::PathText(root), base::PathText(home), 30, 5, parent), (std::vector<std::string>{"/w/own"}));

  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;
  } locks[] = {
      {"the app itself", R"({"pid":5,"workspaceFolders":["/a"]})", {"/a"}},
      {"a child of the app", R"({"pid":10,"workspaceFolders":["/a"]})", {"/a"}},
      {"a grandchild of the app", R"({"pid":20,"workspaceFolders":["/a"]})", {}},
      {"a fractional pid", R"({"pid":12.5,"workspaceFolders":["/a"]})", {}},
      {"a pid as a string", R"({"pid":"5","workspaceFolders":["/a"]})", {}},
      {"only empty folders", R"({"pid":5,"workspaceFolders":["",""]})", {}},
      {"a folder of another type", R"({"pid":5,"workspaceFolders":["/a",1]})", {}},
      {"no folders", R"({"pid":5})", {}},
      {"a key twice", R"({"pid":5,"pid":5,"workspaceFolders":["/a"]})", {}},
  };
  // The app is 5 throughout. Pid 10 passes because its parent is 5; pid 20 fails because its
  // parent is 10. The remaining rows have an acceptable pid or folder list but break one other
  // rule, and give nothing at all.
  for (const Case& c : locks) EXPECT_EQ(LockFolders(c.bytes, 5, parent), c.want) << c.name;

  // A lock file over 64 KiB gives nothing.
  env(60, std::string("CLAUDE_CODE_SSE_PORT=4003\0", 26));
  std::string big = R"({"pid":50,"workspaceFolders":["/a"],"pad":")";
  // Fills up to one byte over the limit, leaving 2 bytes for the closing quote and brace. The JSON
  // stays valid, so size alone can be the reason for refusal.
  big += std::string(65537 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 65537u);
  lock(claude, "4003", big);
  EXPECT_TRUE(EditorFolders(base::PathText(root), base::PathText(home), 60, 50, parent).empty());
  // The same port and pid in a short file give the folder, which shows that the rest of the setup
  // was right.
  lock(claude, "4003", R"({"pid":50,"workspaceFolders":["/a"]})");
  EXPECT_EQ(EditorFolders(base::PathText(root), base::PathText(home), 60, 50, parent), (std::vector<std::string>{"/a"}));
}

}  // namespace
}  // namespace quillmere::agents::sessions
