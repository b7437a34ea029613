// The install's and the uninstall's steps over a fake machine, in a temporary folder.

#include "platform/windows/wininstall/install.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"
#include "platform/windows/wininstall/fake_machine.h"
#include "platform/windows/wininstall/winpath.h"

namespace quillmere::wininstall {
namespace {

namespace fs = std::filesystem;
using testing::FakeMachine;

// Makes the parent folders first, so a test can name a deep path that doesn't exist yet.
void Write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Gives each test its own temporary folder, a plan laid out inside it, a fake machine and a log.
// File steps touch the real disk there; the system's calls end in machine_, where the tests read
// them back.
class InstallSteps : public ::testing::Test {
 protected:
  InstallSteps() { Write(installer_, "MZ build 145"); }
  const fs::path Disk(const std::string& p) { return winpath::OnDisk(p); }
  // An unreadable or missing file reads as "(none)", so a comparison fails with a visible text
  // instead of a crash.
  std::string Read(const std::string& p) { return base::ReadFile(Disk(p)).value_or("(none)"); }
  std::set<std::string> InFolder() {
    std::set<std::string> out;
    std::error_code ec;
    // With the error code, a missing folder gives an empty set rather than an exception.
    for (const auto& e : fs::directory_iterator(Disk(plan_.folder), ec)) out.insert(base::PathText(e.path().filename()));
    return out;
  }
  base::Status Run(const Programs& p) {
    return Install(machine_, p, [this](const std::string& l) { log_.push_back(l); }, plan_, "See and control");
  }

