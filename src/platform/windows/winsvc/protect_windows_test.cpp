#include "platform/windows/winsvc/win.h"

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::winsvc {
namespace {

namespace fs = std::filesystem;

TEST(RemoveTreeTest, ALinkInsideIsRemovedAndWhatItPointsAtStays) {
  base::TempDir temp{"qm-remove"};
  const fs::path outside = temp.path() / "outside";
  const fs::path tree = temp.path() / "tree";
  fs::create_directories(outside);
  fs::create_directories(tree / "sub");
  ASSERT_TRUE(base::WriteFileAtomic(outside / "keep.txt", "keep", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(tree / "sub" / "gone.txt", "gone", 0600));
  if (!CreateSymbolicLinkW((tree / "link").c_str(), outside.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    GTEST_SKIP() << "no folder links here: " << LastError("CreateSymbolicLink").message();
  }
  ASSERT_TRUE(RemoveTree(tree));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(base::ReadFile(outside / "keep.txt").value_or(""), "keep");
  EXPECT_TRUE(RemoveTree(tree));  // nothing there: nothing to do
}

TEST(ProtectTest, AMissingFolderIsMadeAndALinkInItsPlaceIsMovedAside) {
  base::TempDir temp{"qm-protect"};
  const fs::path dir = temp.path() / "Quillmere";
  ASSERT_TRUE(Protect(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  ASSERT_TRUE(Protect(dir));  // a second start keeps it

  // A link at the folder's path, even to a good folder, is never used: the link moves, its target stays.
  const fs::path target = temp.path() / "target";
  fs::create_directories(target);
  ASSERT_TRUE(base::WriteFileAtomic(target / "keep.txt", "keep", 0600));
  ASSERT_TRUE(RemoveTree(dir));
  if (!CreateSymbolicLinkW(dir.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    GTEST_SKIP() << "no folder links here: " << LastError("CreateSymbolicLink").message();
  }
  ASSERT_TRUE(Protect(dir));
  const DWORD attrs = GetFileAttributesW(dir.c_str());
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attrs & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_EQ(base::ReadFile(target / "keep.txt").value_or(""), "keep");
  EXPECT_FALSE(fs::exists(dir / "keep.txt"));
}

}  // namespace
}  // namespace quillmere::winsvc
