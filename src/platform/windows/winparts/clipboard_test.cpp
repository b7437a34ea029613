// The Windows clipboard under a program that copies as another would.
#include "platform/windows/winparts/winparts.h"

#include <windows.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/base/wine.h"
#include "platform/windows/winparts/clipboard_testing.h"
#include "platform/windows/winparts/winparts.h"

namespace quillmere::winparts {
namespace {

using namespace std::chrono_literals;
using testing::Copy;
using testing::Utf16;

// Collects the reported copies. Add runs on the clipboard's thread and Wait on the test's, hence
// the mutex.
class Copies {
 public:
  void Add(const std::string& t) {
    std::lock_guard lock(mu_);
    texts_.push_back(t);
  }
  // Polls for up to about two seconds (200 times 10 ms) and then returns what there is, so a
  // missing report shows as a failed comparison, not as a hang. The lock is let go during each
  // sleep so that Add can get in.
  std::vector<std::string> Wait(size_t n) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu_);
        if (texts_.size() >= n) return texts_;
      }
      Sleep(10);
    }
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

using WindowsClipboard = testing::BoardTurn;

TEST_F(WindowsClipboard, ReportsOtherProgramsCopiesOnceAndNeverItsOwn) {
  Clipboard board;
  // Before Start there is no window, so Set refuses at once.
  EXPECT_EQ(board.Set("early").error().message(), "the clipboard isn't being watched");
  Copies copies;
  board.Start([&](const std::string& t) { copies.Add(t); });
  if (!board.Set("mine")) GTEST_SKIP() << "no clipboard to watch here";
  EXPECT_EQ(board.State().text, "mine");
  EXPECT_TRUE(board.State().ours);

  Copy({{CF_UNICODETEXT, Utf16(L"h\u00e9llo")}});
  EXPECT_EQ(copies.Wait(1), (std::vector<std::string>{"h\xc3\xa9llo"}));
  if (base::UnderWine() && copies.Wait(1).empty()) GTEST_SKIP() << "wine sends no clipboard updates here";
  EXPECT_FALSE(board.State().ours);
  Copy({{CF_UNICODETEXT, Utf16(L"h\u00e9llo")}});  // the same again: not reported
  Sleep(100);
  // Registering the same name gives the same format number in every program, so this is the one
  // the part looks for. Its presence counts, not its content.
  const UINT secret = RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing");
  Copy({{CF_UNICODETEXT, Utf16(L"a password")}, {secret, {0}}});  // kept out of monitoring
  // An excluded copy makes no report to wait for; the emptied known text is the sign that it was
  // handled.
  for (int i = 0; i < 200 && !board.State().text.empty(); ++i) Sleep(10);
  EXPECT_EQ(board.State().text, "");
  Copy({{CF_UNICODETEXT, Utf16(L"h\u00e9llo")}});  // after an excluded copy: reported again
  EXPECT_EQ(copies.Wait(2), (std::vector<std::string>{"h\xc3\xa9llo", "h\xc3\xa9llo"}));
  ASSERT_TRUE(board.Set("from the phone"));
  // Wait(2) returns at once with two texts already there, so this pause is what gives a wrong
  // third report time to arrive.
  Sleep(200);
  EXPECT_EQ(copies.Wait(2).size(), 2u);  // its own write is not reported back
}

TEST_F(WindowsClipboard, ASnapshotKeepsThePlainFormatsAndPutsThemBack) {
  Clipboard board;
  board.Start([](const std::string&) {});
  if (!board.Set("x")) GTEST_SKIP() << "no clipboard to watch here";
  // Not a real picture: the bytes only have to come back unchanged.
  const std::vector<uint8_t> dib(64, 7);
  Copy({{CF_DIB, dib}, {CF_UNICODETEXT, Utf16(L"picture caption")}});
  Sleep(100);
  auto restore = board.Keep();
  ASSERT_TRUE(restore);
  ASSERT_TRUE(board.Set("pasted"));
  ASSERT_TRUE(restore());
  EXPECT_EQ(board.State().text, "picture caption");
  // Putting a snapshot back counts as the part's own write, so it isn't reported as a new copy.
  EXPECT_TRUE(board.State().ours);
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_DIB));
  HANDLE h = GetClipboardData(CF_DIB);
  ASSERT_NE(h, nullptr);
  // Compares just the bytes put in, as a global block may be larger than what was asked for.
  EXPECT_EQ(std::memcmp(GlobalLock(h), dib.data(), dib.size()), 0);
  GlobalUnlock(h);
  CloseClipboard();
}

}  // namespace
}  // namespace quillmere::winparts
