#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"
#include "features/apps/icons.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace quillmere::apps {
namespace {

namespace fs = std::filesystem;

class IconThemes : public testing::Test {
 protected:

  fs::path Put(const fs::path& rel, const std::string& text = "x") {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p;
  }

  base::TempDir temp_{"qm-icons"};
  fs::path root_ = temp_.path();
};

TEST(IconSizes, ScoresPreferTheExactSizeThenScalableThenLargerThenSmaller) {
  const std::pair<const char*, int64_t> cases[] = {
      {"128x128", 0},       {"64x64@2", 0},      {"64x64@2x", 0},   {"scalable", 1},      {"scalable-up-to-32", 1},
      {"256x256", 129},     {"129x129", 2},      {"48x48", 100080}, {"32x32@2", 100064},  {"symbolic", 536870912},
      {"48", 536870912},    {"48x", 536870912},  {"x48", 536870912}, {"48x48@", 536870912}, {"48x48@2y", 536870912},
  };
  for (const auto& [folder, score] : cases) EXPECT_EQ(SizeScore(folder), score) << folder;
}

TEST(DesktopEntries, TheIconOfTheMainGroupIsRead) {
  const std::pair<const char*, const char*> cases[] = {
      {"[Desktop Entry]\nName=A\nIcon=org.gnome.Terminal\n", "org.gnome.Terminal"},
      {"[Desktop Entry]\r\nIcon = /opt/a b/icon.png \r\n", "/opt/a b/icon.png"},
      {"[Desktop Entry]\nIcon[de]=x\nIcon=my\\sicon\n", "my icon"},
      {"# Icon=no\n[Desktop Action New]\nIcon=action\n[Desktop Entry]\nName=A\n", ""},
      {"Icon=outside\n[Desktop Entry]\nName=A\n", ""},
      {"", ""},
  };
  for (const auto& [text, icon] : cases) EXPECT_EQ(DesktopEntryIcon(text), icon) << text;
}

TEST(IconFolders, FollowTheEnvironmentAndItsDefaults) {
  EXPECT_EQ(IconBases({"HOME=/h", "XDG_DATA_HOME=/d", "XDG_DATA_DIRS=/a:/b"}),
            (std::vector<fs::path>{"/d/icons", "/h/.icons", "/a/icons", "/b/icons",
                                   "/var/lib/flatpak/exports/share/icons", "/d/flatpak/exports/share/icons"}));
  EXPECT_EQ(IconBases({"HOME=/h", "XDG_DATA_HOME=", "XDG_DATA_DIRS="}),
            (std::vector<fs::path>{"/h/.local/share/icons", "/h/.icons", "/usr/local/share/icons", "/usr/share/icons",
                                   "/var/lib/flatpak/exports/share/icons",
                                   "/h/.local/share/flatpak/exports/share/icons"}));
}

TEST_F(IconThemes, ChainsFollowInheritanceDepthFirstOnceAndFromTheFirstIndex) {
  const std::vector<fs::path> bases{root_ / "one", root_ / "two"};
  Put("two/A/index.theme", "[Icon Theme]\n  Inherits= B , C\n");
  Put("two/B/index.theme", "[Icon Theme]\nInherits=C\n");
  Put("two/C/index.theme", "[Icon Theme]\nName=C\n");
  EXPECT_EQ(ThemeChain("A", bases), (std::vector<std::string>{"A", "B", "C", "hicolor"}));
  // Only the first folder's index counts, and a loop ends.
  Put("one/B/index.theme", "Inherits=A,hicolor\n");
  EXPECT_EQ(ThemeChain("A", bases), (std::vector<std::string>{"A", "B", "hicolor", "C"}));
  EXPECT_EQ(ThemeChain("", bases), (std::vector<std::string>{"hicolor"}));
  for (int i = 0; i < 20; ++i) Put(base::PathFromText("one/t" + std::to_string(i) + "/index.theme"), "Inherits=t" + std::to_string(i + 1));
  EXPECT_EQ(ThemeChain("t0", bases).size(), 12u);  // eleven themes, then hicolor
}

TEST_F(IconThemes, FindsTheBestSizeOfTheFirstThemeThatHasTheIcon) {
  Icons icons;
  icons.themes = {"Mine", "Second", "hicolor"};
  icons.bases = {root_ / "user", root_ / "system"};
  icons.pixmaps = root_ / "pixmaps";
  Put("system/Mine/48x48/apps/term.png");
  Put("system/Mine/256x256/apps/term.png");
  const fs::path scalable = Put("user/Mine/scalable/apps/term.svg");
  EXPECT_EQ(base::PathFromText(icons.Find("term")), scalable);
  const fs::path doubled = Put("system/Mine/64x64@2/apps/term.png");
  EXPECT_EQ(base::PathFromText(icons.Find("term")), doubled);

  // Only in the second theme: found there, though the third has a better size.
  const fs::path second = Put("system/Second/32x32/apps/edit.png");
  Put("user/hicolor/128x128/apps/edit.png");
  EXPECT_EQ(base::PathFromText(icons.Find("edit")), second);
  // Not an "apps" folder, or not a size folder: not an app icon.
  Put("user/Mine/48x48/places/folder.png");
  Put("user/Mine/folder.png");
  EXPECT_EQ(icons.Find("folder"), "");

  // The pixmaps folder last: a PNG before an XPM.
  const fs::path xpm = Put("pixmaps/old.xpm");
  EXPECT_EQ(base::PathFromText(icons.Find("old")), xpm);
  const fs::path png = Put("pixmaps/old.png");
  EXPECT_EQ(base::PathFromText(icons.Find("old")), png);

  EXPECT_EQ(icons.Find(""), "");
  EXPECT_EQ(icons.Find("missing"), "");
  EXPECT_EQ(base::PathFromText(icons.Find(base::PathText(png))), png);
  EXPECT_EQ(icons.Find(base::PathText(root_ / "nothing.png")), "");
}

}  // namespace
}  // namespace quillmere::apps
