/*
 * Runs the update's file moves on small text files in temporary folders, with the contents showing
 * which build ended up under which name. Identity is compared as well where it matters that a file
 * was renamed and not copied. The tests that run a program use shell scripts and are left out on
 * Windows.
 */
#include "net/update/files.h"

#include <gtest/gtest.h>

#include <set>

#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::update {
namespace {

// A failed ASSERT_TRUE returns from Put alone; the test goes on with the failure recorded.
void Put(const fs::path& p, const std::string& text) { ASSERT_TRUE(base::WriteFileAtomic(p, text, 0644)); }
std::string Read(const fs::path& p) { return base::ReadFile(p).value_or("(none)"); }

TEST(Switch, OffOnlyWhenTheFileSaysOff) {
  base::TempDir dir;
  EXPECT_TRUE(Enabled(dir.path()));  // no file
  struct Case {
    std::string text;
    bool on;
  };
  // Trimming turns "  off\r\n\n" into "off", but the comparison keeps case, so "OFF" leaves
  // updates on, as does an empty file.
  for (const Case& c : {Case{"off", false}, Case{"  off\r\n\n", false}, Case{"OFF", true}, Case{"no", true},
                        Case{"on\n", true}, Case{"", true}}) {
    Put(dir.path() / "autoupdate", c.text);
    EXPECT_EQ(Enabled(dir.path()), c.on) << c.text;
  }
  ASSERT_TRUE(SetEnabled(dir.path(), false));
  EXPECT_EQ(Read(dir.path() / "autoupdate"), "off\n");
  EXPECT_FALSE(Enabled(dir.path()));
#ifndef _WIN32
  // Put made this file with 0644, so SetEnabled has to narrow the mode of a file that is already
  // there.
  EXPECT_EQ(fs::status(dir.path() / "autoupdate").permissions() & fs::perms::all, fs::perms(0600));
#endif
  ASSERT_TRUE(SetEnabled(dir.path(), true));
  EXPECT_EQ(Read(dir.path() / "autoupdate"), "on\n");
}

TEST(Swap, TheOldBuildStaysBesideAndComesBack) {
  base::TempDir dir;
  const fs::path program = dir.path() / "Quillmere.exe", fresh = dir.path() / ".Quillmere.exe.new-1";
  Put(program, "old");
  Put(fresh, "new");
  // Taken before the swap, as the program's path names a different file afterwards.
  const auto at_start = IdentityOf(program);
  ASSERT_TRUE(at_start);
  auto undo = Swap(fresh, program);
  ASSERT_TRUE(undo) << undo.error().message();
  EXPECT_EQ(Read(program), "new");
  EXPECT_EQ(Read(base::PathPlus(program, ".old")), "old");
  EXPECT_EQ(IdentityOf(base::PathPlus(program, ".old")), at_start);  // renamed, the same file
  ASSERT_TRUE((*undo)());
  EXPECT_EQ(Read(program), "old");
  EXPECT_EQ(IdentityOf(program), at_start);
  // The failed build was set aside, not lost.
  int aside = 0;
  // The undo moved "new" to a name ending in nanoseconds, which can't be known here, so it is
  // searched for by prefix. Plain ".old" has gone back to being the program.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (!base::PathText(e.path().filename()).starts_with("Quillmere.exe.old-")) continue;
    ++aside;
    EXPECT_EQ(Read(e.path()), "new");
  }
  EXPECT_EQ(aside, 1);
}

TEST(Swap, AMissingProgramIsPlacedAndHasNothingToPutBack) {
  base::TempDir dir;
  const fs::path program = dir.path() / "quillmere-host.exe", fresh = dir.path() / ".quillmere-host.exe.new-1";
  Put(fresh, "new");
  auto kept = Replace(fresh, program);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
  EXPECT_EQ(Read(program), "new");
  // The empty path from Replace must be refused before the program just placed is moved.
  auto back = PutBackKept(program, *kept);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message(), "there was no build before");
  auto gone = PutBackKept(program, dir.path() / "nothing.old");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("the build before is gone: ")) << gone.error().message();
}

