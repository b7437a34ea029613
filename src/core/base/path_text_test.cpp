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

// A name the system holds that is no valid text still turns into text, and text that is no valid UTF-8 (a
// command line in the ANSI code page, a phone's bad bytes) into a path: never a failure.
TEST(PathText, ANameThatIsNoTextStillGivesText) {
  if constexpr (kWindows) {
    EXPECT_EQ(PathText(std::filesystem::path(std::wstring{L'a', wchar_t(0xD800), L'b'})), "a\uFFFDb");
    EXPECT_EQ(PathFromText("J\xfc" "rgen").native(), std::wstring(L"J\uFFFDrgen"));
  } else {
    EXPECT_EQ(PathText(std::filesystem::path("a\xff" "b")), "a\xff" "b");
    EXPECT_EQ(PathFromText("J\xfc" "rgen").native(), "J\xfc" "rgen");
  }
}

}  // namespace
}  // namespace quillmere::base
