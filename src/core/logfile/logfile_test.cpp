#include "core/logfile/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef _WIN32
#include <sys/sysmacros.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/path_text.h"

namespace quillmere::logfile {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // A death test runs again in a new process, which must find the same folder.
    const std::string run = "win";
#else
    const std::string run = std::to_string(::getpid());
#endif
    // A name beyond ASCII, as a user's folder may have: the file is the one it names.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = fs::temp_directory_path() / base::PathFromText("qm-logfile-J\u00fcrgen-" + run + "-" + test);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "host.log";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Fill(const fs::path& path, size_t n) { std::ofstream(path) << std::string(n, 'x'); }
  size_t SizeOf(const fs::path& path) { return fs::exists(path) ? fs::file_size(path) : 0; }
  fs::path Older() const { return base::PathPlus(path_, ".1"); }

  fs::path dir_;
  fs::path path_;
};

TEST_F(LogFileTest, SmallLimitsBecomeTheFloor) {
  auto f = File::Open(path_, 100);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->limit(), 4096);
}

TEST_F(LogFileTest, AFileAtTheLimitIsMovedAsideOnOpen) {
  Fill(path_, 4096);
  ASSERT_TRUE(File::Open(path_, 4096));
  EXPECT_EQ(SizeOf(Older()), 4096u);
  EXPECT_EQ(SizeOf(path_), 0u);

  fs::remove(Older());
  Fill(path_, 4095);
  auto f = File::Open(path_, 4096);
  ASSERT_TRUE((*f)->Write("y"));
  EXPECT_EQ(SizeOf(path_), 4096u);
  EXPECT_FALSE(fs::exists(Older()));
}

TEST_F(LogFileTest, AWritePastTheLimitRotatesFirst) {
  Fill(Older(), 10);  // an older copy is replaced
  auto f = File::Open(path_, 4096);
  ASSERT_TRUE((*f)->Write(std::string(4000, 'a')));
  ASSERT_TRUE((*f)->Write(std::string(96, 'b')));
  EXPECT_EQ(SizeOf(path_), 4096u);
  ASSERT_TRUE((*f)->Write(std::string(1, 'c')));
  EXPECT_EQ(SizeOf(Older()), 4096u);
  EXPECT_EQ(base::ReadFile(path_).value(), "c");

  // One write longer than the limit into an empty file is kept whole.
  fs::remove(Older());
  auto g = File::Open(dir_ / "big.log", 4096);
  ASSERT_TRUE((*g)->Write(std::string(5000, 'z')));
  EXPECT_EQ(SizeOf(dir_ / "big.log"), 5000u);
}

TEST_F(LogFileTest, WritesAfterCloseFail) {
  auto f = File::Open(path_, 4096);
  ASSERT_TRUE((*f)->Close());
  ASSERT_TRUE((*f)->Close());
  auto w = (*f)->Write("late");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrClosed()));
  EXPECT_EQ(w.error().message(), "file already closed");
  EXPECT_EQ((*f)->Fd(), kNoHandle);
  EXPECT_EQ(SizeOf(path_), 0u);
}

TEST_F(LogFileTest, OpenFailsForAMissingFolder) {
  auto f = File::Open(dir_ / "missing" / "host.log", 4096);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().message().find("open "), std::string::npos);
}

