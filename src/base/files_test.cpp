#include "base/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/temp_dir_testing.h"

#ifdef _WIN32
#include "base/windows_error.h"
#endif

namespace quillmere::base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  base::TempDir temp_{"qm-files"};
  fs::path dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesWholeWithOwnerOnlyMode) {
  const fs::path p = dir_ / "pairing.json";
  ASSERT_TRUE(WriteFileAtomic(p, "first"));
  ASSERT_TRUE(WriteJsonFile(p, Json{{"hostId", "abc"}}));
  EXPECT_EQ(ReadFile(p).value(), "{\n \"hostId\": \"abc\"\n}");
#ifndef _WIN32  // Windows files keep the folder's access list
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, FailuresNameTheFileAndKeepTheCode) {
  auto missing = ReadFile(dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().SystemCode(), ENOENT);
  EXPECT_NE(missing.error().message().find("nope"), std::string::npos);
  EXPECT_FALSE(WriteFileAtomic(dir_ / "no-such-folder" / "x", "data"));
}

// The platform's own codes for a file in use and a missing one.
#ifdef _WIN32
Error BusyError() { return WindowsError(32, "open", "x"); }    // ERROR_SHARING_VIOLATION
Error MissingError() { return WindowsError(2, "open", "x"); }  // ERROR_FILE_NOT_FOUND
#else
Error BusyError() { return Error::FromErrno(EBUSY, "open", "x"); }
Error MissingError() { return Error::FromErrno(ENOENT, "open", "x"); }
#endif

TEST(UntilFree, RetriesOnlyWhileBusy) {
  int tries = 0;
  Status s = UntilFree([&]() -> Status {
    if (++tries < 3) return Fail(BusyError());
    return Ok();
  });
  EXPECT_TRUE(s);
  EXPECT_EQ(tries, 3);

  tries = 0;
  s = UntilFree([&]() -> Status {
    ++tries;
    return Fail(MissingError());
  });
  EXPECT_FALSE(s);
  EXPECT_EQ(tries, 1);  // a missing file fails at once

  const auto start = std::chrono::steady_clock::now();
  s = UntilFree([] { return Status(Fail(BusyError())); });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(s.error().SystemCode(), BusyError().SystemCode());
  EXPECT_GE(took, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace quillmere::base
