// The app and window service over a fake shell: the records a phone gets for
// each of its records, byte for byte.

#include "core/base/path_text.h"
#include "features/apps/service.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/base/format.h"
#include "core/base/json.h"
#include "core/base/log_capture.h"
#include "core/base/temp_dir_testing.h"
#include "features/apps/fake_shell.h"

namespace quillmere::apps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Sent = std::vector<std::pair<uint8_t, std::string>>;

// Drives a Service through one fixture: a test fills the fake shell, starts the service, posts a
// record as the phone and compares what this recording client collected. Records are handled on
// the service's own loop, so the client locks its list, and Ask runs Sync before taking it so that
// the whole answer is there. Take empties the list, so a check sees just the records sent since
// the last one. Refreshes set off by the shell's Changed() reach the loop on their own, so tests
// poll or sleep for those.
class FakeClient : public Client {
 public:
  base::Status SendApps(uint8_t kind, std::span<const uint8_t> payload) override {
    std::lock_guard lock(mu_);
    // Copied into a string, as the span is only lent for the call while the test reads the record
    // later.
    sent_.emplace_back(kind, std::string(base::AsText(payload)));
    return base::Ok();
  }
  Sent Take() {
    std::lock_guard lock(mu_);
    // Swapping in an empty list under the lock means a record sent meanwhile lands in one Take or
    // the next, never in both or neither.
    return std::exchange(sent_, {});
  }

 private:
  std::mutex mu_;
  Sent sent_;
};

// The key of an icon record and its picture.
std::pair<std::string, std::string> IconOf(const std::string& payload) {
  // The key's length is two bytes, high byte first. The casts keep bytes above 127 from turning
  // negative where char is signed. For "term@1000" the bytes are 0 and 9, so the key is at offset
  // 2 and the picture starts at 11. The payload must hold at least these two bytes.
  const size_t n = (uint8_t(payload[0]) << 8) | uint8_t(payload[1]);
  return {payload.substr(2, n), payload.substr(2 + n)};
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    fs::create_directories(dir_);
    shell_ = std::make_shared<FakeShell>();
  }
  void TearDown() override {
    // The service is destroyed first, while the shell, the client and the icon files it may use
    // still exist.
    service_.reset();
    fs::remove_all(dir_);
  }
  // A file whose time is the given Unix seconds.
  std::string File(const std::string& name, int64_t secs) {
    const fs::path p = dir_ / base::PathFromText(name);
    // The temporary stream closes at the end of this statement, so the write is finished before
    // the time is set below and can't overwrite it.
    std::ofstream(p) << name;
    // Icon keys end in the file's time in seconds, so a fixed time makes them predictable: 1000 on
    // the file of app "term" gives "term@1000". from_sys converts from the Unix epoch, which the
    // file clock need not share.
    fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(secs))));
    return base::PathText(p);
  }
  // Kept apart from SetUp so that a test can fill the shell before the service exists.
  void Start(Service::Options o = {}) { service_ = std::make_unique<Service>(shell_, o); }
  // Received only queues the record; Sync returns after everything queued before it has run. The
  // client may act here, as may_act keeps its default. Records from an earlier refresh that nobody
  // took come back as well.
  Sent Ask(uint8_t kind, std::string_view payload = {}) {
    service_->Received(client_, kind, base::AsBytes(payload));
    service_->Sync();
    return client_->Take();
  }

  base::TempDir temp_{"qm-apps"};

  fs::path dir_;
  std::shared_ptr<FakeShell> shell_;
  std::unique_ptr<Service> service_;
  // Subscriptions are keyed by the client's address, so using one client for the whole test lets a
  // watch last from one Ask to the next.
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
};

