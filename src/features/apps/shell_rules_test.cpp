/*
 * Checks the shell rules on hand-made entries, windows and events, so no real desktop is needed.
 * Many tests walk a table of cases and print the case's name or input on failure. The action tests
 * take Snapshot() as their desktop and an Actor that logs calls instead of carrying them out.
 * Comparing the whole log with the expected one catches a wrong order or an extra call as well as
 * a wrong result.
 */
#include "features/apps/shell_rules.h"

#include <gtest/gtest.h>

namespace quillmere::apps {
namespace {

TEST(ShellRulesTest, StartItemsThatAreApps) {
  struct Case {
    const char* id;
    const char* name;
    // An empty target makes the id the judged text, which is how the web address and the ".pdf"
    // given as ids are refused.
    const char* target;
    bool app;
  } cases[] = {
      {"Maker.Editor!App", "Editor", "", true},
      {"{6D809377-6AF0-444B-8957-A3773F02200E}\\Tool\\tool.exe", "Tool", "C:\\Program Files\\Tool\\tool.exe", true},
      {"x", "Uninstall Tool", "C:\\t\\unins000.exe", false},
      {"x", "Tool HELP", "C:\\t\\tool.exe", false},
      {"x", "What's New", "C:\\t\\tool.exe", false},
      {"x", "Notes", "C:\\t\\notes.TXT", false},
      {"x", "Site", "https://example.com/", false},
      {"http://example.com/a.exe", "Site", "", false},
      {"C:\\t\\guide.pdf", "Guide", "", false},
      {"x", "Tool", "C:\\t.d\\tool", true},  // a dot in a folder is no extension
      {"x", "", "C:\\t\\tool.exe", false},
  };
  // Many cases share the id "x", so name and target are printed to tell them apart.
  for (const auto& c : cases) EXPECT_EQ(IsStartApp(c.id, c.name, c.target), c.app) << c.name << " " << c.target;
}

// Of the six entries, "Beta" goes because its lower-cased name was met, "Other" because id a1 was
// met, and "Help" because of its name.
TEST(ShellRulesTest, StartAppsOncePerNameAndIdSortedByName) {
  const std::vector<StartEntry> entries = {
      {"b1", "beta", "", "p1"}, {"a1", "Alpha", "", "p2"}, {"b2", "Beta", "", "p3"},
      {"a1", "Other", "", "p4"}, {"z", "Help", "", "p5"}, {"c", "alpha two", "", "p6"},
  };
  const auto apps = StartApps(entries);
  // Stops the test on a wrong count, since the lines below index the result.
  ASSERT_EQ(apps.size(), 3u);
  // The order follows the lower-cased names "alpha", "alpha two", "beta", not the order of the
  // input.
  EXPECT_EQ(apps[0].id, "a1");
  EXPECT_EQ(apps[1].id, "c");
  EXPECT_EQ(apps[2].id, "b1");  // the first of the names that differ in case
  EXPECT_EQ(apps[2].path, "p1");
}

// Covers each route through AppFor: exact id, target in another case, an existing file, and
// another system's name. "COM.MAKER.TERM" matches the second known app; its name "Terminal" isn't
// installed but "Terminal Plus" is, which leads to "term".
TEST(ShellRulesTest, AppLookup) {
  const std::vector<StartEntry> entries = {
      {"Maker.Browser!App", "Browser", "", "C:\\pkg\\browser"},
      {"{F38BF404-1D43-42F2-9305-67DE0B28FC23}\\code.exe", "Code", "C:\\Tools\\Code.exe", "C:\\Tools\\Code.exe"},
      {"term", "Terminal Plus", "", ""},
  };
  const std::vector<KnownApp> known = {
      {{"Nowhere"}, {"com.maker.nothing"}},
      {{"Terminal", "Terminal Plus"}, {"org.term.desktop", "com.maker.term"}},
  };
  // Records each path the lookup asks about, so the test can tell that a share was refused without
  // being examined, not just reported as missing.
  std::vector<std::string> asked;
  const auto exists = [&](const std::string& p) {
    asked.push_back(p);
    // One path exists; "missing.exe" is asked about and fails, and then has no other name to fall
    // back on.
    return p == "C:\\Other\\tool.exe";
  };
  struct Case {
    const char* app;
    const char* id;  // "" for not found
  } cases[] = {
      {"Maker.Browser!App", "Maker.Browser!App"},
      {"maker.browser!app", ""},  // ids are exact
      {"c:\\tools\\code.exe", "{F38BF404-1D43-42F2-9305-67DE0B28FC23}\\code.exe"},
      {"C:\\Other\\tool.exe", "C:\\Other\\tool.exe"},
      {"C:\\Other\\missing.exe", ""},
      {"\\\\server\\share\\tool.exe", ""},
      {"COM.MAKER.TERM", "term"},
      {"org.term.desktop", "term"},
      {"com.maker.nothing", ""},
  };
  for (const auto& c : cases) {
    const auto e = AppFor(c.app, entries, known, exists);
    // An absent result is turned into "" to fit the table.
    EXPECT_EQ(e ? e->id : "", c.id) << c.app;
  }
  for (const auto& p : asked) EXPECT_FALSE(IsUncPath(p)) << "a share was examined: " << p;
  // Looked up again because the table compares ids alone, while a bare program path must also fill
  // the target and leave the name empty.
  const auto found = AppFor("C:\\Other\\tool.exe", entries, known, exists);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->target, "C:\\Other\\tool.exe");
  EXPECT_EQ(found->name, "");
}

// The backslash after the closing brace belongs to neither part of the result.
TEST(ShellRulesTest, KnownFolderIds) {
  const auto k = KnownFolderId("{6D809377-6AF0-444B-8957-A3773F02200E}\\Tool\\tool.exe");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->first, "6D809377-6AF0-444B-8957-A3773F02200E");
  EXPECT_EQ(k->second, "Tool\\tool.exe");
  // The braces and GUID are exactly 38 characters with nothing after them. The two ids below are
  // shorter, so all three stop at the length test.
  EXPECT_FALSE(KnownFolderId("{6D809377-6AF0-444B-8957-A3773F02200E}"));
  EXPECT_FALSE(KnownFolderId("Maker.Browser!App"));
  EXPECT_FALSE(KnownFolderId("C:\\x"));
}