// What stands where the log belongs is opened only when it is a regular file: nothing else is written, followed,
// created, moved or waited on.
TEST_F(LogFileTest, OnlyARegularFileIsOpened) {
  struct Case {
    const char* name;
    std::function<bool()> plant;  // false: this machine can't make it
    std::function<void()> check;  // what was planted is as it was
  };
#ifndef _WIN32
  const fs::path target = dir_ / "target";
  auto target_kept = [&] { EXPECT_EQ(base::ReadFile(target).value_or("gone"), "kept"); };
  auto is_link = [&] { EXPECT_TRUE(fs::is_symlink(path_)); };
#endif
  const Case cases[] = {
      {"folder", [&] { return fs::create_directory(path_); }, [&] { EXPECT_TRUE(fs::is_empty(path_)); }},
#ifndef _WIN32
      {"FIFO", [&] { return ::mkfifo(path_.c_str(), 0600) == 0; },
       [&] { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(path_))); }},
      {"device", [&] { return ::mknod(path_.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },  // /dev/null's
       [&] { EXPECT_TRUE(fs::is_character_file(fs::symlink_status(path_))); }},
      {"link to a file",
       [&] {
         std::ofstream(target) << "kept";
         fs::create_symlink(target, path_);
         return true;
       },
       [&] {
         is_link();
         target_kept();
       }},
      {"link to a file at the limit",  // neither moved aside nor followed
       [&] {
         Fill(target, 4096);
         fs::create_symlink(target, path_);
         return true;
       },
       [&] {
         is_link();
         EXPECT_EQ(SizeOf(target), 4096u);
         EXPECT_FALSE(fs::exists(fs::symlink_status(Older())));
       }},
      {"dangling link",
       [&] {
         fs::create_symlink(target, path_);
         return true;
       },
       [&] {
         is_link();
         EXPECT_FALSE(fs::exists(target));
       }},
      {"link to a device",
       [&] {
         fs::create_symlink("/dev/null", path_);
         return true;
       },
       is_link},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (!c.plant()) continue;  // a device needs the right to make one
    auto f = File::Open(path_, 4096);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Is(base::ErrNotRegularFile())) << f.error().message();
    EXPECT_EQ(f.error().message(), base::PathText(path_) + ": not a regular file");
    c.check();
  }
}

#ifndef _WIN32
// A FIFO with a reader at the other end opens without waiting, and is refused once open.
TEST_F(LogFileTest, AFifoWithAReaderIsRefused) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto f = File::Open(path_, 4096);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(base::ErrNotRegularFile()));
  char byte = 0;
  EXPECT_LE(::read(reader, &byte, 1), 0);  // nothing was written into it
  ::close(reader);
}

// A link put in the log's place while it is open is neither cut nor written through when the file rotates; the
// lines go on into the file already open.
TEST_F(LogFileTest, RotationNeverGoesThroughALinkPutInThePlace) {
  auto f = File::Open(path_, 4096);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write(std::string(4000, 'a')));
  // The older copy's name is a folder that can't be replaced, so the rotation falls back to cutting in place.
  fs::create_directories(Older() / "held");
  const fs::path aside = dir_ / "aside.log", target = dir_ / "target";
  fs::rename(path_, aside);
  std::ofstream(target) << "kept";
  fs::create_symlink(target, path_);

  ASSERT_TRUE((*f)->Write(std::string(200, 'b')));
  EXPECT_EQ(base::ReadFile(target).value(), "kept");
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(SizeOf(aside), 4200u);
}
#endif

TEST_F(LogFileTest, UseTakesTheLogAndCrashReports) {
  // In a child process, so the test's own output stays where it is.
  EXPECT_EXIT(
      {
        auto f = File::Use(path_, 4096);
        if (!f) std::exit(3);
        base::Log("host: started");
        std::fprintf(stderr, "not in the log\n");
#ifdef _WIN32
        // abort() raises no exception on Windows; a fault does.
        *static_cast<volatile int*>(nullptr) = 1;
#else
        std::abort();
#endif
      },
#ifdef _WIN32
      [](int code) { return code != 0; }, "");
  const char* crash = "crash: exception 0x";
#else
      ::testing::KilledBySignal(SIGABRT), "");
  const char* crash = "crash: signal";
#endif
  const std::string text = base::ReadFile(path_).value();
  EXPECT_NE(text.find(" host: started\n"), std::string::npos);
  EXPECT_NE(text.find(crash), std::string::npos) << text;
  EXPECT_EQ(text.find("not in the log"), std::string::npos);
}

}  // namespace
}  // namespace quillmere::logfile
