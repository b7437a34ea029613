#include <windows.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/base/home.h"

namespace quillmere::base {
namespace {

// USERPROFILE as it was, put back when the test ends.
class KeptProfile {
 public:
  KeptProfile() {
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(L"USERPROFILE", buf, 32768);
    if (n > 0 && n < 32768) was_ = std::wstring(buf, n);
  }
  ~KeptProfile() { SetEnvironmentVariableW(L"USERPROFILE", was_ ? was_->c_str() : nullptr); }

 private:
  std::optional<std::wstring> was_;
};

// The profile is the one the agents read, wide as it stands, whatever the code
// page; the system's profile folder only when USERPROFILE says nothing.
TEST(HomeFolder, IsTheProfileAsWideText) {
  const KeptProfile kept;
  const std::wstring names[] = {L"C:\\Users\\J\u00fcrgen", L"C:\\Users\\\u5c71\u7530\u592a\u90ce",
                                std::wstring(L"C:\\Users\\odd") + wchar_t(0xD800)};
  for (const std::wstring& name : names) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", name.c_str()));
    EXPECT_EQ(HomeFolder().native(), name);
  }
  ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", nullptr));
  const std::filesystem::path system = HomeFolder();
  EXPECT_TRUE(system.is_absolute()) << system;
  ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", L""));
  EXPECT_EQ(HomeFolder(), system);
}

}  // namespace
}  // namespace quillmere::base
