// The work kind of front windows by the built-in table, and what phones are
// told as the front changes.

#include "core/base/path_text.h"
#include "features/workkind/workkind.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "core/base/eventually_testing.h"
#include "core/base/log_capture.h"
#include "core/base/temp_dir_testing.h"
#include "core/protocol/kinds.h"
#include "features/apps/fake_focus.h"
#include "features/workkind/feature.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/phone_testing.h"

namespace quillmere::workkind {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Eventually;

apps::Focus Fronting(std::string id, std::string exe) {
  apps::Window w;
  w.app = std::move(id);
  w.exe = std::move(exe);
  apps::Focus f;
  f.window = w;
  return f;
}

TEST(Front, TheTablesCasesAndTheEdgesOfEachSystem) {
  auto cases = TableCases();
  ASSERT_GE(cases.size(), 18u);
  const std::vector<Case> more = {
      {"windows", "Microsoft.WindowsTerminal_8wekyb3d8bbwe!App", "WindowsTerminal.exe", "terminal", "windows-terminal"},
      {"windows", "Chrome", "chrome.exe", "browser", "chrome"},
      {"windows", "Microsoft.Office.WINWORD.EXE.15", "WINWORD.EXE", "office", "word"},
      {"windows", "C:\\Program Files\\Microsoft VS Code\\Code.exe", "", "code", "vscode"},
      {"windows", "", "Godot_v4.3-stable_win64.exe", "code", "godot"},
      {"windows", "", "godotenv.exe", "other", ""},
      {"windows", "", "VegasSlots.exe", "other", ""},
      {"windows", "", "vegas210.exe", "video", "vegas"},
      {"windows", "", "conhost.exe", "terminal", "console"},
      {"windows", "", "quillmere.exe", "system", "quillmere"},
      {"windows", "window:99", "", "other", ""},
      {"linux", "org.gnome.Terminal.desktop", "", "terminal", "gnome-terminal"},
      {"linux", "firefox_firefox.desktop", "/snap/firefox/1/firefox", "browser", "firefox"},
      {"linux", "", "/usr/bin/kitty", "terminal", "kitty"},
      {"mac", "com.apple.Safari", "/Applications/Safari.app", "browser", "safari"},
      {"plan9", "firefox", "firefox", "other", ""},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const auto& c : cases) {
    const Fronted f = Front(Fronting(c.id, c.exe), c.system, "");
    EXPECT_EQ(f.kind, c.kind) << c.system << " " << c.id << " " << c.exe;
    EXPECT_EQ(f.app, c.app) << c.system << " " << c.id << " " << c.exe;
    EXPECT_FALSE(f.passing);
  }
  apps::Focus overview;
  overview.overview = true;
  EXPECT_EQ(Front(overview, "windows", "").kind, "system");
  EXPECT_TRUE(Front(overview, "windows", "").passing);
  EXPECT_EQ(Front(apps::Focus{}, "windows", "").kind, "none");
}

TEST(Candidates, InOrderWithoutRepeats) {
  using C = std::vector<std::string>;
  EXPECT_EQ(Candidates("windows", "C:\\A\\b.exe", "C:\\A\\b.exe"), (C{"C:\\A\\b.exe", "b.exe"}));
  EXPECT_EQ(Candidates("windows", "window:3", "x.exe"), (C{"x.exe"}));
  EXPECT_EQ(Candidates("linux", "foo_bar.desktop", "/usr/bin/foo"), (C{"foo_bar", "foo"}));  // not a snap
  EXPECT_EQ(Candidates("linux", "foo_bar.desktop", "/snap/foo/1/bar"), (C{"foo_bar", "bar"}));
  EXPECT_EQ(Candidates("linux", ".desktop", ""), (C{".desktop"}));  // too short to lose its ending
  EXPECT_EQ(Candidates("mac", "com.x", "/Applications/X.app"), (C{"com.x"}));
}

TEST(Encode, TheAppOnlyAtTheSecondLevel) {
  EXPECT_EQ(Encode("terminal", "wsl", 1), R"({"kind":"terminal"})");
  EXPECT_EQ(Encode("terminal", "wsl", 2), R"({"app":"wsl","kind":"terminal"})");
  EXPECT_EQ(Encode("browser", "", 2), R"({"kind":"browser"})");
}

TEST(Program, TheExeLinkOrTheCommandName) {
  const base::TempDir temp("qm-proc");
  const fs::path root = temp.path();
  fs::create_directories(root / "10");
  std::error_code ec;
  fs::create_symlink("/usr/bin/kitty (deleted)", root / "10" / "exe", ec);
  if (ec) {
    fs::remove_all(root);
    GTEST_SKIP() << "no symbolic links here";
  }
  fs::create_directories(root / "11");
  std::ofstream(root / "11" / "comm") << "  gnome-terminal-\n";
  EXPECT_EQ(Program(base::PathText(root), 10), "/usr/bin/kitty");
  EXPECT_EQ(Program(base::PathText(root), 11), "gnome-terminal-");
  EXPECT_EQ(Program(base::PathText(root), 12), "");
  EXPECT_EQ(Program(base::PathText(root), 0), "");
  EXPECT_EQ(Program("", 10), "");
  apps::Focus f = Fronting("", "");
  f.window->pid = 10;
  EXPECT_EQ(Front(f, "linux", base::PathText(root)).app, "kitty");
  fs::remove_all(root);
}

class FakeClient : public Client {
 public:
  base::Status SendWorkKind(std::span<const uint8_t> payload) override {
    std::lock_guard lock(mu);
    sent.emplace_back(base::AsText(payload));
    return base::Ok();
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<std::string> sent;
};

TEST(Service, PhonesGetTheKindAtOnceAndPassingStatesOnlyOnceTheyLast) {
  auto focus = std::make_shared<apps::FakeFocus>(Fronting("", "WindowsTerminal.exe"));
  Service s(focus, {.system = "windows", .proc_root = "", .every = 1h, .gap = 1ms, .settle = 200ms});
  auto one = std::make_shared<FakeClient>(), two = std::make_shared<FakeClient>();
  s.Want(one, 1);
  s.Want(two, 3);  // as 2
  ASSERT_TRUE(Eventually([&] { return one->Sent().size() == 1 && two->Sent().size() == 1; }));
  EXPECT_EQ(one->Sent()[0], R"({"kind":"terminal"})");
  EXPECT_EQ(two->Sent()[0], R"({"app":"windows-terminal","kind":"terminal"})");
  s.Want(two, 2);  // the same level: nothing
  focus->Set(apps::Focus{});  // nothing in front, for a moment
  std::this_thread::sleep_for(20ms);
  focus->Set(Fronting("", "tor.exe"));
  // Each phone hears the new state on its own: wait for both.
  ASSERT_TRUE(Eventually([&] { return two->Sent().size() == 2 && one->Sent().size() == 2; }));
  EXPECT_EQ(two->Sent()[1], R"({"kind":"browser"})");  // a kind-only app is never named
  EXPECT_EQ(one->Sent()[1], R"({"kind":"browser"})");  // the moment without a window was never sent
  // A new phone gets a passing state at once; others once it lasted.
  focus->Set(apps::Focus{});
  auto three = std::make_shared<FakeClient>();
  s.Want(three, 1);
  ASSERT_TRUE(Eventually([&] { return three->Sent().size() == 1; }));
  EXPECT_EQ(three->Sent()[0], R"({"kind":"none"})");
  ASSERT_TRUE(Eventually([&] { return one->Sent().size() == 3; }));
  EXPECT_EQ(one->Sent()[2], R"({"kind":"none"})");
  s.Want(one, -1);  // as 0
  focus->Set(Fronting("", "code.exe"));
  ASSERT_TRUE(Eventually([&] { return three->Sent().size() == 2; }));
  s.Sync();
  EXPECT_EQ(one->Sent().size(), 3u);
}

TEST(Service, TheSecondFailedCheckInARowTellsPhonesNone) {
  const apps::Focus slack = Fronting("", "slack.exe");
  auto focus = std::make_shared<apps::FakeFocus>(slack);
  base::LogCapture logs;
  Service s(focus, {.system = "", .proc_root = "", .every = 1h, .gap = 1ms, .settle = 1ms});
  auto phone = std::make_shared<FakeClient>();
  s.Want(phone, 2);
  ASSERT_TRUE(Eventually([&] { return phone->Sent().size() == 1; }));
  EXPECT_EQ(phone->Sent()[0], R"({"app":"slack","kind":"chat"})");
  focus->SetFailure(base::Error("the shell is away"));
  focus->Set(slack);
  ASSERT_TRUE(logs.WaitFor("work kind: the window in front: the shell is away"));
  s.Sync();
  EXPECT_EQ(phone->Sent().size(), 1u);  // one failure keeps the kind
  std::this_thread::sleep_for(5ms);
  focus->Set(slack);
  ASSERT_TRUE(Eventually([&] { return phone->Sent().size() == 2; }));
  EXPECT_EQ(phone->Sent()[1], R"({"kind":"none"})");
  focus->SetFailure(std::nullopt);
  std::this_thread::sleep_for(5ms);
  focus->Set(slack);
  ASSERT_TRUE(Eventually([&] { return phone->Sent().size() == 3; }));
  EXPECT_TRUE(logs.Has("work kind: the desktop's shell answers again"));
  int failures = 0;
  for (const auto& l : logs.lines()) failures += l.find("the window in front") != std::string::npos;
  EXPECT_EQ(failures, 1);
}

// A phone asks in its introduction and stops with the picture.
TEST(WorkKindFeature, APhoneAsksForTheKindThroughTheHostAndStopsWithThePicture) {
  host::DataFolder data;
  ASSERT_TRUE(data.OpenData("qm-workkind"));
  auto focus = std::make_shared<apps::FakeFocus>(Fronting("", "code.exe"));
  auto service = std::make_shared<Service>(focus, Service::Config{.system = "", .proc_root = "", .every = 1h, .gap = 1ms, .settle = 1ms});
  {
    auto host = data.ListeningHost(std::make_shared<Feature>(service));
    ASSERT_TRUE(host);
    auto phone = host::PairedPhone(data.store(), host->ListeningPort(), 1);
    ASSERT_TRUE(phone);
    phone->Send(protocol::kClientInfo, R"({"name":"Pixel","work":2})");
    auto rec = phone->NextOf(protocol::kWorkKind);
    ASSERT_TRUE(rec);
    EXPECT_EQ(base::AsText(rec->payload()), R"({"app":"vscode","kind":"code"})");
    phone->Send(protocol::kStopPicture);
    std::this_thread::sleep_for(20ms);
    service->Sync();
    focus->Set(Fronting("", "steam.exe"));
    std::this_thread::sleep_for(20ms);
    service->Sync();
    EXPECT_FALSE(phone->NextOf(protocol::kWorkKind, 200ms));
    phone->Send(protocol::kClientInfo, R"({"name":"Pixel","work":"2"})");  // not a level: asks for nothing
    phone->Send(protocol::kClientInfo, R"({"name":"Pixel","work":1})");
    rec = phone->NextOf(protocol::kWorkKind);
    ASSERT_TRUE(rec);
    EXPECT_EQ(base::AsText(rec->payload()), R"({"kind":"games"})");
  }
}

}  // namespace
}  // namespace quillmere::workkind