// Builds a window that passes PersonWindow when its title isn't blank and its class isn't the
// shell's; every other flag stays false, so a case shows the effect of the flags it sets.
ShellWindow Win(const char* cls, const char* title) {
  ShellWindow w;
  w.visible = true;
  w.cls = cls;
  w.title = title;
  return w;
}

TEST(ShellRulesTest, PersonWindows) {
  struct Case {
    const char* name;
    ShellWindow w;
    bool cloaked_allowed;
    bool person;
  };
  // Takes the window by value and returns the changed copy, so a case can be written as one
  // expression.
  auto with = [](ShellWindow w, auto set) {
    set(w);
    return w;
  };
  // Some cases come in pairs: "owned" and "owned app window" differ only in app_window, "cloaked"
  // and "cloaked allowed" only in the argument. The shell class case sets app_window to show that
  // the class test outranks it.
  const Case cases[] = {
      {"titled", Win("Notepad", "a.txt"), false, true},
      {"no title", Win("Notepad", " "), false, false},
      {"no title, app window", with(Win("Notepad", ""), [](auto& w) { w.app_window = true; }), false, true},
      {"tool", with(Win("X", "t"), [](auto& w) { w.tool = true; }), false, false},
      {"owned", with(Win("X", "t"), [](auto& w) { w.owned = true; }), false, false},
      {"owned app window", with(Win("X", "t"), [](auto& w) { w.owned = w.app_window = true; }), false, true},
      {"no activate", with(Win("X", "t"), [](auto& w) { w.no_activate = true; }), false, false},
      {"shell class", with(Win("Shell_TrayWnd", "t"), [](auto& w) { w.app_window = true; }), false, false},
      {"hidden", with(Win("X", "t"), [](auto& w) { w.visible = false; }), false, false},
      {"cloaked", with(Win("X", "t"), [](auto& w) { w.cloaked = true; }), false, false},
      {"cloaked allowed", with(Win("X", "t"), [](auto& w) { w.cloaked = true; }), true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(PersonWindow(c.w, c.cloaked_allowed), c.person) << c.name;
}

// Touches each of the three results; "ConsoleWindowClass" is in neither of SortFront's lists and
// so falls through to kWindow.
TEST(ShellRulesTest, FrontClasses) {
  EXPECT_EQ(SortFront(""), FrontSort::kDesktop);
  EXPECT_EQ(SortFront("WorkerW"), FrontSort::kDesktop);
  EXPECT_EQ(SortFront("Shell_SecondaryTrayWnd"), FrontSort::kDesktop);
  EXPECT_EQ(SortFront("MultitaskingViewFrame"), FrontSort::kOverview);
  EXPECT_EQ(SortFront("Windows.UI.Core.CoreWindow"), FrontSort::kOverview);
  EXPECT_EQ(SortFront("ConsoleWindowClass"), FrontSort::kWindow);
}

// Each case takes away one more source: entry name, then entry, then description, then everything
// but the handle. The unnamed entry still supplies the id, while the name comes from the trimmed
// description and the path from the exe.
TEST(ShellRulesTest, WindowsNamedForTheirApps) {
  const StartEntry entry{"Maker.Mail!App", "Mail", "", "C:\\pkg\\mail"};
  // Without a name or path of its own, this entry forces NameApp to its fallbacks.
  const StartEntry unnamed{"{G}\\t.exe", "", "C:\\t\\t.exe", ""};
  struct Case {
    const char* exe;
    const char* aumid;
    const StartEntry* entry;
    const char* description;
    const char* app;
    const char* name;
    const char* path;
  } cases[] = {
      {"C:\\pkg\\mail\\mail.exe", "Maker.Mail!App", &entry, "Mail host", "Maker.Mail!App", "Mail", "C:\\pkg\\mail"},
      {"C:\\t\\t.exe", "", &unnamed, "  Tee Tool ", "{G}\\t.exe", "Tee Tool", "C:\\t\\t.exe"},
      {"C:\\Windows\\System32\\CMD.EXE", "", nullptr, "Windows Command Processor", "C:\\Windows\\System32\\CMD.EXE",
       "Command Prompt", "C:\\Windows\\System32\\CMD.EXE"},
      {"C:\\x\\thing.Exe", "", nullptr, " ", "C:\\x\\thing.Exe", "thing", "C:\\x\\thing.Exe"},
      {"", "", nullptr, "", "window:1a2b", "", ""},
  };
  for (const auto& c : cases) {
    ShellWindow w;
    // The same handle is set in every case but shows up in just the last, as "window:1a2b", where
    // no other id is known.
    w.hwnd = 0x1a2b;
    w.exe = c.exe;
    NameApp(w, c.aumid, c.entry, c.description);
    EXPECT_EQ(w.app, c.app) << c.exe;
    EXPECT_EQ(w.app_name, c.name) << c.exe;
    EXPECT_EQ(w.path, c.path) << c.exe;
  }
  // The vector holds copies, so the pointers below are compared with its elements and not with
  // entry or unnamed.
  const std::vector<StartEntry> entries = {entry, unnamed};
  // The exe belongs to the second entry, yet the id decides.
  EXPECT_EQ(EntryFor(entries, "Maker.Mail!App", "C:\\t\\t.exe"), &entries[0]);
  EXPECT_EQ(EntryFor(entries, "", "c:\\T\\T.exe"), &entries[1]);
  EXPECT_EQ(EntryFor(entries, "Other!App", "C:\\t\\t.exe"), nullptr);  // an id no entry has
  // The first entry has an empty target, so this would find it if an empty exe were allowed to
  // match.
  EXPECT_EQ(EntryFor(entries, "", ""), nullptr);
}

TEST(ShellRulesTest, RunningAppsFromWindows) {
  // The pid is 100 + z, so every window has its own and the pid lists show which windows were
  // merged.
  auto w = [](const char* app, int64_t z, bool minimized, bool focused, uint32_t used) {
    ShellWindow s;
    s.app = app;
    s.app_name = app;
    s.z = z;
    s.minimized = minimized;
    s.focused = focused;
    s.used = used;
    s.pid = 100 + z;
    return s;
  };
  // Two apps have two windows each, not next to each other, so grouping has to work by id and not
  // by neighbours.
  const std::vector<ShellWindow> windows = {
      w("a", 0, false, true, 0), w("b", 1, true, false, 0), w("a", 2, true, false, 0),
      w("c", 3, true, false, 1), w("b", 4, true, false, 0),
  };
  const auto apps = RunningOf(windows);
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0].id, "a");
  EXPECT_TRUE(apps[0].active);
  // The second window of "a" is minimized but the first isn't, and one window still showing is
  // enough.
  EXPECT_FALSE(apps[0].hidden);
  // The windows of "a" give 5 - 0 = 5 and 5 - 2 = 3, and the larger is kept.
  EXPECT_EQ(apps[0].time, 5u);  // n - z of the topmost
  // Comes from the first window of the app; the pid of its second window appears in pids alone.
  EXPECT_EQ(apps[0].pid, 100);
  EXPECT_EQ(apps[0].pids, (std::vector<int64_t>{100, 102}));  // an ask by either pid names the app
  EXPECT_TRUE(apps[0].Owns(102));
  // Pid 101 belongs to a window of "b".
  EXPECT_FALSE(apps[0].Owns(101));
  EXPECT_TRUE(apps[1].hidden);  // every window minimized
  EXPECT_FALSE(apps[1].active);
  // Third although its time is the highest: the result keeps the order in which apps are first met
  // and isn't sorted by time.
  EXPECT_EQ(apps[2].id, "c");
  EXPECT_EQ(apps[2].time, 7u);  // activated: above every window never activated
}

