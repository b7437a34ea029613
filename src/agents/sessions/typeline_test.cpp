#include "agents/sessions/typeline.h"

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "agents/sessions/actor.h"
#include "agents/sessions/service.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::sessions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Argv = std::vector<std::string>;

TEST(TypeLineTest, InFrontOnlyAtAnIdlePrompt) {
  const uint64_t tty = 0x8803;
  // The agent 50 leads its terminal's foreground group 50.
  auto table = [&](std::vector<Process> more, int fg = 50) {
    std::vector<Process> ps = {{1, 0, 1, 0, 0, "init"}, {50, 1, 50, fg, tty, "claude"}};
    ps.insert(ps.end(), more.begin(), more.end());
    return Table(ps);
  };
  UsageReader usage = [](int pid) -> std::optional<Usage> {
    if (pid == 50) return Usage{0, 1000.7};
    return std::nullopt;
  };
  struct Case {
    const char* name;
    Table table;
    double start;
    bool front;
  } cases[] = {
      {"at its prompt", table({}), 1000.2, true},
      {"another process with that id", table({}), 999.9, false},
      {"not in the foreground", table({}, 77), 1000.2, false},
      {"less below it", table({{60, 50, 60, 50, tty, "bash"}, {61, 60, 60, 50, tty, "less"}}), 1000.2, false},
      {"vim by its Windows name", table({{60, 50, 60, 50, tty, "VIM.EXE"}}), 1000.2, false},
      {"an editor on another terminal", table({{60, 50, 60, 60, 0x8804, "vim"}}), 1000.2, true},
      {"a build below it", table({{60, 50, 60, 50, tty, "make"}}), 1000.2, true},
  };
  for (const auto& c : cases) EXPECT_EQ(InFront(c.table, usage, 50, c.start), c.front) << c.name;
  EXPECT_FALSE(InFront(table({}), nullptr, 50, 1000.2));
  EXPECT_FALSE(InFront(table({}), usage, 51, 1000.2));
}

// A session in a tmux pane whose server answers from a script of replies.
struct PaneFixture {
  base::TempDir temp{"qm-typeline"};
  fs::path root = temp.path();
  std::vector<Argv> ran;
  std::map<std::string, base::Result<std::string>> replies;  // by tmux command, else ""
  SessionActor actor;
  Session s;
  PaneFixture() {
    fs::create_directories(root / "50");
    std::ofstream(root / "50" / "environ", std::ios::binary) << std::string("TMUX=/tmp/t-0/x,100,0\0", 22);
    replies["list-panes"] = std::string("%7 /dev/pts/3\n");
    actor.root = base::PathText(root);
    actor.gap = Duration(0);
    actor.run = [this](const Argv& argv) -> base::Result<std::string> {
      ran.push_back(argv);
      std::string key = argv.at(3);
      if (key == "display-message") key += " " + argv.back();
      if (auto it = replies.find(key); it != replies.end()) return it->second;
      return std::string();
    };
    s.found.pid = 50;
    s.found.start = 10;
    s.found.tmux = 40;
    s.found.tty = 0x8803;
    s.found.tool = ClaudeCode;
    s.state = "done";
  }
  std::vector<Argv> Sent() const {
    std::vector<Argv> out;
    for (const auto& a : ran) {
      if (a.at(3) == "send-keys") out.emplace_back(a.begin() + 4, a.end());
    }
    return out;
  }
};

