/*
 * Checks which version texts are accepted, and that the release file is read only when needed and
 * then not again, using readers that count their calls.
 */
#include "host/os_version.h"

#include <gtest/gtest.h>

namespace quillmere::host {
namespace {

// The row with an empty VERSION_ID before a good one gives "", as the search stops at the first
// such line.
TEST(VersionId, ReadsTheFirstVersionLine) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"NAME=Ubuntu\nVERSION_ID=\"22.04\"\n", "22.04"},
      {"  VERSION_ID='12'  \n", "12"},
      {"VERSION_ID=rolling\n", ""},
      {"VERSION_ID=1.2.3.4\n", ""},
      {"VERSION_ID=1.2.3\n", "1.2.3"},
      {"VERSION_ID=1234\n", ""},
      {"VERSION_ID=\nVERSION_ID=12\n", ""},
      {"NAME=Arch\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionId(c.text), c.want) << c.text;
}

TEST(OsVersion, ConfiguredThenReleaseFileReadOnce) {
  int reads = 0;
  std::string file = "VERSION_ID=12\n";
  // The file's text is captured by reference, so a second read would see the later change to 13
  // and fail the test.
  ReleaseVersion release([&]() -> base::Result<std::string> {
    ++reads;
    return file;
  });
  EXPECT_EQ(OsVersion("windows", "11", release), "11");
  EXPECT_EQ(OsVersion("windows", "", release), "");
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(OsVersion("", "", release), "12");
  file = "VERSION_ID=13\n";
  EXPECT_EQ(OsVersion("linux", "", release), "12");
  EXPECT_EQ(reads, 1);

  int missing_reads = 0;
  ReleaseVersion missing([&]() -> base::Result<std::string> {
    ++missing_reads;
    return base::Fail("open /etc/os-release: no such file or directory");
  });
  EXPECT_EQ(OsVersion("linux", "", missing), "");
  EXPECT_EQ(OsVersion("linux", "", missing), "");
  // A failed read is kept like a good one: the second call doesn't try again.
  EXPECT_EQ(missing_reads, 1);
}

}  // namespace
}  // namespace quillmere::host
