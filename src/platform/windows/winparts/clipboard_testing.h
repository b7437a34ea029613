#pragma once
// What the tests of the Windows clipboard share: copying as another program
// would, and taking turns at the clipboard.

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quillmere::winparts::testing {

// Copies as another program: the given formats, each a block of bytes.
inline void Copy(const std::vector<std::pair<UINT, std::vector<uint8_t>>>& formats) {
  for (int i = 0; i < 50 && !OpenClipboard(nullptr); ++i) Sleep(10);
  EmptyClipboard();
  for (const auto& [id, data] : formats) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, std::max<size_t>(data.size(), 1));
    std::memcpy(GlobalLock(h), data.data(), data.size());
    GlobalUnlock(h);
    SetClipboardData(id, h);
  }
  CloseClipboard();
}

// The text as CF_UNICODETEXT holds it, with its terminating zero.
inline std::vector<uint8_t> Utf16(const std::wstring& s) {
  std::vector<uint8_t> b((s.size() + 1) * 2, 0);
  std::memcpy(b.data(), s.c_str(), s.size() * 2);
  return b;
}

// The clipboard is the whole session's: tests of it, in whatever process,
// take turns through one named mutex.
class BoardTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    turn_ = CreateMutexW(nullptr, FALSE, L"Local\\QuillmereClipboardTests");
    if (turn_ != nullptr) WaitForSingleObject(turn_, 60000);
  }
  void TearDown() override {
    if (turn_ == nullptr) return;
    ReleaseMutex(turn_);
    CloseHandle(turn_);
  }
  HANDLE turn_ = nullptr;
};

}  // namespace quillmere::winparts::testing