TEST(TypeLineTest, TypesIntoATmuxPaneThatNobodyReads) {
  PaneFixture fx;
  int checks = 0;
  auto still = [&] { return ++checks > 0; };
  Typed t = fx.actor.TypeLine("continue\x1b[A\x03\r\n\tnow", still, fx.s);
  EXPECT_EQ(t.how, "tmux");
  EXPECT_EQ(t.message, "");
  EXPECT_FALSE(t.busy);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(fx.Sent(), (std::vector<Argv>{{"-t", "%7", "-l", "--", "continue[A\tnow"}, {"-t", "%7", "Enter"}}));

  // Copy mode: busy, and the caller's check is not run.
  fx.ran.clear();
  fx.replies["display-message #{pane_in_mode}"] = std::string("1\n");
  checks = 0;
  t = fx.actor.TypeLine("continue", still, fx.s);
  EXPECT_TRUE(t.busy);
  EXPECT_EQ(t.message, "Its tmux pane is in copy mode (someone is reading it), so nothing was typed.");
  EXPECT_EQ(checks, 0);
  EXPECT_TRUE(fx.Sent().empty());
  // A failing copy-mode question counts as not in copy mode; a failing check types nothing.
  fx.replies["display-message #{pane_in_mode}"] = base::Fail("no server");
  t = fx.actor.TypeLine("continue", [] { return false; }, fx.s);
  EXPECT_EQ(t.message, "It changed just before, so nothing was typed.");
  EXPECT_FALSE(t.busy);
  EXPECT_TRUE(fx.Sent().empty());

  struct Case {
    const char* name;
    std::function<void(Session&)> change;
    const char* message;
  } cases[] = {
      {"ended", [](Session& s) { s.ended = Time(1s); }, "That session isn't running any more."},
      {"background", [](Session& s) { s.found.background = true; },
       "That session runs in the background, with no terminal to bring forward or type into."},
      {"no way in", [](Session& s) { s.found.tmux = 0; },
       "Quillmere can't be sure the key would reach that session: bring it to the front first."},
  };
  for (const auto& c : cases) {
    Session s = fx.s;
    c.change(s);
    EXPECT_EQ(fx.actor.TypeLine("go", still, s).message, c.message) << c.name;
  }
}

TEST(TypeLineTest, PaneTextAndRecentUse) {
  PaneFixture fx;
  fx.replies["capture-pane"] = std::string("\x1b[1m> \x1b[0m\nline two\n\n\n");
  auto lines = fx.actor.PaneText(fx.s);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"\x1b[1m> \x1b[0m", "line two"}));
  EXPECT_EQ(fx.ran.back(), (Argv{"tmux", "-S", "/tmp/t-0/x", "capture-pane", "-e", "-p", "-t", "%7"}));

  const Time now = Time(std::chrono::seconds(1000));
  fx.replies["display-message #{session_name}"] = std::string("work:1.2\n");
  struct Case {
    base::Result<std::string> activity;
    bool in_use, told;
  } cases[] = {
      {std::string("996\n"), true, true},       // 4 s ago
      {std::string("994\n990\n"), false, true},  // 6 s ago and older
      {std::string("994 996.5\n"), true, true},
      {std::string(""), false, true},  // no client
      {base::Fail("no server"), false, false},
  };
  for (const auto& c : cases) {
    fx.replies["list-clients"] = c.activity;
    EXPECT_EQ(fx.actor.PaneInUse(5s, now, fx.s), std::make_pair(c.in_use, c.told));
  }
  // The tmux session is named exactly, whatever its name holds.
  EXPECT_EQ(fx.ran.back(), (Argv{"tmux", "-S", "/tmp/t-0/x", "list-clients", "-t", "=work:1.2", "-F", "#{client_activity}"}));

  fx.replies["list-panes"] = std::string("%1 /dev/pts/9\n");
  EXPECT_FALSE(fx.actor.PaneText(fx.s));
  EXPECT_EQ(fx.actor.PaneInUse(5s, now, fx.s), std::make_pair(false, false));
}

// A keyboard that records what it typed, and a window that may lose the front.
struct FakeKeys : Keyboard {
  std::vector<std::string> typed;
  bool works = true;
  bool TypeKey(const std::string& name) override {
    typed.push_back("key:" + name);
    return works;
  }
  bool TypeText(const std::string& text) override {
    typed.push_back(text);
    return works;
  }
};