  base::TempDir dir_;
  // Must stay declared after dir_: members are initialized in order, and both this and plan_ read
  // dir_.path().
  fs::path installer_ = dir_.path() / "Downloads" / "quillmere-setup-ABCDE-FGHJK.exe";
  Plan plan_ = NewPlan(base::PathText(dir_.path() / "Local"), base::PathText(dir_.path() / "Roaming"));
  FakeMachine machine_;
  std::vector<std::string> log_;
};

TEST_F(InstallSteps, FreshInstallThenTheSameBuildAgain) {
  // Not expandable, unlike PathValue's default, so the check further down shows that the flag is
  // carried over rather than reset.
  machine_.path = PathValue{"C:\\Windows", false};
  // The true marks the program as the user's own installer, which Install copies instead of
  // moving.
  const Programs own{base::PathText(installer_), true, "1.108.0", {}};
  ASSERT_TRUE(Run(own));
  EXPECT_EQ(Read(plan_.app), "MZ build 145");
  EXPECT_EQ(Read(plan_.icon), "icon bytes");
  EXPECT_TRUE(fs::exists(installer_)) << "the installer stays where it was";
  // The exact set also proves that the temporary ".new-" copy is gone after the swap.
  EXPECT_EQ(InFolder(), (std::set<std::string>{"Quillmere.exe", "Quillmere.ico"}));
  ASSERT_EQ(machine_.shortcuts.size(), 1u);
  EXPECT_EQ(machine_.shortcuts[0].link, plan_.shortcut);
  EXPECT_EQ(machine_.shortcuts[0].target, plan_.app);
  EXPECT_EQ(machine_.shortcuts[0].folder, plan_.folder);
  EXPECT_EQ(machine_.shortcuts[0].icon, plan_.icon);
  EXPECT_EQ(machine_.shortcuts[0].description, "See and control");
  EXPECT_TRUE(machine_.signs_in[plan_.app]);
  // A plain string Path stays a plain string.
  EXPECT_EQ(machine_.path->text, "C:\\Windows;" + plan_.folder);
  EXPECT_FALSE(machine_.path->expandable);
  EXPECT_EQ(machine_.changed, std::vector<std::string>{"Environment"});
  EXPECT_EQ(machine_.entry, plan_.UninstallValues("1.108.0"));
  EXPECT_TRUE(log_.empty());

  // The same build again: the running copy is left alone, everything else is written again.
  machine_.running = 1;
  // Cleared so that what is found after the second run can only come from that run.
  machine_.shortcuts.clear();
  machine_.entry.reset();
  ASSERT_TRUE(Run(own));
  EXPECT_EQ(log_, std::vector<std::string>{"install: this build is installed already: the copy running stays as it is"});
  // Still 1: StopRunning isn't reached when the installed build is the same.
  EXPECT_EQ(machine_.running, 1);
  EXPECT_EQ(machine_.shortcuts.size(), 1u);
  EXPECT_TRUE(machine_.entry);
  // The Path already ends with the folder: not written again, no broadcast.
  EXPECT_EQ(machine_.path_writes, 1);
  // One broadcast in total, the one from the first run, since SetUserPath returns before writing
  // when the text is unchanged.
  EXPECT_EQ(machine_.changed.size(), 1u);
}

TEST_F(InstallSteps, OverARunningOlderCopy) {
  // Lays out an older install: both programs, plus the remains of a download that was never
  // finished.
  Write(Disk(plan_.app), "MZ build 140");
  Write(Disk(plan_.cli), "MZ cli 140");
  Write(Disk(plan_.folder) / ".Quillmere.exe.new-abandoned", "half");
  machine_.running = 2;
  // A downloaded build beside the target, as the release download leaves it.
  const std::string fresh = winpath::Join(plan_.folder, ".Quillmere.exe.new-0123");
  Write(Disk(fresh), "MZ build 146");
  // With false the file at fresh is itself swapped in. It already lies in the program folder, so
  // no second copy is made.
  ASSERT_TRUE(Run({fresh, false, "1.109.0", {}}));
  EXPECT_EQ(log_, std::vector<std::string>{"install: stopped 2 Quillmere running from " + plan_.folder});
  EXPECT_EQ(Read(plan_.app), "MZ build 146");
  // The old file set aside and the unfinished download are cleaned away; the command-line program stays.
  EXPECT_EQ(InFolder(), (std::set<std::string>{"Quillmere.exe", "Quillmere.ico", "quillmere-host.exe"}));
  // Relies on UninstallValues putting DisplayVersion last; a value added after it would break this
  // check.
  EXPECT_EQ(machine_.entry->back(), (Value{"DisplayVersion", "1.109.0", 0, false}));
  // A user without a Path gets an expandable one holding the folder alone.
  EXPECT_EQ(machine_.path->text, plan_.folder);
  EXPECT_TRUE(machine_.path->expandable);
}

// Makes one machine call fail at a time and checks the step's name that Install puts before the
// error.
TEST_F(InstallSteps, FirstFailureEndsItWithItsStep) {
  struct Case {
    const char* call;
    const char* message;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Shortcut", "the Start menu: no shell"},
           {"SetStartAtSignIn", "starting at sign-in: no shell"},
           {"ReadUserPath", "the PATH: no shell"},
           {"WriteUserPath", "the PATH: no shell"},
           {"WriteUninstallEntry", "Settings \u203a Apps: no shell"},
       }) {
    // A new fake for each case keeps one failure from reaching the next. The disk is shared,
    // though: the first case already puts the program in place, so later ones find the same build
    // and go straight to the steps after the swap.
    FakeMachine m;
    m.fail.emplace(c.call, base::Error("no shell"));
    auto s = Install(m, {base::PathText(installer_), true, "1", {}}, [](const std::string&) {}, plan_, "");
    ASSERT_FALSE(s) << c.call;
    EXPECT_EQ(s.error().message(), c.message);
    // Holds for every case because the entry is the last step, and in the last case that very call
    // fails.
    EXPECT_EQ(m.entry.has_value(), false) << c.call;
  }
  // The source doesn't exist, so CopyBeside fails on reading it, before anything is swapped.
  auto missing = Run({base::PathText(dir_.path() / "gone.exe"), true, "1", {}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("copying the app: ")) << missing.error().message();
  // The program folder is a file: nothing can go there.
  const Plan blocked = NewPlan(base::PathText(installer_), base::PathText(dir_.path() / "Roaming"));
  // The plan's root is the installer file, so create_directories can't make a folder below it and
  // Install ends at its first step.
  auto s = Install(machine_, {base::PathText(installer_), true, "1", {}}, [](const std::string&) {}, blocked, "");
  EXPECT_FALSE(s);
}

TEST_F(InstallSteps, UninstallDoesEveryStepAndKeepsEachFailure) {
  ASSERT_TRUE(Run({base::PathText(installer_), true, "1.108.0", {}}));
  // Put there by hand, as are the data below, so that the uninstall has real files to remove.
  Write(Disk(plan_.shortcut), "lnk");
  Write(Disk(plan_.data) / "pairing.json", "{}");
  // The folder sits between two others, to show that just its own part and one separator go:
  // "C:\A;folder;C:\B" becomes "C:\A;C:\B".
  machine_.path = PathValue{"C:\\A;" + plan_.folder + ";C:\\B", true};
  machine_.running = 1;
  ASSERT_TRUE(Uninstall(machine_, plan_, [this](const std::string& l) { log_.push_back(l); }));
  EXPECT_EQ(log_, std::vector<std::string>{"uninstall: stopped 1 Quillmere running from " + plan_.folder});
  EXPECT_FALSE(machine_.signs_in[plan_.app]);
  EXPECT_FALSE(machine_.entry);
  EXPECT_EQ(machine_.path->text, "C:\\A;C:\\B");
  for (const auto& p : {plan_.shortcut, plan_.data, plan_.folder}) EXPECT_FALSE(fs::exists(Disk(p))) << p;
  // Removed at once: the removal script isn't started.
  EXPECT_TRUE(machine_.removals.empty());

  // Again, with everything already gone and two steps failing: both told, the others still done.
  machine_.fail.emplace("DeleteUninstallEntry", base::Error("access denied"));
  machine_.fail.emplace("SetStartAtSignIn", base::Error("no Run key"));
  machine_.path = PathValue{plan_.folder, true};
  // The shortcut, data and program folder are missing by now, which counts as no failure; only the
  // two planted errors may come back.
  auto s = Uninstall(machine_, plan_, [](const std::string&) {});
  ASSERT_FALSE(s);
  // The order is that of Uninstall's steps, sign-in before the entry, not the order in which the
  // failures were planted.
  EXPECT_EQ(s.error().message(), "no Run key\naccess denied");
  const auto* joined = s.error().As<Joined>();
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(joined->errors.size(), 2u);
  // The Path was still cleaned after both failures, and a Path holding the folder alone ends up
  // empty.
  EXPECT_EQ(machine_.path->text, "");
}

#ifndef _WIN32
TEST_F(InstallSteps, FolderThatOutlivesTheCallIsLeftToTheScript) {
  // A folder that can't be removed now: here, one whose parent lets nothing be removed.
  if (geteuid() == 0) GTEST_SKIP() << "root removes anything";
  Write(Disk(plan_.app), "MZ");
  // Read and execute let the folder be listed and entered, but without write permission the
  // program inside can't be unlinked, so remove_all leaves it there.
  fs::permissions(Disk(plan_.folder), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(RemoveLater(machine_, plan_.folder));
  // Given back so that the temporary folder can be cleared when the test ends.
  fs::permissions(Disk(plan_.folder), fs::perms::owner_all);
  EXPECT_EQ(machine_.removals, std::vector<std::string>{plan_.folder});
}
#endif

// Upper-case input checks the lowercasing; unknown and empty values must both give the empty word.
TEST(Architecture, Words) {
  for (auto [value, word] : std::initializer_list<std::pair<const char*, const char*>>{
           {"AMD64", "amd64"}, {"ARM64", "arm64"}, {"x86", ""}, {"IA64", ""}, {"", ""}}) {
    EXPECT_EQ(ArchitectureWord(value), word) << value;
  }
}

}  // namespace
}  // namespace quillmere::wininstall
