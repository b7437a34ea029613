#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/base/temp_dir_testing.h"
#include "features/apps/icons.h"

namespace quillmere::apps {
namespace {

namespace fs = std::filesystem;

struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;
  uint8_t Alpha(int x, int y) const { return rgba[size_t(y * w + x) * 4 + 3]; }
};

std::optional<Image> ReadPng(const base::Bytes& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  Image out{int(img.width), int(img.height), std::vector<uint8_t>(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

class IconRuns : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    fs::create_directories(dir_ / "bin");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  std::vector<std::string> Env(const std::string& path) {
    return {"HOME=" + (dir_ / "home").string(), "XDG_DATA_HOME=" + (dir_ / "data").string(),
            "XDG_DATA_DIRS=" + (dir_ / "share").string(), "PATH=" + path};
  }

  base::TempDir temp_{"qm-icon-runs"};

  fs::path dir_;
};

TEST_F(IconRuns, TheThemeIsTheDesktopsOrAdwaita) {
  // No gsettings on the path.
  auto icons = NewIcons(Env((dir_ / "bin").string()));
  EXPECT_EQ(icons.themes, (std::vector<std::string>{"Adwaita", "hicolor"}));
  EXPECT_EQ(icons.bases.front(), dir_ / "data" / "icons");

  fs::create_directories(dir_ / "share/icons/Mine");
  std::ofstream(dir_ / "share/icons/Mine/index.theme") << "[Icon Theme]\nInherits=Adwaita\n";
  Script("gsettings", "[ \"$*\" = 'get org.gnome.desktop.interface icon-theme' ] && echo \"  'Mine'\"");
  EXPECT_EQ(NewIcons(Env((dir_ / "bin").string())).themes, (std::vector<std::string>{"Mine", "Adwaita", "hicolor"}));

  Script("gsettings", "echo \"''\"");
  EXPECT_EQ(NewIcons(Env((dir_ / "bin").string())).themes, (std::vector<std::string>{"Adwaita", "hicolor"}));
  Script("gsettings", "echo Mine; exit 1");
  EXPECT_EQ(NewIcons(Env((dir_ / "bin").string())).themes, (std::vector<std::string>{"Adwaita", "hicolor"}));
}

TEST_F(IconRuns, ABatchIsDrawnIntoSquarePngsInOrder) {
  if (::access("/usr/bin/gjs", X_OK) != 0) GTEST_SKIP() << "gjs is not installed (package gjs)";
  const fs::path wide = dir_ / "wide.svg";
  std::ofstream(wide) << R"(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="100">)"
                      << R"(<rect width="200" height="100" fill="#ff0000"/></svg>)";
  const fs::path text = dir_ / "not-an-image.png";
  std::ofstream(text) << "hello";
  const fs::path xpm = dir_ / "small.xpm";
  std::ofstream(xpm) << "/* XPM */\nstatic char *x[] = {\"2 2 1 1\", \". c #0000ff\", \"..\", \"..\"};\n";

  // The image loaders tell kinds apart by the shared MIME data of the data folders.
  const std::vector<std::string> env{"HOME=" + (dir_ / "home").string(), "XDG_DATA_DIRS=/usr/local/share:/usr/share",
                                     "PATH=/usr/bin:/bin"};
  auto out = Rasterize(env, {wide.string(), text.string(), xpm.string()});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[1].empty());
  auto a = ReadPng(out[0]);
  ASSERT_TRUE(a) << "the SVG was not drawn: " << out[0].size() << " bytes";
  EXPECT_EQ(a->w, kIconSize);
  EXPECT_EQ(a->h, kIconSize);
  // 128 by 64, centred: transparent above and below, the red band between.
  EXPECT_EQ(a->Alpha(64, 0), 0);
  EXPECT_EQ(a->Alpha(64, 31), 0);
  EXPECT_EQ(a->Alpha(64, 32), 255);
  EXPECT_EQ(a->Alpha(0, 95), 255);
  EXPECT_EQ(a->Alpha(64, 96), 0);
  EXPECT_EQ(a->rgba[size_t(64 * kIconSize + 64) * 4], 255);
  auto c = ReadPng(out[2]);
  ASSERT_TRUE(c) << "the XPM was not drawn";
  EXPECT_EQ(c->w, kIconSize);
  EXPECT_EQ(c->Alpha(0, 0), 255);  // square, so it fills the picture, with an alpha channel added

  EXPECT_TRUE(Rasterize(env, {}).empty());
  // A run that cannot start leaves every entry empty.
  EXPECT_EQ(Rasterize(Env((dir_ / "bin").string()), {wide.string()}), std::vector<base::Bytes>(1));
}

}  // namespace
}  // namespace quillmere::apps
