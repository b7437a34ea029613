#include "agents/resume/local.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::resume {
namespace {

namespace fs = std::filesystem;

class LocalTest : public ::testing::Test {
 protected:
  void SetModified(const fs::path& p, int64_t unix_ms) {
    const auto t = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(unix_ms));
    fs::last_write_time(p, std::chrono::file_clock::from_sys(t));
  }
  base::TempDir temp_{"qm-resume"};
  fs::path dir_ = temp_.path();
};

Entry Make(std::string id, int64_t made) {
  Entry e;
  e.id = std::move(id);
  e.edit = "e";
  e.account = "claude-code:x";
  e.made = made;
  e.due = made;
  e.state = std::string(kScheduled);
  return e;
}

TEST_F(LocalTest, AskCancelAppendsTrimmedLinesOwnerOnly) {
  ASSERT_TRUE(AskCancel(dir_, "  c0123456789abcdef\t"));
  ASSERT_TRUE(AskCancel(dir_, "all"));
  EXPECT_EQ(base::ReadFile(dir_ / base::PathFromText(kCancelFile)).value(), "c0123456789abcdef\nall\n");
#ifndef _WIN32  // Windows files keep the folder's access list
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / base::PathFromText(kCancelFile)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  auto missing = AskCancel(dir_ / "no" / "such", "all");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("continues-cancel"), std::string::npos) << missing.error().message();
}

TEST_F(LocalTest, TakeCancelsRemovesTheRequestAndDatesIt) {
  EXPECT_FALSE(TakeCancels(dir_));
  ASSERT_TRUE(AskCancel(dir_, "ca"));
  ASSERT_TRUE(AskCancel(dir_, "all"));
  SetModified(dir_ / base::PathFromText(kCancelFile), 1'800'000'000'000);
  auto got = TakeCancels(dir_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->words, (std::vector<std::string>{"ca", "all"}));
  EXPECT_EQ(got->asked, 1'800'000'000'000);
  EXPECT_FALSE(fs::exists(dir_ / base::PathFromText(kCancelFile)));
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_FALSE(TakeCancels(dir_));
}

// An id appended while the host reads the request must survive to the next
// take: the host reads a file it renamed first, and the appender makes a new one.
TEST_F(LocalTest, IdsAppendedWhileTakingAreKept) {
  ASSERT_TRUE(AskCancel(dir_, "first"));
  fs::path taken = dir_ / base::PathFromText(kCancelFile);
  taken += ".taking";
  // A take that renamed the file but could not read it yet: the taken file
  // stays, and an append meanwhile lands in a new request file.
  fs::rename(dir_ / base::PathFromText(kCancelFile), taken);
  ASSERT_TRUE(AskCancel(dir_, "second"));

  auto one = TakeCancels(dir_);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->words, (std::vector<std::string>{"first"}));
  auto two = TakeCancels(dir_);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->words, (std::vector<std::string>{"second"}));
  EXPECT_FALSE(TakeCancels(dir_));
}

TEST_F(LocalTest, AllFromTheFileSparesEntriesMadeAfterIt) {
  ASSERT_TRUE(AskCancel(dir_, "all"));
  SetModified(dir_ / base::PathFromText(kCancelFile), 1'000'000);
  Book b;
  b.Add(Make("before", 999'000));
  b.Add(Make("after", 1'001'000));
  auto req = TakeCancels(dir_);
  ASSERT_TRUE(req);
  b.Cancel(*req, 2'000'000);
  EXPECT_EQ(b.entries[0].state, kCancelled);
  EXPECT_EQ(b.entries[1].state, kScheduled);
}

TEST_F(LocalTest, WaitingListsScheduledEntries) {
  EXPECT_TRUE(Waiting(dir_).empty());
  Book b;
  b.Add(Make("a", 1));
  b.Add(Make("b", 2));
  ASSERT_TRUE(b.Finish("a", kTyped, "", 3));
  BookFile file(dir_, 0);
  ASSERT_TRUE(file.Save(b));
  auto waiting = Waiting(dir_);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].id, "b");
}

TEST_F(LocalTest, SaveMakesAPrivateFolderAndFile) {
  const fs::path data = dir_ / "Quillmere";
  Book b;
  b.Add(Make("a", 1));
  BookFile file(data, 0);
  ASSERT_TRUE(file.Save(b));
  EXPECT_EQ(base::ReadFile(data / base::PathFromText(kBookFile)).value(), b.Encode());
#ifndef _WIN32  // Windows files keep the folder's access list
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data / base::PathFromText(kBookFile)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
}

// A save that failed must not count as saved: the next call writes the file
// although the book did not change in between.
TEST_F(LocalTest, FailedSaveIsTriedAgain) {
  const fs::path data = dir_ / "data";
  std::ofstream(data) << "a file where the folder should be";
  Book b;
  b.Add(Make("a", 1));
  BookFile file(data, 0);
  EXPECT_FALSE(file.Save(b));
  EXPECT_TRUE(file.Stale(b));

  fs::remove(data);
  ASSERT_TRUE(file.Save(b));
  EXPECT_FALSE(file.Stale(b));
  EXPECT_EQ(base::ReadFile(data / base::PathFromText(kBookFile)).value(), b.Encode());

  // Nothing changed: nothing is written.
  fs::remove(data / base::PathFromText(kBookFile));
  ASSERT_TRUE(file.Save(b));
  EXPECT_FALSE(fs::exists(data / base::PathFromText(kBookFile)));
}

}  // namespace
}  // namespace quillmere::agents::resume