TEST(TypeLineTest, PacedTypingStopsWhenTheWindowLosesTheKeys) {
  SessionActor actor;
  actor.gap = actor.pace = Duration(0);
  auto keys = std::make_shared<FakeKeys>();
  actor.keys = keys;
  const std::string text = "abcdefghijklmnopqrst\u00e9bcdefghijklmnopqrstuvwxy";  // 45 characters
  const std::vector<Stroke> reply = {{"3", ""}, {"", text}, {"enter", ""}};
  struct Case {
    const char* name;
    int front_for;  // checks that pass
    std::vector<std::string> typed;
    std::string message;
    std::optional<int> done;
  } cases[] = {
      {"all of it", 99, {"key:3", text.substr(0, 20), text.substr(20, 21), text.substr(41), "key:enter"}, "", {}},
      {"lost after two pieces", 2, {"key:3", text.substr(0, 20), text.substr(20, 21)},
       "Its terminal lost the keys after 40 of 45 characters, so nothing more was typed and there was no Return.", 40},
      {"lost before Return", 3, {"key:3", text.substr(0, 20), text.substr(20, 21), text.substr(41)},
       "Its terminal lost the keys after 45 of 45 characters, so nothing more was typed and there was no Return.", 45},
  };
  for (const auto& c : cases) {
    keys->typed.clear();
    int checks = 0;
    Result r;
    actor.TypeKeys(reply, [&] { return ++checks <= c.front_for; }, r);
    EXPECT_EQ(keys->typed, c.typed) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_EQ(r.typed, c.done) << c.name;
    EXPECT_EQ(r.length, c.done ? 45 : 0) << c.name;
  }
  // A plan of one key never checks; a keyboard that takes nothing says so.
  keys->typed.clear();
  Result r;
  actor.TypeKeys({{"1", ""}}, [] { return false; }, r);
  EXPECT_EQ(keys->typed, (std::vector<std::string>{"key:1"}));
  EXPECT_EQ(r.message, "");
  keys->works = false;
  actor.TypeKeys(reply, [] { return true; }, r);
  EXPECT_EQ(r.message, "This computer's desktop takes no keys right now.");
  EXPECT_FALSE(r.typed);
}

// A desktop with windows, one of which has the focus; "go" moves it.
struct FakeDesktop : Desktop {
  std::vector<apps::Window> windows;
  std::optional<uint64_t> focused;
  bool dialog = false;
  bool follows = true;  // a window brought forward takes the focus
  std::vector<uint64_t> went;
  base::Result<apps::Focus> Focus() override {
    apps::Focus f;
    for (const auto& w : windows) {
      if (focused && w.id == *focused) f.window = w;
    }
    f.dialog = dialog;
    return f;
  }
  base::Result<std::vector<apps::Window>> Windows() override { return windows; }
  base::Status WindowAction(const std::string& action, uint64_t id) override {
    if (action != "go") return base::Fail("no");
    went.push_back(id);
    if (follows) focused = id;
    return {};
  }
};

TEST(TypeLineTest, TheWindowRouteBringsTheSessionForwardAndBack) {
  auto desk = std::make_shared<FakeDesktop>();
  // Window 2 of the terminal app (pid 30) shows the session by its title; window 9 is another app's.
  desk->windows = {{1, 30, "term", "Terminal", "other tab"}, {2, 30, "term", "Terminal", "✳ shop-api"},
                   {9, 31, "mail", "Mail", "Inbox"}};
  auto keys = std::make_shared<FakeKeys>();
  SessionActor actor;
  actor.gap = actor.pace = actor.settle = actor.look = Duration(0);
  actor.wait = 30ms;
  actor.desktop = desk;
  actor.keys = keys;
  actor.window_of = [](const std::vector<apps::Window>& ws, const Found&) -> std::optional<size_t> {
    std::optional<size_t> found;
    for (size_t i = 0; i < ws.size(); ++i) {
      if (ws[i].title.find("shop-api") != std::string::npos) {
        if (found) return std::nullopt;
        found = i;
      }
    }
    return found;
  };
  Session s;
  s.found.pid = 50;
  s.found.start = 10;
  s.found.app_pid = 30;
  s.found.tool = ClaudeCode;
  s.state = "waiting";
  s.answer = "switch";
  Do d;
  d.id = s.ID();
  d.op = "answer";
  d.key = "2";

  desk->focused = 9;
  Result r = actor.Act(s, true, d);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.how, "switched");
  EXPECT_EQ(desk->went, (std::vector<uint64_t>{2, 9}));
  EXPECT_EQ(keys->typed, (std::vector<std::string>{"key:2"}));

  // Already in front: typed there, nothing brought back.
  desk->went.clear();
  desk->focused = 2;
  r = actor.Act(s, true, d);
  EXPECT_EQ(r.how, "front");
  EXPECT_TRUE(desk->went.empty());

  // A dialog over it: nothing typed, the previous window back.
  keys->typed.clear();
  desk->focused = 9;
  desk->dialog = true;
  r = actor.Act(s, true, d);
  EXPECT_EQ(r.message, "That session's terminal didn't come forward with it in front, so nothing was typed.");
  EXPECT_EQ(desk->went, (std::vector<uint64_t>{2, 9}));
  EXPECT_TRUE(keys->typed.empty());
  desk->dialog = false;

  // Two windows show it: no window can be told.
  desk->windows[0].title = "shop-api too";
  EXPECT_EQ(actor.Act(s, true, d).message,
            "Quillmere can't be sure the key would reach that session: bring it to the front first.");
  desk->windows[0].title = "other tab";

  // Typing a line checks the caller's test before and while typing.
  desk->went.clear();
  desk->focused = 9;
  Typed t = actor.TypeLine("continue", [] { return false; }, s);
  EXPECT_EQ(t.message, "It changed just before, so nothing was typed.");
  EXPECT_EQ(desk->went, (std::vector<uint64_t>{2, 9}));
  keys->typed.clear();
  t = actor.TypeLine("continue\x1b", [] { return true; }, s);
  EXPECT_EQ(t.how, "switched");
  EXPECT_EQ(keys->typed, (std::vector<std::string>{"continue", "key:enter"}));
}

