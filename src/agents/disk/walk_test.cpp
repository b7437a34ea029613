// Measuring folders: allocated space, hard links once, links never followed,
// folders measured on their own left out, and the walk's time limits.

#include "agents/disk/walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::disk {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(bytes, 'q');
}

int64_t Allocated(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return int64_t(st.st_blocks) * 512;
}

TEST(DiskWalk, CountsSpaceOnceAndFollowsNoLink) {
  base::TempDir tmp("qm-disk-walk");
  const fs::path root = tmp / "root";
  Write(root / "a" / "big", 200 * 1024);
  Write(root / "b" / "small", 10);
  fs::create_hard_link(root / "a" / "big", root / "b" / "big-again");
  fs::create_directory_symlink("..", root / "a" / "loop");  // a loop if followed
  fs::create_symlink("/", root / "b" / "everything");

  const Measured m = MeasureFolder(base::PathText(root), {}, {}, false);
  EXPECT_FALSE(m.at_least || m.stopped);
  // a, b, big, small, loop, everything: the second link of big is left out.
  EXPECT_EQ(m.files, 6);
  const int64_t want = Allocated(root / "a") + Allocated(root / "b") + Allocated(root / "a" / "big") +
                       Allocated(root / "b" / "small") + Allocated(root / "a" / "loop") +
                       Allocated(root / "b" / "everything");
  EXPECT_EQ(m.bytes, want);
  EXPECT_GE(m.bytes, 200 * 1024);
  EXPECT_GT(m.newest, 0);

  // The same file reached from another measured folder counts there too.
  const Measured b = MeasureFolder(base::PathText(root / "b"), {}, {}, false);
  EXPECT_EQ(b.files, 3);  // small, big-again, everything
  EXPECT_GE(b.bytes, 200 * 1024);

  // A listed folder inside is neither counted nor entered.
  const Measured skipped = MeasureFolder(base::PathText(root), {base::PathText(root / "a/")}, {}, false);
  EXPECT_EQ(skipped.files, 4);  // b, small, big-again (now the first sight), everything
}

TEST(DiskWalk, StopsOnTheSignalAndAtTheDeadlines) {
  base::TempDir tmp("qm-disk-walk");
  for (int i = 0; i < 40; ++i) Write(tmp / base::PathFromText("d" + std::to_string(i)) / "f", 1);
  const auto past = base::Clock::now() - std::chrono::seconds(1);

  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(MeasureFolder(tmp.str(), {}, {.folder_deadline = base::Clock::time_point::max(), .run_deadline = std::nullopt, .stop = stop.get_token()}, false).stopped);

  const Measured late = MeasureFolder(tmp.str(), {}, {.folder_deadline = past, .run_deadline = std::nullopt, .stop = {}}, false);
  EXPECT_TRUE(late.at_least);
  EXPECT_FALSE(late.stopped);
  EXPECT_GT(late.files, 0);
  EXPECT_LT(late.files, 80);

  const Measured run_over = MeasureFolder(tmp.str(), {}, {.folder_deadline = past, .run_deadline = past, .stop = {}}, false);
  EXPECT_TRUE(run_over.stopped);

  EXPECT_EQ(MeasureFolder(base::PathText(tmp / "absent"), {}, {}, false).files, 0);
}

TEST(DiskWalk, LongPathForms) {
  EXPECT_EQ(LongPath("C:\\a\\..\\b"), "\\\\?\\C:\\b");
  EXPECT_EQ(LongPath("\\\\server\\share\\x"), "\\\\?\\UNC\\server\\share\\x");
  EXPECT_EQ(LongPath("\\\\?\\C:\\x"), "\\\\?\\C:\\x");
}

}  // namespace
}  // namespace quillmere::agents::disk