// Notes what the actions do to windows.
struct Actor : WindowActor {
  // Calls in the order they were made; tests compare the full list, so one call too many fails as
  // well.
  std::vector<std::string> did;
  // Handles for which Close or Forward answers false. The call is logged all the same, which shows
  // that the attempt was made.
  std::set<uint64_t> refuse_close, refuse_forward;
  // Left empty, Launch succeeds; otherwise this text becomes the error's message.
  std::string launch_error;
  void Restore(uint64_t h) override { did.push_back("restore " + std::to_string(h)); }
  void Minimize(uint64_t h) override { did.push_back("minimize " + std::to_string(h)); }
  bool Forward(uint64_t h) override {
    did.push_back("forward " + std::to_string(h));
    return refuse_forward.count(h) == 0;
  }
  bool Close(uint64_t h) override {
    did.push_back("close " + std::to_string(h));
    return refuse_close.count(h) == 0;
  }
  base::Status Launch(const std::string& id) override {
    did.push_back("launch " + id);
    if (!launch_error.empty()) return base::Fail(launch_error);
    return {};
  }
};

// App "ed" owns handles 1, 3 and 4 with "other" in between, so its window numbers 0, 1 and 2
// differ from both the handles and the places in the snapshot.
std::vector<ShellWindow> Snapshot() {
  auto w = [](uint64_t h, const char* app, const char* title, bool minimized, const char* exe) {
    ShellWindow s;
    s.hwnd = h;
    s.app = app;
    // Differs from the entries' names, so a test can tell whether the reported name came from a
    // window ("ed name") or from an entry ("Editor").
    s.app_name = std::string(app) + " name";
    s.title = title;
    s.minimized = minimized;
    s.exe = exe;
    return s;
  };
  return {
      w(1, "ed", "one", true, "C:\\ed\\ed.exe"), w(2, "other", "x", false, "C:\\o.exe"),
      w(3, "ed", "two", true, "C:\\ed\\ed.exe"), w(4, "ed", "three", false, "C:\\ed\\ed.exe"),
      w(5, "C:\\loose\\loose.exe", "l", false, "C:\\loose\\loose.exe"),
  };
}

