#include "logfile/logfile.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"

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
    dir_ = fs::temp_directory_path() / ("qm-logfile-" + run + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "host.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Fill(const std::string& path, size_t n) { std::ofstream(path) << std::string(n, 'x'); }
  size_t SizeOf(const std::string& path) { return fs::exists(path) ? fs::file_size(path) : 0; }

  fs::path dir_;
  std::string path_;
};

TEST_F(LogFileTest, SmallLimitsBecomeTheFloor) {
  auto f = File::Open(path_, 100);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->limit(), 4096);
}

TEST_F(LogFileTest, AFileAtTheLimitIsMovedAsideOnOpen) {
  Fill(path_, 4096);
  ASSERT_TRUE(File::Open(path_, 4096));
  EXPECT_EQ(SizeOf(path_ + ".1"), 4096u);
  EXPECT_EQ(SizeOf(path_), 0u);

  fs::remove(path_ + ".1");
  Fill(path_, 4095);
  auto f = File::Open(path_, 4096);
  ASSERT_TRUE((*f)->Write("y"));
  EXPECT_EQ(SizeOf(path_), 4096u);
  EXPECT_FALSE(fs::exists(path_ + ".1"));
}

TEST_F(LogFileTest, AWritePastTheLimitRotatesFirst) {
  Fill(path_ + ".1", 10);  // an older copy is replaced
  auto f = File::Open(path_, 4096);
  ASSERT_TRUE((*f)->Write(std::string(4000, 'a')));
  ASSERT_TRUE((*f)->Write(std::string(96, 'b')));
  EXPECT_EQ(SizeOf(path_), 4096u);
  ASSERT_TRUE((*f)->Write(std::string(1, 'c')));
  EXPECT_EQ(SizeOf(path_ + ".1"), 4096u);
  EXPECT_EQ(base::ReadFile(path_).value(), "c");

  // One write longer than the limit into an empty file is kept whole.
  fs::remove(path_ + ".1");
  auto g = File::Open((dir_ / "big.log").string(), 4096);
  ASSERT_TRUE((*g)->Write(std::string(5000, 'z')));
  EXPECT_EQ(SizeOf((dir_ / "big.log").string()), 5000u);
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
  auto f = File::Open((dir_ / "missing" / "host.log").string(), 4096);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().message().find("open "), std::string::npos);
}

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
