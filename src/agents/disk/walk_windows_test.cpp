// The Windows walk over a real folder: allocation sizes from the listing,
// a file's second name left out, listed folders skipped, the stop signal.

#include <windows.h>

#include <fstream>

#include <gtest/gtest.h>

#include "agents/disk/walk.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::disk {
namespace {

namespace fs = std::filesystem;

TEST(DiskWalkWindows, CountsEntriesOnceAndSkipsListedFolders) {
  base::TempDir tmp("qm-disk-walk");
  fs::create_directories(tmp / "a" / "inner");
  fs::create_directories(tmp / "b");
  std::ofstream(tmp / "a" / "big", std::ios::binary) << std::string(100 * 1024, 'q');
  std::ofstream(tmp / "b" / "small") << "s";
  ASSERT_TRUE(CreateHardLinkW((tmp / "b" / "big-again").wstring().c_str(), (tmp / "a" / "big").wstring().c_str(),
                              nullptr));

  const Measured m = MeasureFolder(base::PathText(tmp.path()), {}, {}, true);
  EXPECT_FALSE(m.at_least || m.stopped);
  EXPECT_EQ(m.files, 5);  // a, inner, big, b, small: big-again is big
  EXPECT_GE(m.bytes, 100 * 1024);
  EXPECT_GT(m.newest, 0);

  // The skip set is compared without case, whatever separator it was given in.
  const Measured skipped = MeasureFolder(base::PathText(tmp.path()), {base::PathText(tmp / "A") + "/"}, {}, true);
  EXPECT_EQ(skipped.files, 3);  // b, small, and big-again, now its first name seen

  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(MeasureFolder(base::PathText(tmp.path()), {}, {.folder_deadline = base::Clock::time_point::max(),
                                            .run_deadline = std::nullopt,
                                            .stop = stop.get_token()},
                            true)
                  .stopped);
}

// A folder in a user's language and one whose name is no valid text (an
// unpaired surrogate, which Windows allows where the file system keeps it) are
// entered and counted all the same.
TEST(DiskWalkWindows, EntersFoldersWhateverTheirNames) {
  base::TempDir tmp("qm-disk-walk");
  const fs::path named = tmp / L"\u5c71\u7530 J\u00fcrgen";
  fs::create_directories(named);
  std::ofstream(named / L"\u30d5\u30a1\u30a4\u30eb") << "y";
  int64_t want = 2;
  const fs::path odd = tmp / std::wstring{L'o', wchar_t(0xD800), L'd'};
  std::error_code ec;
  if (fs::create_directories(odd / "inner", ec) && !ec) {
    std::ofstream(odd / "inner" / "f") << "x";
    want += 3;
  }
  EXPECT_EQ(MeasureFolder(base::PathText(tmp.path()), {}, {}, true).files, want);
}

}  // namespace
}  // namespace quillmere::agents::disk
