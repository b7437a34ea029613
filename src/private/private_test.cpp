#include "private/private.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace quillmere::private_ {
namespace {

namespace fs = std::filesystem;

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Folder, MakesAndClosesFolders) {
  const fs::path root = fs::temp_directory_path() / ("qm-private-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path made = root / "a" / "Quillmere";
  ASSERT_TRUE(Folder(made.string()));
  EXPECT_EQ(ModeOf(made), 0700u);
  ASSERT_TRUE(Folder(made.string()));  // already private: unchanged
  EXPECT_EQ(ModeOf(made), 0700u);

  const fs::path open = root / "open";
  fs::create_directories(open);
  ::chmod(open.c_str(), 0755);
  ASSERT_TRUE(Folder(open.string()));
  EXPECT_EQ(ModeOf(open), 0700u);
  EXPECT_FALSE(internal::Check((root / "missing").string()));

  // A folder where a file stands cannot be made.
  const fs::path file = root / "file";
  ::close(::creat(file.c_str(), 0600));
  EXPECT_FALSE(Folder((file / "sub").string()));
  fs::remove_all(root);
}

}  // namespace
}  // namespace quillmere::private_