TEST_F(ServiceTest, WatchingAppsSendsTheRunningAppsTheIconsThePhoneLacksAndTheFrontAppsWindows) {
  const std::string term = File("term.exe", 1000), notes = File("notes.exe", 2000);
  // The shell's order is notes, term, old, but the record's is term, old, notes: here the active
  // app comes first and the hidden one last. "old" has no path, so its icon key is empty and no
  // icon is sent for it.
  shell_->running = {
      {"notes", "Notes & <More>", notes, 20, false, true, 5},
      {"term", "Terminal", term, 10, true, false, 1},
      {"old", "Old", "", 30, false, false, 9},
  };
  shell_->app_windows["term"] = {{0, "build", false}, {1, "logs", true}};
  shell_->pictures = {{"term", {'T'}}};  // notes has no picture
  Start();
  // The phone already holds notes@2000, so of the two keys only term@1000 brings a picture: three
  // records in all.
  auto sent = Ask(protocol::kWatchApps, R"({"have":["notes@2000"]})");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (std::pair<uint8_t, std::string>{
                         protocol::kRunningApps,
                         R"([{"active":true,"bundleId":"term","hidden":false,"iconKey":"term@1000","name":"Terminal","pid":10},)"
                         R"({"active":false,"bundleId":"old","hidden":false,"iconKey":"","name":"Old","pid":30},)"
                         R"({"active":false,"bundleId":"notes","hidden":true,"iconKey":"notes@2000","name":"Notes \u0026 \u003cMore\u003e","pid":20}])"}));
  EXPECT_EQ(sent[1].first, protocol::kIcon);
  EXPECT_EQ(IconOf(sent[1].second), (std::pair<std::string, std::string>{"term@1000", "T"}));
  EXPECT_EQ(sent[2], (std::pair<uint8_t, std::string>{
                         protocol::kFrontWindows, R"({"bundleId":"term","name":"Terminal","pid":10,"windows":)"
                                        R"([{"n":0,"title":"build","minimized":false},{"n":1,"title":"logs","minimized":true}]})"}));

  // Nothing changed: a refresh sends nothing; a second watch sends all again but the icons the phone holds.
  shell_->Changed();
  // Sync waits only for work already queued. Without this pause the check below could pass merely
  // because the refresh had not reached the loop yet.
  std::this_thread::sleep_for(50ms);
  service_->Sync();
  EXPECT_TRUE(client_->Take().empty());
  // A new watch forgets the payloads last sent, so both lists come again although they are
  // unchanged.
  sent = Ask(protocol::kWatchApps, R"({"have":["term@1000","notes@2000"]})");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, protocol::kRunningApps);
  EXPECT_EQ(sent[1].first, protocol::kFrontWindows);
  EXPECT_EQ(shell_->icon_calls, 1);  // pictures are made once per key

  // The front app goes: a change sends the new lists only.
  {
    // The loop may be reading the shell's lists for a refresh, so they are changed under the
    // shell's lock.
    std::lock_guard lock(shell_->mu_);
    shell_->running[1].active = false;
  }
  shell_->Changed();
  sent.clear();
  // The two records may arrive in different rounds and Take empties the client, so they are
  // gathered across rounds.
  base::Eventually([&] {
    service_->Sync();
    for (auto& r : client_->Take()) sent.push_back(std::move(r));
    return sent.size() >= 2;
  });
  ASSERT_EQ(sent.size(), 2u);
  // With no active app the front record is still sent, with empty names and pid 0, because it
  // differs from the last one.
  EXPECT_EQ(sent[1], (std::pair<uint8_t, std::string>{protocol::kFrontWindows,
                                                      R"({"bundleId":"","name":"","pid":0,"windows":[]})"}));

  EXPECT_TRUE(Ask(protocol::kStopApps).empty());
  shell_->Changed();
  // The same pause as before, so that silence means the watch has ended and not that the refresh
  // is still on its way.
  std::this_thread::sleep_for(50ms);
  service_->Sync();
  EXPECT_TRUE(client_->Take().empty());
}

TEST_F(ServiceTest, IconsAskedForComeOnlyForListedUnchangedAppsAndAtMost96) {
  const std::string term = File("term.exe", 1000);
  shell_->running = {{"term", "Terminal", term, 10, true, false, 1}};
  shell_->pictures = {{"term", {'P', 'N', 'G'}}};
  Start();
  (void)Ask(protocol::kWatchApps, R"({"have":["term@1000"]})");
  std::string keys = R"({"keys":[)";
  // Repeated and unlisted keys count towards the limit too: these 96 equal keys use it up.
  for (int i = 0; i < 96; ++i) keys += R"("other@1",)";
  keys += R"("term@1000","noat","term@999"]})";
  EXPECT_TRUE(Ask(protocol::kSendIcons, keys).empty());  // term@1000 is the 97th
  // "noat" has no time part and 999 is not the file's time of 1000, so one key is left. It is
  // answered although the watch said the phone holds it: an explicit request sends the picture
  // again.
  const auto sent = Ask(protocol::kSendIcons, R"({"keys":["noat","term@999","term@1000"]})");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(IconOf(sent[0].second), (std::pair<std::string, std::string>{"term@1000", "PNG"}));
  EXPECT_TRUE(Ask(protocol::kSendIcons, "not json").empty());
}

