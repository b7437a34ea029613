// The installer flow and the uninstall command over a fake world, with the
// real install steps in a temporary folder and a signed release folder.

#include "platform/windows/wininstall/flow.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/log_capture.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"
#include "core/crypto/hash.h"
#include "net/setupcode/code.h"
#include "net/update/signer_testing.h"
#include "platform/windows/wininstall/fake_machine.h"
#include "platform/windows/wininstall/winpath.h"

namespace quillmere::wininstall {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string Sha(const std::string& data) { return base::HexEncode(crypto::Sha256({base::AsBytes(data)})); }

class FakeWorld : public World {
 public:
  bool service = false;
  uint32_t build = 19045;
  std::string native = "amd64";
  std::pair<std::string, std::string> folders;
  bool answer = true;
  bool waited = false;
  std::optional<base::Error> start_fails;
  // What happened, in order: "ask", "tell", "progress", "progress closed", "mutex", "released", "log", "log closed", "start".
  std::vector<std::string> events;
  std::vector<std::pair<std::string, bool>> asked, told;
  std::vector<std::string> started;
  testing::FakeMachine fake_machine;

  bool ServiceInstalled() override { return service; }
  uint32_t SystemBuild() override { return build; }
  std::string Native() override { return native; }
  std::pair<std::string, std::string> UserFolders() override { return folders; }
  bool Ask(const std::string& text, bool no_by_default) override {
    events.push_back("ask");
    asked.emplace_back(text, no_by_default);
    return answer;
  }
  void Tell(const std::string& text, bool warning) override {
    events.push_back("tell");
    told.emplace_back(text, warning);
  }
  std::function<void()> Progress(const std::string&) override {
    events.push_back("progress");
    return [this] { events.push_back("progress closed"); };
  }
  std::pair<std::function<void()>, bool> OneInstaller() override {
    events.push_back("mutex");
    return {[this] { events.push_back("released"); }, waited};
  }
  base::Status MakePrivate(const std::string& folder) override {
    fs::create_directories(winpath::OnDisk(folder));
    return {};
  }
  base::Result<std::function<void()>> UseLog(const std::string& path) override {
    events.push_back("log");
    log_path = path;
    return std::function<void()>([this] { events.push_back("log closed"); });
  }
  base::Result<int> Start(const std::string& app, const std::vector<std::string>& args,
                          const std::string& folder) override {
    events.push_back("start");
    if (start_fails) return base::Fail(*start_fails);
    started = {app, folder};
    started.insert(started.end(), args.begin(), args.end());
    return 4242;
  }
  Machine& machine() override { return fake_machine; }
  std::string log_path;
};

class Installer : public ::testing::Test {
 protected:
  Installer() {
    world_.folders = {base::PathText(dir_.path() / "Local"), base::PathText(dir_.path() / "Roaming")};
    Write(program_, "MZ build 145");
    run_.program = base::PathText(program_);
    run_.env = [this](const std::string& name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
    run_.test_place = dir_.path() / "check";
    run_.version = "1.108.0";
    run_.build = 145;
    run_.default_base = base::PathText(dir_.path() / "no-release-here");
    run_.key = signer_.Public();
    run_.starts = [](const fs::path&, int64_t) { return base::Status(); };
    plan_ = NewPlan(world_.folders.first, world_.folders.second);
  }
  std::vector<std::string> Lines() { return capture_.lines(); }
  bool Logged(std::string_view prefix) { return capture_.Has(prefix); }

  base::TempDir dir_;
  fs::path program_ = dir_.path() / "Downloads" / "quillmere-setup.exe";
  std::map<std::string, std::string> env_;
  FakeWorld world_;
  InstallerRun run_;
  update::testing::Signer signer_;
  Plan plan_;
  base::LogCapture capture_;
};

TEST_F(Installer, ChecksBeforeTheQuestionEndQuietlyWithTheirMessage) {
  struct Case {
    const char* what;
    std::function<void(FakeWorld&)> set;
    std::string told;
    bool warning;
  };
  const winwords::Words& en = winwords::English();
  for (const Case& c : std::initializer_list<Case>{
           // The service comes first, whatever else is wrong.
           {"service", [](FakeWorld& w) { w.service = true, w.build = 1, w.native = ""; },
            std::string(en.service_installed), false},
           {"Windows 10 build 17762", [](FakeWorld& w) { w.build = 17762; }, std::string(en.needs_windows10), true},
           {"32-bit processor", [](FakeWorld& w) { w.native = ""; }, std::string(en.needs_processor), true},
           {"no folders", [](FakeWorld& w) { w.folders.second.clear(); },
            "Quillmere couldn't be installed. Open the download again to try once more. (this user's AppData folders "
            "aren't known)",
            true},
       }) {
    FakeWorld world;
    world.folders = world_.folders;
    c.set(world);
    EXPECT_EQ(RunInstaller(world, run_), 0) << c.what;
    EXPECT_EQ(world.events, std::vector<std::string>{"tell"}) << c.what;
    ASSERT_EQ(world.told.size(), 1u);
    EXPECT_EQ(world.told[0], std::make_pair(c.told, c.warning)) << c.what;
    EXPECT_TRUE(Logged("installer: " + c.told)) << c.what;
  }
  FakeWorld just_enough;
  just_enough.folders = world_.folders;
  just_enough.build = 17763;
  just_enough.answer = false;
  EXPECT_EQ(RunInstaller(just_enough, run_), 0);
  EXPECT_EQ(just_enough.events, std::vector<std::string>{"ask"});
  EXPECT_FALSE(fs::exists(dir_.path() / "Local")) << "nothing is written before a yes";
}

TEST_F(Installer, YesWithACodeInstallsAndStartsTheAppWithIt) {
  const std::string code = std::string("ABCDEFGHJ") + setupcode::Check("ABCDEFGHJ");
  run_.code = code.substr(0, 5) + "-" + code.substr(5);
  run_.from = {"web", "spring", "banner"};
  world_.waited = true;
  ASSERT_EQ(RunInstaller(world_, run_), 0);
  ASSERT_EQ(world_.asked.size(), 1u);
  EXPECT_NE(world_.asked[0].first.find(code.substr(0, 5) + "-" + code.substr(5) + ":"), std::string::npos);
  EXPECT_TRUE(world_.asked[0].second) << "No is the default when a code is named";
  EXPECT_EQ(world_.started, (std::vector<std::string>{plan_.app, plan_.folder, "--setup", code, "--from",
                                                      "web+spring+banner"}));
  EXPECT_EQ(base::ReadFile(winpath::OnDisk(plan_.app)).value_or(""), "MZ build 145");
  EXPECT_EQ(world_.log_path, winpath::Join(plan_.data, "install.log"));
  // The window, the mutex and the log are all given back at the end.
  EXPECT_EQ(world_.events, (std::vector<std::string>{"ask", "progress", "mutex", "log", "start", "log closed",
                                                     "released", "progress closed"}));
  EXPECT_TRUE(Logged("installer: Quillmere for Windows 1.108.0 (build 145) for amd64, from " +
                     winpath::Dir(base::PathText(program_))));
  EXPECT_FALSE(Logged("installer: Quillmere for Windows 1.108.0 (build 145) for amd64, from " +
                      winpath::Dir(base::PathText(program_)) + " (answered"));
  EXPECT_TRUE(Logged("installer: waited for another installer to finish first"));
  EXPECT_TRUE(Logged("installer: didn't get the release's list of files ("));
  EXPECT_TRUE(Logged("installer: the command-line program (quillmere-host.exe) comes with the app's first update"));
  EXPECT_TRUE(Logged("installer: installed in " + plan_.folder +
                     " (app from this installer) and started (pid 4242) with the phone's setup code"));
}

TEST_F(Installer, TypoInTheNameInstallsWithoutLinking) {
  run_.code = "ABCDE-FGHJK";  // the check character is wrong
  ASSERT_NE(setupcode::Check("ABCDEFGHJ"), 'K');
  ASSERT_EQ(RunInstaller(world_, run_), 0);
  ASSERT_EQ(world_.asked.size(), 1u);
  EXPECT_NE(world_.asked[0].first.find(winwords::English().install_typo), std::string::npos);
  EXPECT_FALSE(world_.asked[0].second);
  EXPECT_TRUE(Logged("installer: the code in the file's name has a typo: installing without linking"));
  EXPECT_EQ(world_.started, (std::vector<std::string>{plan_.app, plan_.folder}));
}

TEST_F(Installer, TestComputerAnswersWithoutAnyBox) {
  const fs::path placed = dir_.path() / "check" / "quillmere-setup.exe";
  Write(placed, "MZ build 145");
  run_.program = base::PathText(placed);
  env_ = {{"QUILLMERE_NO_COUNTS", "1"}, {"QUILLMERE_SETUP_ANSWER", "no"}};
  EXPECT_EQ(RunInstaller(world_, run_), 0);
  EXPECT_TRUE(world_.events.empty());

  // "yes", from a release folder it names, with a newer build that is installed instead.
  const std::string newer = "MZ build 146";
  Write(dir_.path() / "release" / "x64.exe", newer);
  Write(dir_.path() / "release" / "latest.json",
        signer_.Latest(146, {{"amd64", {Sha(newer), int64_t(newer.size()), "x64.exe"}}}, "1.109.0"));
  env_ = {{"QUILLMERE_NO_COUNTS", "1"}, {"QUILLMERE_SETUP_ANSWER", "yes"},
          {"QUILLMERE_FROM", base::PathText(dir_.path() / "release")}};
  world_.start_fails = base::Error("no such program");
  EXPECT_EQ(RunInstaller(world_, run_), 1);
  EXPECT_TRUE(world_.told.empty()) << world_.told[0].first;
  EXPECT_EQ(base::ReadFile(winpath::OnDisk(plan_.app)).value_or(""), newer);
  EXPECT_EQ(world_.fake_machine.entry->back().text, "1.109.0");
  EXPECT_TRUE(Logged("installer: Quillmere is installed, but didn't start. Start it from the Start menu. (no such "
                     "program)"));
  EXPECT_TRUE(Logged("installer: Quillmere for Windows 1.108.0 (build 145) for amd64, from " +
                     winpath::Dir(base::PathText(placed)) + " (answered by the test computer: QUILLMERE_SETUP_ANSWER)"));
}

TEST_F(Installer, FailedInstallOrStartIsShownAfterTheProgressWindowCloses) {
  world_.fake_machine.fail.emplace("Shortcut", base::Error("CoCreateInstance: 0x80040154"));
  EXPECT_EQ(RunInstaller(world_, run_), 1);
  ASSERT_EQ(world_.told.size(), 1u);
  EXPECT_EQ(world_.told[0].first,
            "Quillmere couldn't be installed. Open the download again to try once more. (the Start menu: "
            "CoCreateInstance: 0x80040154)");
  const auto closed = std::find(world_.events.begin(), world_.events.end(), "progress closed");
  const auto tell = std::find(world_.events.begin(), world_.events.end(), "tell");
  EXPECT_LT(closed, tell);
  EXPECT_EQ(std::count(world_.events.begin(), world_.events.end(), "start"), 0);

  FakeWorld second;
  second.folders = world_.folders;
  second.start_fails = base::Error("access denied");
  EXPECT_EQ(RunInstaller(second, run_), 1);
  ASSERT_EQ(second.told.size(), 1u);
  EXPECT_EQ(second.told[0], std::make_pair(std::string("Quillmere is installed, but didn't start. Start it from the "
                                                       "Start menu. (access denied)"),
                                           true));
}

class Uninstaller : public ::testing::Test {
 protected:
  Uninstaller() {
    local_ = base::PathText(dir_.path() / "Local");
    plan_ = NewPlan(local_, base::PathText(dir_.path() / "Roaming"));
    Write(winpath::OnDisk(plan_.app), "MZ");
    run_.env = [this](const std::string& name) {
      if (name == "LOCALAPPDATA") return local_;
      if (name == "APPDATA") return base::PathText(dir_.path() / "Roaming");
      return std::string();
    };
    run_.program = plan_.app;
    run_.machine = &machine_;
    run_.tell = [this](const std::string& text, bool warning) { told_.emplace_back(text, warning); };
  }
  int Run(std::vector<std::string> args) {
    run_.args = std::move(args);
    return UninstallCommand(run_, out_, err_);
  }

