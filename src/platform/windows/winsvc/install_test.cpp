#include "platform/windows/winsvc/install.h"

#include <sstream>

#include <gtest/gtest.h>

#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"
#include "platform/windows/winsvc/fake_machine.h"

namespace quillmere::winsvc {
namespace {

namespace fs = std::filesystem;

class InstallTest : public ::testing::Test {
 protected:
  base::TempDir temp{"qm-install"};
  FakeMachine m{temp.path()};
  std::ostringstream out;

  bool Called(std::string_view prefix) const {
    return std::any_of(m.calls.begin(), m.calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
  }
  fs::path Program() { return m.ProgramDir() / "quillmere-host.exe"; }
  std::string Sys(std::string_view tool) { return base::PathText(m.SystemDir() / base::PathFromText(tool)); }
};

TEST_F(InstallTest, AFreshInstallCopiesRegistersOpensThePortAndStarts) {
  InstallArgs args;
  args.global = {"-port", "52800"};
  args.port = 52800;
  args.counts_off = [](const fs::path& dir) { return base::WriteFileAtomic(dir / "counts-off", "off\n", 0600); };
  ASSERT_TRUE(Install(m, args, out)) << out.str();
  EXPECT_EQ(*base::ReadFile(Program()), "new build");
  ASSERT_TRUE(m.spec);
  EXPECT_EQ(m.spec->command_line, "\"" + base::PathText(Program()) + "\" -port 52800 service run");
  EXPECT_EQ(m.spec->description, kDescription);
  EXPECT_TRUE(fs::exists(m.DataDir() / "counts-off"));
  EXPECT_TRUE(Called(Sys("netsh.exe") + " advfirewall firewall add rule name=Quillmere dir=in "
                     "action=allow program=" + base::PathText(Program()) + " protocol=TCP localport=52800 enable=yes "
                     "profile=any description=Lets your paired phone link to Quillmere on this network."));
  EXPECT_TRUE(Called(Sys("taskkill.exe") + " /F /IM Quillmere.exe /FI PID ne 4242"));
  EXPECT_EQ(m.ReadDword(kPolicyKey, kPolicyValue), 1u);
  EXPECT_EQ(m.ReadString(kOwnKey, kSasBefore), "none");
  EXPECT_EQ(m.state, State::kRunning);
  const std::string want =
      "Program: " + base::PathText(Program()) + "\nPairings and logs: " + base::PathText(m.DataDir()) +
      " (the system and administrators only)\nAnonymous setup counts: off (QUILLMERE_NO_COUNTS)\n"
      "The Quillmere service is installed and running. Pair a phone: \"" + base::PathText(Program()) + "\" pair\n";
  EXPECT_EQ(out.str(), want);
}

TEST_F(InstallTest, InstallingTwiceKeepsWhatTheFirstSawAndUpdatesTheCommandLine) {
  ASSERT_TRUE(base::WriteFileAtomic(temp.path() / "user-pairing.json", "{\"mine\":1}", 0600));
  m.WriteDword(kPolicyKey, kPolicyValue, 2);
  InstallArgs args;
  args.pairings = temp.path() / "user-pairing.json";
  ASSERT_TRUE(Install(m, args, out));
  EXPECT_EQ(m.ReadDword(kPolicyKey, kPolicyValue), 3u);
  EXPECT_EQ(m.ReadDword(kOwnKey, kSasBefore), 2u);
  EXPECT_EQ(*base::ReadFile(m.DataDir() / "pairing.json"), "{\"mine\":1}");

  // The second run, from the installed program, with pairings of the service's own and a new port.
  ASSERT_TRUE(base::WriteFileAtomic(m.DataDir() / "pairing.json", "{\"service\":1}", 0600));
  m.WriteDword(kPolicyKey, kPolicyValue, 0);
  m.self = Program();
  m.calls.clear();
  args.global = {"-port", "1234"};
  args.port = 1234;
  ASSERT_TRUE(Install(m, args, out));
  EXPECT_EQ(m.calls.front(), "stop");
  EXPECT_TRUE(Called("update"));
  EXPECT_FALSE(Called("create"));
  EXPECT_EQ(m.spec->command_line, "\"" + base::PathText(Program()) + "\" -port 1234 service run");
  EXPECT_EQ(*base::ReadFile(m.DataDir() / "pairing.json"), "{\"service\":1}");
  EXPECT_EQ(m.ReadDword(kOwnKey, kSasBefore), 2u);  // the first install's
  EXPECT_EQ(m.state, State::kRunning);

  // Uninstalling puts the policy back as the first install found it.
  ASSERT_TRUE(Uninstall(m, false, out));
  EXPECT_EQ(m.ReadDword(kPolicyKey, kPolicyValue), 2u);
  EXPECT_FALSE(m.KeyExists(kOwnKey));
}

TEST_F(InstallTest, TheFirewallStepSaysWhyAndGoesOn) {
  struct Case {
    int64_t port;
    bool relay_only, fails;
    std::string said;
  };
  const std::vector<Case> cases = {
      {0, false, false, "The firewall rule wasn't added (port 0): phones on the same Wi-Fi link through the relay instead.\n"},
      {70000, false, false, "The firewall rule wasn't added (port 70000)"},
      {52701, false, true, "The firewall rule wasn't added (exit status 1: The requested operation requires elevation.)"},
      {52701, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    FakeMachine fresh{temp.path() / std::to_string(c.port + c.fails + c.relay_only)};
    fresh.firewall_fails = c.fails;
    std::ostringstream said;
    InstallArgs args;
    args.port = c.port;
    args.relay_only = c.relay_only;
    ASSERT_TRUE(Install(fresh, args, said));
    EXPECT_EQ(fresh.state, State::kRunning);
    if (!c.said.empty()) {
      EXPECT_NE(said.str().find(c.said), std::string::npos) << said.str();
    }
    const bool added = std::any_of(fresh.calls.begin(), fresh.calls.end(),
                                   [](const std::string& l) { return l.find(" add rule ") != std::string::npos; });
    EXPECT_EQ(added, !c.relay_only && c.port == 52701);
    // An earlier rule goes first, unless the port was refused before anything ran.
    EXPECT_EQ(c.relay_only || c.port == 52701, std::any_of(fresh.calls.begin(), fresh.calls.end(),
                            [](const std::string& l) { return l.ends_with("netsh.exe advfirewall firewall delete rule name=Quillmere"); }));
  }
}

TEST_F(InstallTest, EveryStepNeedsAnAdministrator) {
  m.elevated = false;
  auto i = Install(m, {}, out);
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().message(),
            "installing the service needs an administrator: run it from a terminal started as administrator");
  auto u = Uninstall(m, true, out);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(),
            "removing the service needs an administrator: run it from a terminal started as administrator");
  auto r = ReplaceProgram(m, m.self);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "replacing the installed program needs an administrator");
  EXPECT_TRUE(m.calls.empty());
}

TEST_F(InstallTest, UninstallingWhatWasNeverInstalledStillTidiesUp) {
  m.CreateKey(kOwnKey);
  m.WriteString(kOwnKey, kSasBefore, "none");
  m.WriteDword(kPolicyKey, kPolicyValue, 1);
  fs::create_directories(m.DataDir());
  ASSERT_TRUE(Uninstall(m, true, out));
  EXPECT_EQ(out.str(), "The Quillmere service wasn't installed.\nDeleted " + base::PathText(m.DataDir()) +
                           ": every phone pairs again after a new install.\n");
  EXPECT_TRUE(Called(Sys("netsh.exe") + " advfirewall firewall delete rule name=Quillmere"));
  EXPECT_FALSE(m.ReadDword(kPolicyKey, kPolicyValue));  // there was none before
  EXPECT_FALSE(fs::exists(m.DataDir()));

  std::ostringstream kept;
  m.exists = true;
  ASSERT_TRUE(Uninstall(m, false, kept));
  EXPECT_EQ(kept.str(), "The Quillmere service is removed.\nThe pairings are kept in " + base::PathText(m.DataDir()) +
                            " (add --purge to delete them).\n");
}

TEST_F(InstallTest, StatusIsOneSentenceForEachState) {
  EXPECT_EQ(Status(m), "The Quillmere service isn't installed: Quillmere stops at the lock screen, UAC questions and "
                       "programs run as administrator.");
  m.exists = true;
  EXPECT_EQ(Status(m), "The Quillmere service is installed but not running (start it: sc start Quillmere).");
  m.state = State::kRunning;
  EXPECT_EQ(Status(m), "The Quillmere service is running: the lock screen, UAC questions and programs run as "
                       "administrator are reachable from a paired phone.");
  m.query_fails = true;
  EXPECT_EQ(Status(m), "The Quillmere service is installed.");
}

TEST_F(InstallTest, TheServiceRunsOnlyTheInstalledProgramAndOnlyWhileRunning) {
  fs::create_directories(m.ProgramDir());
  ASSERT_TRUE(ReplaceFile(m.self, Program()));
  m.exists = true;
  EXPECT_FALSE(RunsOn(m, Program()));  // stopped
  m.state = State::kRunning;
  EXPECT_TRUE(RunsOn(m, Program()));
  EXPECT_TRUE(RunsOn(m, Program().parent_path() / "." / "quillmere-host.exe"));
  EXPECT_FALSE(RunsOn(m, m.self));  // a copy elsewhere
  m.query_fails = true;
  EXPECT_FALSE(RunsOn(m, Program()));
  m.query_fails = false;
  m.exists = false;
  EXPECT_FALSE(RunsOn(m, Program()));
}

TEST_F(InstallTest, AReplacementMovesTheOldAsideAndPutsItBackWhenTheCopyFails) {
  const fs::path target = temp.path() / "target.exe";
  ASSERT_TRUE(base::WriteFileAtomic(target, "old", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(temp.path() / "target.exe.old", "older", 0755));
  ASSERT_TRUE(ReplaceFile(m.self, target));
  EXPECT_EQ(*base::ReadFile(target), "new build");
  EXPECT_FALSE(fs::exists(temp.path() / "target.exe.old"));

  EXPECT_FALSE(ReplaceFile(temp.path() / "missing.exe", target));
  EXPECT_EQ(*base::ReadFile(target), "new build");
}

}  // namespace
}  // namespace quillmere::winsvc