TEST_F(ServiceTest, TheInstalledListIsSortedByNameAndGatheredOnceIn20Seconds) {
  const std::string b = File("b.lnk", 5);
  // The order ignores case: "beta" belongs between "Alpha" and "Charlie", while plain byte order
  // would put it last, after the capitals.
  shell_->installed = {{"b", "beta", b}, {"a", "Alpha", ""}, {"c", "Charlie", ""}};
  Start();
  // The path goes through JsonString because a temporary path may hold characters that JSON
  // escapes, such as backslashes.
  const Sent want = {
      {protocol::kInstalledApps, base::Sprintf(R"([{"bundleId":"a","iconKey":"","name":"Alpha","path":""},)"
                                               R"({"bundleId":"b","iconKey":"b@5","name":"beta","path":%s},)"
                                               R"({"bundleId":"c","iconKey":"","name":"Charlie","path":""}])",
                                               base::JsonString(b))}};
  EXPECT_EQ(Ask(protocol::kListInstalled), want);
  EXPECT_EQ(Ask(protocol::kListInstalled), want);
  // The second answer was the kept list, still within installed_reuse, so the shell was asked once
  // for two full answers.
  EXPECT_EQ(shell_->installed_calls, 1);
}

TEST_F(ServiceTest, AFailedInstalledListIsLoggedAndNotAnswered) {
  shell_->installed_failure = base::Error("the Start menu's apps can't be read");
  Start();
  // Has to exist before the request, since the log line is the failure's only trace.
  base::LogCapture logs;
  EXPECT_TRUE(Ask(protocol::kListInstalled).empty());
  EXPECT_TRUE(logs.Has("apps: the Start menu's apps can't be read"));
}

TEST_F(ServiceTest, WithoutTheShellEveryAppRequestSaysTheDesktopIsNotAnswering) {
  shell_->available = false;
  Start();
  for (uint8_t kind : {0x84, 0x85, 0x88}) {
    const std::string op = kind == 0x84 ? "activate" : kind == 0x85 ? "open" : "newWindow";
    // No app is known without the shell, so the name is made from the id, less its ".desktop"
    // ending.
    EXPECT_EQ(Ask(kind, R"({"bundleId":"org.gnome.Terminal.desktop"})"),
              (Sent{{protocol::kActionResult, R"({"logged":false,"message":"This computer's desktop isn't answering.",)"
                                    R"("name":"org.gnome.Terminal","ok":false,"op":")" + op + R"("})"}}));
  }
  EXPECT_TRUE(shell_->Actions().empty());
}

