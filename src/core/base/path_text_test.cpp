#include "core/base/path_text.h"

#include <gtest/gtest.h>

#include "core/base/platform.h"

namespace quillmere::base {
namespace {

// Text turns into the path it names and back; on Windows too, where a path made
// from a plain string reads its bytes in the code page.
TEST(PathText, IsTheUtf8OfThePathAndBack) {
  const std::string names[] = {"", "plain.txt", "caf\u00e9/\u65e5\u672c\u8a9e \U0001F600.md"};
  for (const std::string& name : names) {
    const std::filesystem::path path = PathFromText(name);
    EXPECT_EQ(path, std::filesystem::path(std::u8string(name.begin(), name.end())));
    EXPECT_EQ(PathText(path), name);
  }
  if constexpr (kWindows) {
    EXPECT_EQ(PathFromText("\u65e5\u672c").wstring(), std::wstring(L"\u65e5\u672c"));
  }
}

// A name the system holds that is no valid text still turns into text, never a failure.
TEST(PathText, ANameThatIsNoTextStillGivesText) {
  if constexpr (kWindows) {
    EXPECT_EQ(PathText(std::filesystem::path(std::wstring{L'a', wchar_t(0xD800), L'b'})), "a\uFFFDb");
  } else {
    EXPECT_EQ(PathText(std::filesystem::path("a\xff" "b")), "a\xff" "b");
  }
}

// Text that is no UTF-8 still names a path, never a failure: its bytes as
// they are where names are bytes, replacement characters on Windows.
TEST(PathText, TextThatIsNoUtf8StillNamesAPath) {
  const std::filesystem::path path = PathFromText("a\xff" "b");
  if constexpr (kWindows) {
    EXPECT_EQ(path.wstring(), std::wstring(L"a\uFFFDb"));
  } else {
    EXPECT_EQ(path.native(), "a\xff" "b");
  }
}

}  // namespace
}  // namespace quillmere::base