TEST(TypeLineTest, FocusBringsForwardTheWindowThePickerNames) {
  PaneFixture fx;
  auto desk = std::make_shared<FakeDesktop>();
  desk->windows = {{1, 30, "term", "Terminal", "a"}, {2, 30, "term", "Terminal", "b"}, {9, 31, "mail", "Mail", "c"}};
  fx.actor.desktop = desk;
  std::vector<std::vector<std::string>> seen_folders;
  int pick = 1;
  size_t seen_windows = 0;
  fx.actor.pick_window = [&](const Session&, const std::vector<apps::Window>& ws,
                             const std::vector<std::string>& folders) {
    seen_windows = ws.size();
    seen_folders.push_back(folders);
    return Picked{pick, "title"};
  };
  // The tmux session's clients 70 and 71 show the same editor folders, 72 others.
  fx.actor.editor_folders = [](int pid, int app) -> std::vector<std::string> {
    if (app != 30) return {};
    if (pid == 72) return {"/home/ana/other"};
    return {"/home/ana/shop"};
  };
  fx.replies["display-message #{session_name}"] = std::string("work\n");
  fx.replies["list-clients"] = std::string("70\n71\n");
  fx.s.found.app_pid = 30;
  Do d;
  d.id = fx.s.ID();
  d.op = "focus";
  Result r = fx.actor.Act(fx.s, false, d);  // focus needs no control of the computer
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.how, "window");
  ASSERT_TRUE(r.window);
  EXPECT_EQ(r.window->id, 2u);
  EXPECT_EQ(desk->went, (std::vector<uint64_t>{2}));
  EXPECT_EQ(seen_windows, 2u);  // the app's windows only
  EXPECT_EQ(r.Encode(), R"({"how":"window","id":"50-10","ok":true,"op":"focus"})");
  fx.replies["list-clients"] = std::string("70\n72\n");
  (void)fx.actor.Act(fx.s, false, d);
  EXPECT_EQ(seen_folders, (std::vector<std::vector<std::string>>{{"/home/ana/shop"}, {}}));

  pick = -1;
  struct Case {
    const char* name;
    std::function<void(Session&, FakeDesktop&)> change;
    const char* message;
  } cases[] = {
      {"nothing picked", [](Session&, FakeDesktop&) {},
       "Couldn't tell which of Terminal's windows shows it, so nothing was brought forward."},
      {"an app without a name", [](Session&, FakeDesktop& dk) { dk.windows[0].app_name.clear(); },
       "Couldn't tell which of its app's windows shows it, so nothing was brought forward."},
      {"no window of the app", [](Session& s, FakeDesktop&) { s.found.app_pid = 31 + 1; },
       "No window shows that session (a tmux session nobody has open)."},
      {"no app", [](Session& s, FakeDesktop&) { s.found.app_pid = 0; },
       "No window shows that session (a tmux session nobody has open)."},
      {"in WSL", [](Session& s, FakeDesktop&) { s.found.distro = "Ubuntu"; },
       "Quillmere can't tell which window shows a session inside WSL: bring it to the front on the computer."},
      {"background", [](Session& s, FakeDesktop&) { s.found.background = true; },
       "That session runs in the background, with no terminal to bring forward or type into."},
  };
  for (const auto& c : cases) {
    Session s = fx.s;
    FakeDesktop dk = *desk;
    c.change(s, *desk);
    EXPECT_EQ(fx.actor.Act(s, false, d).message, c.message) << c.name;
    *desk = dk;
  }
  fx.actor.desktop = nullptr;
  EXPECT_EQ(fx.actor.Act(fx.s, false, d).message, "This computer's desktop isn't answering.");
}