TEST(ShellRulesTest, AppActions) {
  const StartEntry ed{"ed", "Editor", "C:\\ed\\ed.exe", ""};
  // No window belongs to this entry, by id or by program.
  const StartEntry idle{"idle!App", "Idle", "", ""};
  // No window carries this id; its windows are found by the target, which differs from their exe
  // in case alone.
  const StartEntry by_target{"Maker.Ed!App", "Ed", "C:\\ED\\ED.EXE", ""};
  struct Case {
    const char* name;
    const char* op;
    const char* app;
    int64_t n;
    const char* title;
    std::optional<StartEntry> entry;
    std::set<uint64_t> refuse_close;
    const char* launch_error;
    bool ok;
    std::string message;
    // Left empty, it asserts that the actor isn't touched at all.
    std::vector<std::string> did;
    // Expected on failures too, and "" when neither a window nor an entry is there to name the
    // app.
    std::string app_name;
  };
  // For "raise", number 2 is the window "three" with handle 4, but the title "one" redirects it to
  // handle 1; number 7 is out of range and "none" is no title, so that window is gone. In the
  // "quit" case handle 3 refuses, yet 4 is still asked.
  const Case cases[] = {
      {"open restores every minimized window and brings the topmost", "open", "ed", 0, "", ed, {}, "", true, "",
       {"restore 1", "restore 3", "forward 1"}, "ed name"},
      {"activate an unknown app", "activate", "nothing", 0, "", std::nullopt, {}, "", false, kNotHere, {}, ""},
      {"open an app without windows starts it", "open", "idle!App", 0, "", idle, {}, "", true, "",
       {"launch idle!App"}, "Idle"},
      {"a failed start says why", "open", "idle!App", 0, "", idle, {}, "no such file", false,
       std::string(kNotOpened) + "no such file", {"launch idle!App"}, "Idle"},
      {"raise by a number whose title differs picks by title", "raise", "ed", 2, "one", ed, {}, "", true, "",
       {"forward 1"}, "ed name"},
      {"raise by number", "raise", "ed", 1, "", ed, {}, "", true, "", {"forward 3"}, "ed name"},
      {"raise out of range with an unknown title", "raise", "ed", 7, "none", ed, {}, "", false, kGone, {},
       "ed name"},
      {"hide minimizes every window", "hide", "ed", 0, "", ed, {}, "", true, "",
       {"minimize 1", "minimize 3", "minimize 4"}, "ed name"},
      {"quit posts to every window though one refuses", "quit", "ed", 0, "", ed, {3}, "", false, kNotClosed,
       {"close 1", "close 3", "close 4"}, "ed name"},
      {"quit an app without windows", "quit", "idle!App", 0, "", idle, {}, "", false, kNoWindows, {}, "Idle"},
      {"raise an unknown app", "raise", "nothing", 0, "", std::nullopt, {}, "", false, kNotHere, {}, ""},
      {"windows found by the entry's program", "hide", "Maker.Ed!App", 0, "", by_target, {}, "", true, "",
       {"minimize 1", "minimize 3", "minimize 4"}, "ed name"},
      {"new window of a listed app starts it again", "newWindow", "ed", 0, "", ed, {}, "", true, "",
       {"launch ed"}, "ed name"},
      {"new window of an app known by its windows starts its program", "newWindow", "C:\\loose\\loose.exe", 0, "",
       std::nullopt, {}, "", true, "", {"launch C:\\loose\\loose.exe"}, "C:\\loose\\loose.exe name"},
      {"unknown operation", "fly", "ed", 0, "", ed, {}, "", false, kUnknownOp, {}, "ed name"},
      {"unknown operation on an unknown app", "fly", "nothing", 0, "", std::nullopt, {}, "", false, kUnknownOp, {},
       ""},
  };
  const auto snapshot = Snapshot();
  for (const auto& c : cases) {
    // A new actor for each case, because the log and the refusals would otherwise carry over.
    Actor actor;
    actor.refuse_close = c.refuse_close;
    actor.launch_error = c.launch_error;
    const Result r = ActOnApp(c.op, c.app, c.n, c.title, snapshot, c.entry, actor);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_EQ(actor.did, c.did) << c.name;
    EXPECT_EQ(r.name, c.app_name) << c.name;
  }
}