TEST_F(ServiceTest, AppActionsActOnListedAppsOnlyAndAnswerWithTheirResult) {
  shell_->running = {{"term", "Terminal", "C:\\Apps\\term.exe", 10, true, false, 1, {10, 14}}};
  shell_->installed = {{"Editor.App!Main", "Editor", "C:\\Start\\Editor.lnk"}};
  // This program is neither running nor installed in the lists above; its window alone makes its
  // path one the phone may open.
  Window tool;
  tool.id = 7;
  tool.app = "window:7";
  tool.exe = "C:\\Tools\\tool.exe";
  shell_->windows.windows = {tool};
  Start();
  // A request names its app by id, pid or path. Pid 14 is found through term's list {10, 14}, and
  // the shell gets the id "term". A known id is answered with the display name, a path with the
  // path itself. The unlisted path and the network path are refused with different messages before
  // the shell is asked, while a payload that doesn't parse counts as an empty request.
  struct Case {
    uint8_t kind;
    std::string payload;
    FakeShell::Action want;  // op "" when the shell is not asked
    std::string answer;
  } cases[] = {
      {0x84, R"({"bundleId":"term","n":1,"title":"logs"})", {"activate", "term", 1, "logs", 0},
       R"({"logged":false,"name":"Terminal","ok":true,"op":"activate"})"},
      {0x87, R"({"pid":10})", {"quit", "term", 0, "", 0}, R"({"logged":false,"name":"Terminal","ok":true,"op":"quit"})"},
      // The pid of the app's other window names the app as well.
      {0x84, R"({"pid":14})", {"activate", "term", 0, "", 0},
       R"({"logged":false,"name":"Terminal","ok":true,"op":"activate"})"},
      {0x85, R"({"path":"C:\\Start\\Editor.lnk"})", {"open", "C:\\Start\\Editor.lnk", 0, "", 0},
       R"({"logged":false,"name":"C:\\Start\\Editor.lnk","ok":true,"op":"open"})"},
      {0x85, R"({"bundleId":"Editor.App!Main"})", {"open", "Editor.App!Main", 0, "", 0},
       R"({"logged":false,"name":"Editor","ok":true,"op":"open"})"},
      {0x85, R"({"path":"C:\\Tools\\tool.exe"})", {"open", "C:\\Tools\\tool.exe", 0, "", 0},
       R"({"logged":false,"name":"C:\\Tools\\tool.exe","ok":true,"op":"open"})"},
      {0x88, R"({"path":"C:\\Windows\\evil.exe"})", {"", "", 0, "", 0},
       R"({"logged":false,"message":"That app isn't listed on this computer.","name":"C:\\Windows\\evil.exe","ok":false,"op":"newWindow"})"},
      {0x85, R"({"path":"\\\\server\\share\\x.exe"})", {"", "", 0, "", 0},
       R"({"logged":false,"message":"Apps on network shares can't be opened from the phone.","name":"\\\\server\\share\\x.exe","ok":false,"op":"open"})"},
      {0x86, "not json", {"hide", "", 0, "", 0}, R"({"logged":false,"name":"","ok":true,"op":"hide"})"},
      {0x89, R"({"bundleId":"term"})", {"raise", "term", 0, "", 0}, R"({"logged":false,"name":"Terminal","ok":true,"op":"raise"})"},
  };
  for (const auto& c : cases) {
    // The cases share one shell whose actions pile up, so the count before tells a new action from
    // earlier ones.
    const size_t before = shell_->Actions().size();
    EXPECT_EQ(Ask(c.kind, c.payload), (Sent{{protocol::kActionResult, c.answer}})) << c.payload;
    const auto actions = shell_->Actions();
    if (c.want.op.empty()) {
      EXPECT_EQ(actions.size(), before) << c.payload;
    } else {
      // Stops the test here on a mismatch, as back() on an empty list is undefined.
      ASSERT_EQ(actions.size(), before + 1) << c.payload;
      EXPECT_EQ(actions.back(), c.want) << c.payload;
    }
  }
  // The name in the shell's answer wins over the listed "Editor". The line break stays in the
  // record and becomes a space in the log.
  shell_->answer = {false, "Editor\nwon't quit.", {}, "The Editor"};
  base::LogCapture logs;
  EXPECT_EQ(Ask(0x87, R"({"bundleId":"Editor.App!Main"})"),
            (Sent{{protocol::kActionResult,
                   R"({"logged":false,"message":"Editor\nwon't quit.","name":"The Editor","ok":false,"op":"quit"})"}}));
  EXPECT_TRUE(logs.Has("apps: quit Editor.App!Main: Editor won't quit."));  // one line
}

TEST_F(ServiceTest, TheWindowListNamesDisplaysCarriesSpacesOnThePrimaryAndActsOnWindows) {
  shell_->running = {{"term", "Terminal", "", 10, true, false, 1}};
  shell_->windows.monitors = {{0, 0, 1920, 1080, true}, {1920, 0, 1280, 1024, false}};
  shell_->windows.spaces = 2;
  // Spaces count from 0 here and from 1 in the record, so the space with id 2 is the current one.
  shell_->windows.active_space = 1;
  auto win = [](uint64_t id, int64_t pid, const char* app, const char* name, const char* title, int64_t monitor,
                int64_t space, bool minimized, bool focused) {
    Window w;
    w.id = id;
    w.pid = pid;
    w.app = app;
    w.app_name = name;
    w.title = title;
    w.monitor = monitor;
    w.space = space;
    w.minimized = minimized;
    w.focused = focused;
    return w;
  };
  // Monitor and space numbers go out one higher: window 5 has monitor 1 and space 1, sent as
  // display 2 and space 2. Space -1 becomes 0, and so does monitor 5, as there are only two.
  // Window 6 is off screen because its space isn't the active one, window 8 because it is
  // minimized; window 7 has no space and counts as on screen.
  shell_->windows.windows = {
      win(5, 10, "term", "Terminal", "a <b>", 1, 1, false, true),
      win(6, 10, "term", "Terminal", "other desk", 0, 0, false, false),
      win(7, 11, "x", "X", "shown", 5, -1, false, false),
      win(8, 11, "x", "X", "min", 0, -1, true, false),
  };
  shell_->windows.windows[0].x = 1;
  shell_->windows.windows[0].y = 2;
  shell_->windows.windows[0].w = 3;
  shell_->windows.windows[0].h = 4;
  Start();
  const auto sent = Ask(protocol::kWatchWindows);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, protocol::kWindowList);
  EXPECT_EQ(sent[0].second,
            R"({"displays":[{"h":1080,"id":1,"main":true,"name":"Screen 1","spaces":[{"current":false,"full":false,"id":1,"n":1},{"current":true,"full":false,"id":2,"n":2}],"w":1920},)"
            R"({"h":1024,"id":2,"main":false,"name":"Screen 2","spaces":[],"w":1280}],"windows":[)"
            R"({"app":"Terminal","bundleId":"term","display":2,"focused":true,"h":4,"hidden":false,"iconKey":"","id":5,"minimized":false,"onScreen":true,"pid":10,"space":2,"title":"a \u003cb\u003e","w":3,"x":1,"y":2},)"
            R"({"app":"Terminal","bundleId":"term","display":1,"focused":false,"h":0,"hidden":false,"iconKey":"","id":6,"minimized":false,"onScreen":false,"pid":10,"space":1,"title":"other desk","w":0,"x":0,"y":0},)"
            R"({"app":"X","bundleId":"x","display":0,"focused":false,"h":0,"hidden":false,"iconKey":"","id":7,"minimized":false,"onScreen":true,"pid":11,"space":0,"title":"shown","w":0,"x":0,"y":0},)"
            R"({"app":"X","bundleId":"x","display":1,"focused":false,"h":0,"hidden":false,"iconKey":"","id":8,"minimized":true,"onScreen":false,"pid":11,"space":0,"title":"min","w":0,"x":0,"y":0}]})");

  EXPECT_TRUE(Ask(protocol::kGoToWindow, R"({"id":5})").empty());
  shell_->window_answer = {false, "That window is gone.", {}, ""};
  base::LogCapture logs;
  // The largest 64-bit id must arrive exactly; read as a floating-point number it would be
  // rounded. The failure goes to the log, not to the phone.
  EXPECT_TRUE(Ask(protocol::kCloseWindow, R"({"id":18446744073709551615})").empty());
  EXPECT_TRUE(Ask(protocol::kAppsNone, "{}").empty());
  // Exactly two actions: the kAppsNone record above asked nothing of the shell.
  EXPECT_EQ(shell_->Actions(), (std::vector<FakeShell::Action>{{"go", "", 0, "", 5}, {"close", "", 0, "", UINT64_MAX}}));
  EXPECT_TRUE(logs.Has("apps: window close: That window is gone."));

  // One display is "Screen"; an unchanged list is not sent again; a stopped watch gets nothing.
  {
    // The window watch is still on, so the loop may read these lists at any moment.
    std::lock_guard lock(shell_->mu_);
    shell_->windows.monitors.resize(1);
    shell_->windows.spaces = 0;
    shell_->windows.windows.clear();
  }
  EXPECT_EQ(
      Ask(protocol::kWatchWindows),
      (Sent{{protocol::kWindowList,
             R"({"displays":[{"h":1080,"id":1,"main":true,"name":"Screen","spaces":[],"w":1920}],"windows":[]})"}}));
  EXPECT_TRUE(Ask(protocol::kStopWindows).empty());
  shell_->Changed();
  std::this_thread::sleep_for(50ms);
  service_->Sync();
  EXPECT_TRUE(client_->Take().empty());
}

TEST_F(ServiceTest, TheFrontIsATerminalByTheActiveAppAndTheCatalogIsSorted) {
  shell_->running = {{"x", "X", "", 1, false, false, 0},
                     {"Microsoft.WindowsTerminal_8wekyb3d8bbwe!App", "Terminal", "", 2, true, false, 0}};
  shell_->installed = {{"x", "zeta", ""}, {"y", "Alpha", ""}};
  Start();
  EXPECT_TRUE(service_->FrontIsTerminal());
  // FrontIsTerminal asks the shell on the caller's task, so the next call sees this without
  // Changed() or Sync.
  shell_->running[1].active = false;
  EXPECT_FALSE(service_->FrontIsTerminal());
  const auto catalog = service_->Catalog();
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->size(), 2u);
  EXPECT_EQ((*catalog)[0].name, "Alpha");
  EXPECT_FALSE((*catalog)[0].running);
  // "zeta" is app x, which runs without being in front: running is matched by id and doesn't
  // depend on the active mark.
  EXPECT_TRUE((*catalog)[1].running);
}

}  // namespace
}  // namespace quillmere::apps
