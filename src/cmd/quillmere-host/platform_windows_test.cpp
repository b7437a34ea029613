// Where the log goes when nobody reads standard error.

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "cmd/quillmere-host/commands.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::cmd::platform {
namespace {

// Standard error pointed at a file for the test, and back again at its end.
struct StderrAt {
  explicit StderrAt(HANDLE h) : was(GetStdHandle(STD_ERROR_HANDLE)), now(h) { SetStdHandle(STD_ERROR_HANDLE, h); }
  ~StderrAt() {
    SetStdHandle(STD_ERROR_HANDLE, was);
    if (now != INVALID_HANDLE_VALUE) CloseHandle(now);
  }
  HANDLE was, now;
};

HANDLE OpenForWriting(const std::wstring& path, DWORD creation) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, creation,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(StderrIsSeen, NulIsNobodyAFileOrAPipeIsSomeone) {
  {
    // NUL is a character device like a console, but nobody reads it.
    StderrAt nul(OpenForWriting(L"NUL", OPEN_EXISTING));
    ASSERT_NE(nul.now, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(StderrIsSeen());
  }
  {
    const base::TempDir temp("qm-stderr");
    StderrAt file(OpenForWriting((temp.path() / "err.txt").wstring(), CREATE_ALWAYS));
    ASSERT_NE(file.now, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(StderrIsSeen());
  }
  {
    HANDLE r = nullptr, w = nullptr;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    StderrAt pipe(w);
    EXPECT_TRUE(StderrIsSeen());
    CloseHandle(r);
  }
  {
    StderrAt none(INVALID_HANDLE_VALUE);
    EXPECT_FALSE(StderrIsSeen());
  }
}

}  // namespace
}  // namespace quillmere::cmd::platform