TEST(ShellRulesTest, AppWindowsListed) {
  Actor actor;
  // Listing works without an entry, since the windows carry the id themselves.
  Result r = ActOnApp("windows", "ed", 0, "", Snapshot(), std::nullopt, actor);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.windows, (std::vector<AppWindow>{{0, "one", true}, {1, "two", true}, {2, "three", false}}));
  r = ActOnApp("windows", "idle!App", 0, "", Snapshot(), StartEntry{"idle!App", "Idle", "", ""}, actor);
  // An app without windows is no failure here, unlike for "raise", "hide" and "quit".
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.windows.empty());
  EXPECT_EQ(r.name, "Idle");
  // Ten more than kMaxAppWindows, so the cap has to cut the list.
  std::vector<ShellWindow> many(40);
  for (size_t i = 0; i < many.size(); ++i) {
    many[i].hwnd = i + 1;
    many[i].app = "busy";
  }
  r = ActOnApp("windows", "busy", 0, "", many, std::nullopt, actor);
  // Must hold before back() is called, which needs a list that isn't empty.
  ASSERT_EQ(r.windows.size(), kMaxAppWindows);
  // Numbers start at 0, so the thirtieth window has 29.
  EXPECT_EQ(r.windows.back().n, 29);
  // The same actor served all three calls, so an empty log shows that listing never acts on a
  // window.
  EXPECT_TRUE(actor.did.empty());
}

