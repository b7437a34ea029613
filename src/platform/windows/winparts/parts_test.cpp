/*
 * Checks the small Windows parts against the real system: power requests, battery, opening links
 * and files, and starting at sign-in. The sign-in test works on the current user's real registry
 * entries, so its steps depend on each other's order and end with the entry removed.
 */
#include "platform/windows/winparts/winparts.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "core/base/wine.h"

#include "platform/windows/winparts/winparts.h"

namespace quillmere::winparts {
namespace {

TEST(Awake, HoldsExactlyTheRequestsAskedFor) {
  Awake a;
  // With nothing asked for, no power request is created at all.
  a.Set(false, false);
  EXPECT_EQ(a.State(), std::make_pair(false, false));
  a.Set(true, false);
  // When the system gives no request handle, the state stays at false for both.
  if (base::UnderWine() && a.State() == std::make_pair(false, false)) {
    GTEST_SKIP() << "wine makes no power requests";
  }
  EXPECT_EQ(a.State(), std::make_pair(true, false));
  a.Set(true, true);
  EXPECT_EQ(a.State(), std::make_pair(true, true));
  a.Set(false, true);
  EXPECT_EQ(a.State(), std::make_pair(false, true));
}

TEST(Parts, BatteryLinksAndFiles) {
  const auto [on_battery, percent] = Battery();
  EXPECT_TRUE(percent == -1 || (percent >= 0 && percent <= 100)) << percent << on_battery;
  // Refused by the check of the link, before the shell is asked.
  EXPECT_EQ(OpenURL("ftp://example.com").error().message(), "not a web link");
  EXPECT_FALSE(Show("C:\\no\\such\\file.txt"));
}

TEST(Parts, StartingAtSignInFollowsTheRunEntryAndItsSwitch) {
  const std::string program = "C:\\Program Files\\Quillmere\\quillmere-host.exe";
  ASSERT_TRUE(SetStartAtSignIn(program, false));  // also when missing
  EXPECT_FALSE(StartsAtSignIn(program));
  ASSERT_TRUE(SetStartAtSignIn(program, true));
  // The same program in other letter case, as Windows paths compare.
  EXPECT_TRUE(StartsAtSignIn("c:\\program files\\quillmere\\QUILLMERE-HOST.EXE"));
  EXPECT_FALSE(StartsAtSignIn("C:\\elsewhere.exe"));
  // The user switches it off in Windows' list of start-up apps.
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run",
                            0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  // The first byte is 3 and the others zero; its lowest bit is set, which reads as switched off.
  const BYTE off[12] = {3};
  RegSetValueExW(h, L"Quillmere", 0, REG_BINARY, off, sizeof off);
  RegCloseKey(h);
  EXPECT_FALSE(StartsAtSignIn(program));
  // Turning it on again also removes the user's switch, or the entry would stay without effect.
  ASSERT_TRUE(SetStartAtSignIn(program, true));
  EXPECT_TRUE(StartsAtSignIn(program));
  ASSERT_TRUE(SetStartAtSignIn(program, false));
  EXPECT_FALSE(StartsAtSignIn(program));
}

}  // namespace
}  // namespace quillmere::winparts