TEST(Swap, AnOldNameThatCannotBeTakenKeepsTheBuildUnderNanoseconds) {
  base::TempDir dir;
  const fs::path program = dir.path() / "Quillmere.exe", fresh = dir.path() / ".Quillmere.exe.new-1";
  Put(program, "old");
  Put(fresh, "new");
  // A folder that is not empty can't be replaced by a rename.
  fs::create_directory(base::PathPlus(program, ".old"));
  // The file inside is what blocks the rename; an empty folder might be replaced on some systems.
  Put(base::PathPlus(program, ".old") / "x", "x");
  auto kept = Replace(fresh, program);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_TRUE(base::PathText(kept->filename()).starts_with("Quillmere.exe.old-")) << *kept;
  EXPECT_EQ(Read(*kept), "old");
  EXPECT_EQ(Read(program), "new");
}

TEST(PutBack, FindsTheBuildThatRanAtStartByIdentity) {
  base::TempDir dir;
  const fs::path program = dir.path() / "Quillmere.exe";
  Put(program, "running");
  // IdentityOf is dereferenced unchecked, which is fine because Put has just made the file.
  const Identity at_start = *IdentityOf(program);
  EXPECT_TRUE(PutBack(program, at_start));  // still in place: nothing to do
  EXPECT_EQ(Read(program), "running");

  // A decoy with the right prefix but another identity: whichever of the two is listed first, the
  // one that ran must be chosen.
  Put(dir.path() / "Quillmere.exe.old-1", "an older one");
  fs::rename(program, dir.path() / "Quillmere.exe.old");
  // The new build vanished (taken by a scanner): the running one comes back.
  ASSERT_TRUE(PutBack(program, at_start));
  EXPECT_EQ(Read(program), "running");

  // "elsewhere" lacks the ".old" prefix, so the search doesn't see it, and the decoy still there
  // must not be taken in its place.
  fs::rename(program, dir.path() / "elsewhere");
  auto none = PutBack(program, at_start);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the build that runs now isn't beside it any more");
}

TEST(CleanUp, RemovesOnlyTheLeftoversOfUpdates) {
  base::TempDir dir;
  const fs::path program = dir.path() / "Quillmere.exe";
  // Near misses are included: the other program's ".new-" file begins with a different name, and
  // "Quillmere.exe.config" shares the name but has no ".old" after it.
  for (const char* name : {"Quillmere.exe", "Quillmere.exe.old", "Quillmere.exe.old-123", ".Quillmere.exe.new-ab",
                           "quillmere-host.exe", ".quillmere-host.exe.new-ab", "Quillmere.exe.config"}) {
    Put(dir.path() / name, name);
  }
  CleanUp(program);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(base::PathText(e.path().filename()));
  EXPECT_EQ(left, (std::set<std::string>{"Quillmere.exe", "quillmere-host.exe", ".quillmere-host.exe.new-ab",
                                          "Quillmere.exe.config"}));
}

TEST(WriteNewFile, NeverOverwrites) {
  base::TempDir dir;
  ASSERT_TRUE(WriteNewFile(dir.path() / "a", "one"));
  EXPECT_FALSE(WriteNewFile(dir.path() / "a", "two"));
  // The second call fails on opening, so no NewFile exists whose destructor could remove the first
  // one's file.
  EXPECT_EQ(Read(dir.path() / "a"), "one");
}

#ifndef _WIN32
TEST(Starts, TheNewBuildMustNameItsBuild) {
  base::TempDir dir;
  // Writes an executable script that stands for a build; it ignores the "version" argument and
  // prints what its body says.
  auto script = [&](const std::string& name, const std::string& body) {
    const fs::path p = dir.path() / base::PathFromText(name);
    Put(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms(0755));
    return p;
  };
  EXPECT_TRUE(Starts(script("good", "echo 'quillmere-host 1.109.0 (build 146)'"), 146));
  // The spaces in front are gone from the expected message, because the output is trimmed before
  // it is quoted.
  auto other = Starts(script("other", "echo '  quillmere-host 1.108.0 (build 145)'"), 146);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "the new build says \"quillmere-host 1.108.0 (build 145)\", not (build 146)");
  // The output names the right build, yet exit status 3 refuses it: the status is looked at before
  // the text.
  auto fails = Starts(script("fails", "echo '(build 146)'; exit 3"), 146);
  ASSERT_FALSE(fails);
  EXPECT_TRUE(fails.error().message().starts_with("the new build doesn't start here: ")) << fails.error().message();
  EXPECT_FALSE(Starts(dir.path() / "missing", 146));
}
#endif

}  // namespace
}  // namespace quillmere::update