// The program's own hooks: the desktop's windows matched by the session's own
// title and its name, and back to the desktop's window by id, or by pid and
// title where the desktop gives no ids.
TEST(TypeLineTest, TheProgramsWindowHooksFindTheDesktopsWindow) {
  const base::TempDir temp("qm-hooks");
  const fs::path root = temp.path();  // an empty process table: no other sessions, no editor folders
  struct Case {
    const char* name;
    std::vector<apps::Window> windows;
    std::string op;
    std::vector<uint64_t> went;  // empty: refused
    std::string title;           // of the window focus brought forward
  } cases[] = {
      {"own title", {{1, 30, "term", "Terminal", "web"}, {2, 30, "term", "Terminal", "\u2733 Fix login"}, {9, 31, "m", "Mail", "x"}},
       "answer", {2, 9}, ""},
      {"own title in two windows", {{1, 30, "term", "Terminal", "\u2733 Fix login"}, {2, 30, "term", "Terminal", "\u2733 Fix login"}},
       "answer", {}, ""},
      {"another app's window", {{1, 30, "term", "Terminal", "web"}, {2, 31, "term", "Terminal", "\u2733 Fix login"}},
       "answer", {}, ""},
      {"name", {{1, 30, "term", "Terminal", "web"}, {2, 30, "term", "Terminal", "Fix login - shop"}, {3, 30, "term", "Terminal", "lib"}},
       "focus", {2}, "Fix login - shop"},
      {"name, no ids", {{0, 30, "term", "Terminal", "web"}, {0, 30, "term", "Terminal", "Fix login - shop"}},
       "focus", {0}, "Fix login - shop"},
      {"name in two windows", {{1, 30, "term", "Terminal", "Fix login"}, {2, 30, "term", "Terminal", "Fix login"}},
       "focus", {}, ""},
  };
  for (const auto& c : cases) {
    auto desk = std::make_shared<FakeDesktop>();
    desk->windows = c.windows;
    desk->windows.push_back({9, 31, "m", "Mail", "x"});
    desk->focused = 9;
    SessionActor actor;
    actor.root = base::PathText(root);
    UseWindows(actor, "/home/ana");
    actor.gap = actor.pace = actor.settle = actor.look = Duration(0);
    actor.wait = 30ms;
    actor.desktop = desk;
    actor.keys = std::make_shared<FakeKeys>();
    Session s;
    s.found.pid = 50;
    s.found.start = 10;
    s.found.app_pid = 30;
    s.found.tool = ClaudeCode;
    s.found.dir = "/home/ana/shop";
    s.found.own_titles = {"Fix login"};
    s.title = "Fix login";
    s.state = "waiting";
    s.answer = "switch";
    Do d;
    d.id = s.ID();
    d.op = c.op;
    d.key = "1";
    const Result r = actor.Act(s, true, d);
    EXPECT_EQ(desk->went, c.went) << c.name << ": " << r.message;
    EXPECT_EQ(r.ok, !c.went.empty()) << c.name << ": " << r.message;
    if (!c.title.empty()) {
      ASSERT_TRUE(r.window) << c.name;
      EXPECT_EQ(r.window->title, c.title) << c.name;
    }
  }
}

TEST(TypeLineTest, CheckNowLooksOnceWithoutPhones) {
  const base::TempDir temp("qm-checknow");
  const fs::path root = temp.path();
  fs::create_directories(root / "home");
  auto engine = std::make_unique<Engine>(base::PathText(root), base::PathText(root / "home"), base::PathText(root / "hooks"));
  Service service(nullptr, std::make_shared<TableCache>(base::PathText(root)), std::move(engine),
                  std::make_shared<SessionActor>());
  std::promise<SessionsNow> got;
  service.CheckNow([&](SessionsNow n) { got.set_value(std::move(n)); });
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  SessionsNow n = f.get();
  EXPECT_TRUE(n.list.empty());
  EXPECT_FALSE(service.Asked());
  // An id that names no session of the list.
  EXPECT_EQ(n.type_line("50-1000", "continue", [] { return true; }).message, "That session isn't running any more.");
  EXPECT_FALSE(n.prompt("50-1000"));
  EXPECT_EQ(n.in_use("50-1000"), std::make_pair(false, false));
}

}  // namespace
}  // namespace quillmere::agents::sessions