  base::TempDir dir_;
  std::string local_;
  Plan plan_;
  testing::FakeMachine machine_;
  UninstallRun run_;
  std::vector<std::pair<std::string, bool>> told_;
  std::ostringstream out_, err_;
};

// These run only where the temporary folder is an absolute Windows path.
bool WindowsPaths(const std::string& p) { return winpath::IsAbs(p); }

TEST_F(Uninstaller, OutcomeOnTheConsoleOrInABox) {
  if (!WindowsPaths(local_)) {
    // Linux folders are no Windows AppData folders: nothing is removed, and the command says so.
    run_.has_console = true;
    EXPECT_EQ(Run({}), 1);
    EXPECT_EQ(out_.str(),
              "Nothing was removed: this user's LOCALAPPDATA and APPDATA folders aren't set as full paths.\n");
    EXPECT_TRUE(fs::exists(winpath::OnDisk(plan_.app)));
    return;
  }
  run_.has_console = true;
  EXPECT_EQ(Run({"--quiet"}), 0);
  EXPECT_EQ(out_.str(), "Quillmere is removed from this PC.\n");
  EXPECT_FALSE(fs::exists(winpath::OnDisk(plan_.folder)));
  EXPECT_TRUE(told_.empty());

  run_.has_console = false;
  machine_.fail.emplace("DeleteUninstallEntry", base::Error("access denied"));
  EXPECT_EQ(Run({"--quiet"}), 1);
  EXPECT_TRUE(told_.empty());
  EXPECT_EQ(Run({}), 1);
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(told_[0], std::make_pair(std::string("Quillmere is removed from this PC, but not all of it: access denied"),
                                     true));
}

TEST_F(Uninstaller, BadFlagsAndAForeignFolder) {
  EXPECT_EQ(Run({"--loud"}), 2);
  EXPECT_NE(err_.str().find("usage: quillmere-host uninstall [--quiet]"), std::string::npos);
  EXPECT_EQ(Run({"extra"}), 2);
  run_.env = [](const std::string& name) {
    return name == "LOCALAPPDATA" ? std::string("C:\\Elsewhere") : std::string("C:\\Roaming");
  };
  EXPECT_EQ(Run({}), 1);
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(told_[0], std::make_pair(std::string("Nothing was removed: C:\\Elsewhere\\Programs\\Quillmere isn't where "
                                                 "Quillmere is installed for this user."),
                                     true));
  EXPECT_TRUE(fs::exists(winpath::OnDisk(plan_.app)));
}

class CompletingInstall : public Installer {
 protected:
  base::Status Complete(const update::Manifest& m, const StartCheck& starts) {
    const Source s = NewSource(base::PathText(dir_.path() / "release"), "ua", signer_.Public(), nullptr);
    return CompleteInstall(s.client, m, plan_.app, 145, "amd64", starts);
  }
  update::Manifest Publish(std::map<std::string, update::File> files, int64_t build = 145) {
    Write(dir_.path() / "release" / "latest.json", signer_.Latest(build, files, "1.108.0"));
    const Source s = NewSource(base::PathText(dir_.path() / "release"), "ua", signer_.Public(), nullptr);
    auto m = s.client.Latest(base::Context::Background(), signer_.Public());
    EXPECT_TRUE(m) << m.error().message();
    return *m;
  }
};

TEST_F(CompletingInstall, TheCommandLineProgramComesWhenMissing) {
  Write(winpath::OnDisk(plan_.app), "MZ app");
  const std::string cli = "MZ cli 145";
  Write(dir_.path() / "release" / "cli.exe", cli);
  int checks = 0;
  const StartCheck answers = [&](const fs::path& p, int64_t build) -> base::Status {
    ++checks;
    if (build != 145 || base::ReadFile(p).value_or("") != cli) return base::Fail("says another build");
    return {};
  };
  // No "-cli" file in the release: nothing, and no failure.
  EXPECT_TRUE(Complete(Publish({}), answers));
  EXPECT_FALSE(fs::exists(winpath::OnDisk(plan_.cli)));
  // Another build's manifest: nothing.
  const auto other = Publish({{"amd64-cli", {Sha(cli), int64_t(cli.size()), "cli.exe"}}}, 146);
  EXPECT_TRUE(Complete(other, answers));
  EXPECT_FALSE(fs::exists(winpath::OnDisk(plan_.cli)));

  const auto m = Publish({{"amd64-cli", {Sha(cli), int64_t(cli.size()), "cli.exe"}}});
  EXPECT_TRUE(Complete(m, answers));
  EXPECT_EQ(base::ReadFile(winpath::OnDisk(plan_.cli)).value_or(""), cli);
  EXPECT_TRUE(Logged("update: the command-line program (quillmere-host.exe) the install didn't get is in place"));
  // In place and answering: nothing is downloaded.
  checks = 0;
  fs::remove(dir_.path() / "release" / "cli.exe");
  EXPECT_TRUE(Complete(m, answers));
  EXPECT_EQ(checks, 1);

  // One in place that names another build is replaced; a download that doesn't start is refused and removed.
  Write(winpath::OnDisk(plan_.cli), "MZ cli 140");
  auto s = Complete(m, answers);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("quillmere-host.exe: ")) << s.error().message();
  EXPECT_EQ(base::ReadFile(winpath::OnDisk(plan_.cli)).value_or(""), "MZ cli 140");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(winpath::OnDisk(plan_.folder))) names.insert(base::PathText(e.path().filename()));
  EXPECT_EQ(names, (std::set<std::string>{"Quillmere.exe", "quillmere-host.exe"}));
}

}  // namespace
}  // namespace quillmere::wininstall
