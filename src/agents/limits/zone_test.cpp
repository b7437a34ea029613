/*
 * Checks the zone reader against known offsets and LocalZone against a file that is replaced under
 * it. The first test goes through IanaZone, ParseTzRule and Zone::Parse, with names and data that
 * must be refused; it needs Europe/Berlin from the platform's database. The second copies real
 * zone files into a temporary folder and skips itself where they or POSIX paths are missing.
 */
#include "agents/limits/zone.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::limits {
namespace {

namespace fs = std::filesystem;

TEST(Zone, RulesAndNamedZones) {
  auto berlin = IanaZone("Europe/Berlin");
  ASSERT_TRUE(berlin);
  // 2030-07-01 12:00 UTC lies past the data in slim files: the footer rule decides.
  const Civil summer = berlin->At(1909137600);
  EXPECT_EQ(summer.offset, 7200);
  EXPECT_EQ(summer.hour, 14);
  EXPECT_EQ(berlin->At(1924992000).offset, 3600);  // 2031-01-01
  EXPECT_EQ(berlin->Unix(2030, 7, 1, 14, 0, 0), 1909137600);
  EXPECT_TRUE(IanaZone("UTC"));
  // Most of these fail on their characters or first letter. "Europe/berlin" and "Nowhere/Atall"
  // are well formed, so only the lookup by exact spelling can refuse them.
  for (const char* bad : {"Local", "", "europe/Berlin", "Europe/berlin", "1Europe", "../etc/passwd", "Europe/../UTC",
                          "/etc/localtime", "Europe\\Berlin", "Nowhere/Atall"}) {
    EXPECT_FALSE(IanaZone(bad)) << bad;
  }
  // The sign turns round: -3:30 reads as -12600, which is 12600 s east.
  auto rule = ParseTzRule("<+0330>-3:30");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->std_offset, 12600);
  auto us = ParseTzRule("EST5EDT,M3.2.0,M11.1.0");
  ASSERT_TRUE(us);
  auto z = Zone::FromRule(*us, "x");
  EXPECT_EQ(z->At(1720000000).offset, -4 * 3600);
  EXPECT_EQ(z->At(1735000000).offset, -5 * 3600);
  EXPECT_FALSE(ParseTzRule("EST5EDT,M13.2.0,M11.1.0"));
  // Magic and version are right, but 13 bytes are fewer than the 44 of a header.
  EXPECT_FALSE(Zone::Parse("TZif2 garbage", "x"));
}

TEST(Zone, TheLocalZoneFollowsItsFile) {
  const base::TempDir temp("qm-zone");
  const fs::path dir = temp.path();
  fs::create_directories(dir);
  const fs::path file = dir / "localtime";
  // TZ names a zone file by a POSIX path, which Windows paths are not.
  if (!fs::exists("/usr/share/zoneinfo/Europe/Paris") || base::PathText(file)[0] != '/') {
    GTEST_SKIP() << "no zone database folder or POSIX paths here";
  }
  fs::copy_file("/usr/share/zoneinfo/Europe/Paris", file, fs::copy_options::overwrite_existing);
  LocalZone local(":" + base::PathText(file), true);
  EXPECT_EQ(local.Path(), base::PathText(file));
  EXPECT_EQ(local.Now()->At(1720000000).offset, 7200);
  // A replacement that does not parse keeps the old zone; a later good one is taken.
  ASSERT_TRUE(base::WriteFileAtomic(file, "not a zone"));
  EXPECT_EQ(local.Now()->At(1720000000).offset, 7200);
  // copy_file without the overwrite option fails if the target exists, so the bad file goes first.
  fs::remove(file);
  fs::copy_file("/usr/share/zoneinfo/Asia/Tokyo", file);
  EXPECT_EQ(local.Now()->At(1720000000).offset, 9 * 3600);
  // A bare zone name is not followed as a file; the process's zone serves it.
  EXPECT_TRUE(LocalZone("Europe/Paris", true).Path().empty());
  EXPECT_TRUE(LocalZone("", true).Path().empty());
  EXPECT_EQ(LocalZone("", false).Path(), "/etc/localtime");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillmere::agents::limits