TEST(ShellRulesTest, WindowActions) {
  struct Case {
    const char* op;
    uint64_t id;
    // Makes both Close and Forward refuse the case's handle, whichever of them the op uses.
    bool refuse;
    bool ok;
    const char* message;
    std::vector<std::string> did;
  } cases[] = {
      {"go", 1, false, true, "", {"restore 1", "forward 1"}},
      {"go", 2, true, false, kNotForward, {"forward 2"}},
      {"close", 4, false, true, "", {"close 4"}},
      {"close", 4, true, false, kNotClosed, {"close 4"}},
      {"close", 99, false, false, kGone, {}},
      {"fly", 99, false, false, kGone, {}},
      {"fly", 2, false, false, kUnknownOp, {}},
  };
  for (const auto& c : cases) {
    Actor actor;
    if (c.refuse) actor.refuse_close = actor.refuse_forward = {c.id};
    const Result r = ActOnWindow(c.op, c.id, Snapshot(), actor);
    EXPECT_EQ(r.ok, c.ok) << c.op << " " << c.id;
    EXPECT_EQ(r.message, c.message) << c.op << " " << c.id;
    EXPECT_EQ(actor.did, c.did) << c.op << " " << c.id;
  }
}

TEST(ShellRulesTest, WindowEvents) {
  struct Case {
    const char* name;
    uint32_t event;
    int32_t object, child;
    bool top, foreground;
    // Braced values follow the order change, focus, front, activated, and {} means that nothing is
    // signalled.
    Heard heard;
  } cases[] = {
      {"foreground", kEventForeground, 0, 0, true, true, {true, true, true, true}},
      {"minimize", kEventMinimizeStart, 0, 0, true, false, {true, false, false, false}},
      {"child destroyed", kEventDestroy, 0, 0, false, false, {true, false, false, false}},
      {"child shown", kEventShow, 0, 0, false, false, {}},
      {"top window created", kEventCreate, 0, 0, true, false, {true, false, false, false}},
      {"front window moved", kEventLocation, 0, 0, true, true, {false, true, false, false}},
      {"other window moved", kEventLocation, 0, 0, true, false, {}},
      {"front title", kEventName, 0, 0, true, true, {true, true, false, false}},
      {"other top title", kEventName, 0, 0, true, false, {true, false, false, false}},
      {"caret", kEventLocation, -8, 0, true, true, {}},
      {"child item", kEventDestroy, 0, 3, true, false, {}},
      {"uncloaked", kEventUncloaked, 0, 0, true, false, {true, false, false, false}},
      {"other event", 0x8005, 0, 0, true, true, {}},
  };
  // Heard compares all four flags at once, so an extra signal fails just like a missing one.
  for (const auto& c : cases) EXPECT_EQ(HeardOf(c.event, c.object, c.child, c.top, c.foreground), c.heard) << c.name;
}

TEST(ShellRulesTest, UseTableIsBounded) {
  UseTable t;
  // Handles 1 to 4000 fill the table exactly to its bound, and nothing is dropped yet.
  for (uint64_t h = 1; h <= UseTable::kMax; ++h) t.Activated(h);
  EXPECT_EQ(t.table().size(), UseTable::kMax);
  EXPECT_EQ(t.Activated(1), UseTable::kMax + 1);  // a known window just moves up
  EXPECT_EQ(t.table().size(), UseTable::kMax);
  // Handle 4001 is the first new one past the bound; it gets number 4002 because the repeated
  // handle above used up 4001.
  EXPECT_EQ(t.Activated(UseTable::kMax + 1), UseTable::kMax + 2);
  EXPECT_EQ(t.table(), (std::map<uint64_t, uint32_t>{{UseTable::kMax + 1, UseTable::kMax + 2}}));
  // Clearing the table leaves the counter alone, so numbers handed out later are still higher.
  EXPECT_EQ(t.counter(), UseTable::kMax + 2);
}

}  // namespace
}  // namespace quillmere::apps
