#include "core/private/private.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/temp_dir_testing.h"
#include "core/base/wine.h"

namespace quillmere::private_ {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// On Windows the access list makes a folder private.
::testing::AssertionResult IsPrivate(const fs::path& p) {
  auto checked = Check(p.string());
  if (checked) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << checked.error().message();
}
#else
bool IsPrivate(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return (st.st_mode & 07777) == 0700u;
}
#endif

TEST(Folder, MakesAndClosesFolders) {
#ifdef _WIN32
  if (base::UnderWine()) GTEST_SKIP() << "wine keeps no access list set on a folder: it shows one made of the mode bits";
#endif
  const base::TempDir temp("qm-private");
  const fs::path root = temp.path();
  const fs::path made = root / "a" / "Quillmere";
  ASSERT_TRUE(Folder(made.string()));
  EXPECT_TRUE(IsPrivate(made));
  ASSERT_TRUE(Folder(made.string()));  // already private: unchanged
  EXPECT_TRUE(IsPrivate(made));

  const fs::path open = root / "open";
  fs::create_directories(open);
#ifndef _WIN32
  ::chmod(open.c_str(), 0755);
#endif
  ASSERT_TRUE(Folder(open.string()));
  EXPECT_TRUE(IsPrivate(open));
  EXPECT_FALSE(Check((root / "missing").string()));

  // A folder where a file stands cannot be made.
  const fs::path file = root / "file";
  std::ofstream(file).put('x');
  EXPECT_FALSE(Folder((file / "sub").string()));
  fs::remove_all(root);
}

}  // namespace
}  // namespace quillmere::private_
