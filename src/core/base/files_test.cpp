#include "core/base/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/log_capture.h"
#include "core/base/path_text.h"
#include "core/base/platform.h"
#include "core/base/temp_dir_testing.h"
#include "core/base/wine.h"

#ifdef _WIN32
#include "core/base/windows_error.h"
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

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(base::PathText(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

// A writer killed between making its temporary and renaming it leaves that
// one name behind; the next write of the file takes it over, and the
// owner's start removes it and what the earlier writer left.
TEST_F(FilesTest, OneTemporaryNamePerFileAndLeftoversGo) {
  const fs::path p = dir_ / "viewer.json";
  for (const char* left : {"viewer.json.tmp", "viewer.json.0badf00d.tmp", "viewer.json.new"}) {
    ASSERT_TRUE(WriteFileAtomic(dir_ / left, "a key", 0600));
  }
  // Kept: not a name this writer makes.
  ASSERT_TRUE(WriteFileAtomic(dir_ / "viewer.json.mine.tmp", "mine", 0600));
  ASSERT_TRUE(WriteFileAtomic(p, "whole"));
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"viewer.json", "viewer.json.0badf00d.tmp",
                                                    "viewer.json.mine.tmp", "viewer.json.new"}));
  ASSERT_TRUE(WriteFileAtomic(p, "through .new", 0600, ".new"));
  EXPECT_EQ(ReadFile(p).value(), "through .new");
  ASSERT_TRUE(WriteFileAtomic(dir_ / "viewer.json.tmp", "again", 0600));
  RemoveLeftovers(p);
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"viewer.json", "viewer.json.mine.tmp"}));
  EXPECT_EQ(ReadFile(p).value(), "through .new");
}

TEST_F(FilesTest, InPlaceWritesReplaceTheFileItself) {
  const fs::path p = dir_ / "autoupdate";
  ASSERT_TRUE(WriteFileInPlace(p, "off\n"));
  ASSERT_TRUE(WriteFileInPlace(p, "on\n"));
  EXPECT_EQ(ReadFile(p).value(), "on\n");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"autoupdate"});
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Never through a link planted in its place.
  fs::remove(p);
  fs::create_symlink(dir_ / "elsewhere", p);
  EXPECT_FALSE(WriteFileInPlace(p, "on\n"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
#endif
}

TEST_F(FilesTest, SetAsideKeepsTheFileUnderItsTime) {
  const fs::path p = dir_ / "mcp-remote.json";
  ASSERT_TRUE(WriteFileAtomic(p, "first"));
  auto one = SetAside(p);
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_TRUE(WriteFileAtomic(p, "second"));
  auto two = SetAside(p);
  ASSERT_TRUE(two);
  EXPECT_NE(*one, *two);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(base::PathText(one->filename()).starts_with("mcp-remote.json.2")) << *one;
  EXPECT_EQ(ReadFile(*one).value(), "first");
  EXPECT_EQ(ReadFile(*two).value(), "second");
  EXPECT_FALSE(SetAside(dir_ / "nothing"));
}

TEST_F(FilesTest, FailuresNameTheFileAndKeepTheCode) {
  auto missing = ReadFile(dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().SystemCode(), ENOENT);
  EXPECT_NE(missing.error().message().find("nope"), std::string::npos);
  EXPECT_FALSE(WriteFileAtomic(dir_ / "no-such-folder" / "x", "data"));
}

// A folder whose name is no valid text (a lone surrogate in a Windows name, bytes that are no UTF-8 in a Linux one)
// still holds what is written and read through its path, and nothing throws; where text must be valid, as in
// the JSON a phone reads, the name shows a replacement character.
TEST_F(FilesTest, ANameThatIsNoTextIsStillReachedThroughItsPath) {
  const fs::path odd = dir_ / (kWindows ? fs::path(std::wstring{L'J', wchar_t(0xD800), L'x'})
                                        : PathFromText(std::string("J\xff" "x")));
  std::error_code ec;
  // Wine keeps its files on Linux, whose names can't hold a lone surrogate: there only the failures are told.
  if (fs::create_directory(odd, ec)) {
    const fs::path file = odd / "pairing.json";
    ASSERT_TRUE(WriteJsonFile(file, Json{{"hostId", "abc"}}));
    EXPECT_EQ(ReadFile(file).value(), "{\n \"hostId\": \"abc\"\n}");
    RemoveLeftovers(file);
    EXPECT_EQ(Names(odd), std::vector<std::string>{"pairing.json"});
  } else {
    ASSERT_TRUE(kWindows && UnderWine()) << ec.message();
    EXPECT_FALSE(WriteJsonFile(odd / "pairing.json", Json{{"hostId", "abc"}}));
  }

  auto missing = ReadFile(odd / "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find(PathText(odd)), std::string::npos);
  auto shown = ParseJson(WriteJson(Json(missing.error().message())));
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->get<std::string>().find("J\uFFFDx"), std::string::npos) << shown->get<std::string>();
}

TEST_F(FilesTest, OnlyRegularFilesAreOpenedAndOthersFailAtOnceWithOneLine) {
  struct Case {
    const char* what;
    std::function<bool(const fs::path&)> make;
  };
  std::vector<Case> cases = {
      {"folder", [](const fs::path& p) { return fs::create_directory(p); }},
#ifndef _WIN32
      // Opening a FIFO with no writer would wait for one; /dev/zero never ends.
      {"fifo", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"device", [](const fs::path& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
      {"link to a folder", [this](const fs::path& p) { return ::symlink(dir_.c_str(), p.c_str()) == 0; }},
#endif
  };
  LogCapture log;
  for (const auto& c : cases) {
    const fs::path p = dir_ / PathFromText(c.what);
    ASSERT_TRUE(c.make(p)) << c.what;
    for (int i = 0; i < 3; ++i) {
      auto read = ReadFile(p);
      ASSERT_FALSE(read) << c.what;
      EXPECT_TRUE(read.error().Is(ErrNotRegularFile())) << c.what << ": " << read.error().message();
      EXPECT_NE(read.error().message().find(base::PathText(p)), std::string::npos) << read.error().message();
      auto opened = ReadOnlyFile::Open(p);
      ASSERT_FALSE(opened) << c.what;
      EXPECT_TRUE(opened.error().Is(ErrNotRegularFile())) << c.what;
      EXPECT_FALSE(CheckRegularFile(p)) << c.what;
    }
    size_t told = 0;
    for (const auto& l : log.lines()) told += l == "files: skipped " + base::PathText(p) + ": not a regular file";
    EXPECT_EQ(told, 1u) << c.what;
  }
  // A regular file, also through a link, reads whole.
  ASSERT_TRUE(WriteFileAtomic(dir_ / "plain", "text"));
  EXPECT_EQ(ReadFile(dir_ / "plain").value(), "text");
  EXPECT_TRUE(CheckRegularFile(dir_ / "plain"));
#ifndef _WIN32
  ASSERT_EQ(::symlink((dir_ / "plain").c_str(), (dir_ / "link").c_str()), 0);
  EXPECT_EQ(ReadFile(dir_ / "link").value(), "text");
#endif
  EXPECT_EQ(CheckRegularFile(dir_ / "nope").error().SystemCode(), ENOENT);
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
