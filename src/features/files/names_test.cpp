/*
 * Checks the name rules on plain strings, then the moves on real files in a temporary folder. The
 * Names tests touch no disk: Unique is given a function to ask in place of a folder. PlaceTest
 * makes a folder for part files before a test and removes the whole tree afterwards.
 */
#include "features/files/names.h"

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::files {
namespace {

namespace fs = std::filesystem;

TEST(Names, SanitizeMakesSafeNames) {
  struct {
    std::string in, out;
  } cases[] = {
      {"a/b\\c.txt", "c.txt"},
      {"con.txt", "con_.txt"},
      {"CON .txt", "CON_.txt"},
      {"COM1.log", "COM1_.log"},
      {"COM10.log", "COM10.log"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"NUL.tar.gz", "NUL_.tar.gz"},
      {"lpt\u00B9", "lpt\u00B9_"},
      {"CON", "CON_"},
      {" . . ", "file"},
      {"", "file"},
      {".env", "env"},
      {"notes. . ", "notes"},
      {"a:b*c?\"d<e>f|g", "a_b_c__d_e_f_g"},
      {"evil\u202Etxt.exe", "eviltxt.exe"},
      {"tab\there", "tabhere"},
      {std::string("bad\xff") + ".txt", "bad\uFFFD.txt"},
      {"..", "file"},
      {"../../etc/passwd", "passwd"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.out) << c.in;
}

TEST(Names, LongNamesAreCutBetweenCharactersKeepingTheExtension) {
  std::string name;
  while (name.size() < 296) name += "\u00E9";  // two bytes each
  name += ".pdf";
  // 300 bytes go in. The limit of 180 less 4 for .pdf leaves 176, which is 88 whole two-byte
  // characters.
  const std::string s = Sanitize(name);
  EXPECT_LE(s.size(), 180u);
  EXPECT_EQ(s.substr(s.size() - 4), ".pdf");
  EXPECT_EQ((s.size() - 4) % 2, 0u);  // never inside a character
  // The first 176 bytes of the stem are all spaces, so trimming leaves nothing and "file" takes
  // their place; the x lies past the cut.
  EXPECT_EQ(CapBytes(std::string(200, ' ') + "x.txt", 180), "file.txt");
}

TEST(Names, SplitAndUnique) {
  struct {
    std::string name, stem, ext;
  } splits[] = {{"archive.tar.gz", "archive.tar", "gz"},
                {".bashrc", ".bashrc", ""},
                {"x." + std::string(17, 'e'), "x." + std::string(17, 'e'), ""},
                {"a.b c", "a.b c", ""},
                {"noext", "noext", ""}};
  // Seventeen characters after the dot are one too many for an extension, and a space rules one
  // out, so those names stay whole.
  for (const auto& c : splits) {
    auto [stem, ext] = Split(c.name);
    EXPECT_EQ(stem, c.stem) << c.name;
    EXPECT_EQ(ext, c.ext) << c.name;
  }
  std::set<std::string> taken = {"photo.jpg", "photo 2.jpg", "archive.tar.gz", "a.b c"};
  auto exists = [&](const std::string& n) { return taken.count(n) > 0; };
  EXPECT_EQ(Unique("photo.jpg", exists), "photo 3.jpg");
  EXPECT_EQ(Unique("archive.tar.gz", exists), "archive.tar 2.gz");
  EXPECT_EQ(Unique("a.b c", exists), "a.b c 2");
  EXPECT_EQ(Unique("new.txt", exists), "new.txt");
  // Each candidate is refused, so this reaches the random number. Its digits vary, hence the check
  // of both ends and of a length above the six of "x " and ".txt".
  const std::string full = Unique("x.txt", [](const std::string&) { return true; });
  EXPECT_TRUE(full.rfind("x ", 0) == 0 && full.size() > 6 && full.substr(full.size() - 4) == ".txt") << full;
}

class PlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    fs::create_directories(dir_ / "in");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The path is the same each time: a successful Place has moved the last part away, and after a
  // failed one the file is overwritten.
  fs::path Part(const std::string& text) {
    fs::path p = dir_ / "in" / "x.part";
    std::ofstream(p) << text;
    return p;
  }
  base::TempDir temp_{"qm-files-place"};
  fs::path dir_;
};

TEST_F(PlaceTest, PlacesUnderAFreeNameAndNeverReplaces) {
  const fs::path out = dir_ / "Downloads" / "Quillmere";
  auto first = Place(Part("one"), out, "photo.jpg");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->filename(), "photo.jpg");
  EXPECT_FALSE(fs::exists(dir_ / "in" / "x.part"));
  // A dangling link holds its name too.
  std::error_code ec;
  // "photo 2.jpg" points at nothing, and a check that followed links would call the name free.
  // Place must go on to "photo 3.jpg".
  fs::create_symlink(dir_ / "nowhere", out / "photo 2.jpg", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here";
  auto second = Place(Part("two"), out, "photo.jpg");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "photo 3.jpg");
  EXPECT_EQ(*base::ReadFile(*first), "one");
  EXPECT_EQ(*base::ReadFile(*second), "two");
  EXPECT_EQ(fs::status(*second).permissions() & fs::perms::all, fs::perms(0644));
  auto con = Place(Part("three"), out, "con.txt");
  ASSERT_TRUE(con);
  EXPECT_EQ(con->filename(), "con_.txt");
  // The target's parent is out/.. and not out, so Place fails before the move.
  EXPECT_FALSE(Place(Part("four"), out, "../escape.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "Downloads" / "escape.txt"));
}

TEST_F(PlaceTest, MovingOntoATakenNameFails) {
  std::ofstream(dir_ / "taken") << "mine";
  auto st = MoveNoReplace(Part("new"), dir_ / "taken");
  ASSERT_FALSE(st);
  EXPECT_TRUE(AlreadyExists(st.error()));
  EXPECT_EQ(*base::ReadFile(dir_ / "taken"), "mine");
  // A refused move must leave the part in place, since Place tries again with the same one.
  EXPECT_TRUE(fs::exists(dir_ / "in" / "x.part"));
}

TEST_F(PlaceTest, FreeBytesAsksTheNearestFolderThatExists) {
  // None of the three folders exists, so the answer comes from dir_.
  EXPECT_GT(FreeBytes(dir_ / "not" / "yet" / "made"), 0);
}

}  // namespace
}  // namespace quillmere::files
