#include "platform/windows/winscreen/lockscreen.h"

#include <gtest/gtest.h>

#include "platform/windows/winscreen/fake_desk.h"

namespace quillmere::winscreen {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPolicies = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System|DisableCAD";
constexpr const char* kWinlogon = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon|DisableCAD";
constexpr const char* kProduct = "SYSTEM\\CurrentControlSet\\Control\\ProductOptions|ProductType";

TEST(LockState, SessionQueriesToLockedAndKnown) {
  struct Case {
    const char* name;
    std::optional<base::Bytes> user;
    std::optional<int32_t> flags;
    std::pair<bool, bool> want;
  } cases[] = {
      {"nobody signed in", base::Bytes{0, 0}, 1, {true, true}},
      {"name too short", base::Bytes{'a'}, 1, {true, true}},
      {"flags 0", base::Bytes{'u', 0}, 0, {true, true}},
      {"flags 1", base::Bytes{'u', 0}, 1, {false, true}},
      {"flags unknown", base::Bytes{'u', 0}, -1, {false, false}},
      {"user unreadable", std::nullopt, 0, {true, true}},
      {"nothing readable", std::nullopt, std::nullopt, {false, false}},
  };
  for (const auto& c : cases) {
    FakeDesk desk;
    desk.user = c.user;
    if (c.flags) desk.SetFlags(*c.flags);
    EXPECT_EQ(ThisSessionLocked(desk), c.want) << c.name;
  }
  FakeDesk desk;
  desk.SetFlags(0);
  desk.info->resize(19);  // too short to hold the flags
  EXPECT_EQ(ThisSessionLocked(desk), (std::pair{false, false}));
  desk.SetFlags(0);
  (*desk.info)[0] = 2;  // another level
  EXPECT_EQ(ThisSessionLocked(desk), (std::pair{false, false}));
  desk.session.reset();
  EXPECT_EQ(ThisSessionLocked(desk), (std::pair{false, false}));
}

TEST(LockState, PolicyOnCtrlAltDelete) {
  struct Case {
    const char* name;
    std::optional<uint32_t> policies, winlogon;
    std::optional<std::string> product;
    bool want;
  } cases[] = {
      {"policy asks, winlogon not", 0, 1, "WinNT", true},
      {"policy forbids", 1, 0, "ServerNT", false},
      {"winlogon only", std::nullopt, 0, "WinNT", true},
      {"workstation", std::nullopt, std::nullopt, "WinNT", false},
      {"server", std::nullopt, std::nullopt, "ServerNT", true},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    FakeDesk desk;
    if (c.policies) desk.numbers[kPolicies] = *c.policies;
    if (c.winlogon) desk.numbers[kWinlogon] = *c.winlogon;
    if (c.product) desk.texts[kProduct] = *c.product;
    EXPECT_EQ(AttentionRequired(desk), c.want) << c.name;
  }
}

// A locked computer whose sign-in box takes a password: the lock screen's
// curtain goes at Ctrl (or the attention sequence), the box signs in with the
// right password at Enter, or by itself for a PIN.
struct SignIn {
  std::shared_ptr<FakeDesk> desk = std::make_shared<FakeDesk>();
  std::chrono::steady_clock::time_point now{};
  LockTimings t;
  std::u16string password = u"pw";
  bool pin = false;
  bool curtain_lifts = true;
  std::u16string typed;
  int enters = 0, ctrls = 0;

  SignIn() {
    desk->SetFlags(0);
    t.sleep = [this](std::chrono::nanoseconds d) { now += d; };
    t.now = [this] { return now; };
    desk->after = [this](const FakeDesk::Sent& s) {
      auto* keys = std::get_if<std::vector<Stroke>>(&s.what);
      if (keys == nullptr) return;
      std::lock_guard lock(desk->mu);
      for (const Stroke& k : *keys) {
        if (k == Stroke{0, 29, 8}) {
          ++ctrls;
          if (curtain_lifts) desk->input = 2;
        }
        if (k == Stroke{8, 0, 0}) typed.clear();
        if (k.flags == kKeyUnicode) typed.push_back(char16_t(k.scan));
        if (k == Stroke{13, 0, 0}) {
          ++enters;
          if (typed == password) Unlocked();
        }
      }
      if (pin && typed == password) Unlocked();
    };
  }
  void Unlocked() {
    desk->SetFlags(1);
    desk->input = 1;
  }
  std::string Unlock(std::string_view text, bool system = true) {
    LockScreen lock(desk, system, [] { return Monitor{}; }, t);
    return lock.Unlock(text);
  }
};

TEST(LockScreenUnlock, AnswersByWhatTheSignInScreenDoes) {
  {
    SignIn s;
    EXPECT_EQ(s.Unlock("pw", false), "failed");  // not the system: nothing touched
    EXPECT_TRUE(s.desk->Take().empty());
  }
  {
    SignIn s;
    s.desk->SetFlags(1);
    EXPECT_EQ(s.Unlock("pw"), "already");
    EXPECT_TRUE(s.desk->Take().empty());
  }
  {
    SignIn s;
    s.pin = true;
    EXPECT_EQ(s.Unlock("pw"), "done");
    EXPECT_EQ(s.enters, 0);
  }
  {
    SignIn s;
    EXPECT_EQ(s.Unlock("pw"), "done");
    EXPECT_EQ(s.enters, 1);
    EXPECT_EQ(s.ctrls, 2);  // the curtain's and Ctrl+A's
  }
  {
    SignIn s;
    EXPECT_EQ(s.Unlock("wrong"), "failed");
    EXPECT_EQ(s.enters, 2);
    EXPECT_LE(s.now - std::chrono::steady_clock::time_point{}, 4s + 1200ms + 900ms + 8s + 200ms);
  }
}

TEST(LockScreenUnlock, TypesOnlyOnTheSignInDesktopWhileLocked) {
  {
    SignIn s;  // the sign-in desktop never comes to the front
    s.curtain_lifts = false;
    EXPECT_EQ(s.Unlock("pw"), "failed");
    EXPECT_TRUE(s.typed.empty());
    for (const auto& sent : s.desk->Take()) EXPECT_EQ(sent.desk, "Default");
    EXPECT_GE(s.now - std::chrono::steady_clock::time_point{}, 4s);
  }
  {
    SignIn s;  // someone signs in at the computer meanwhile
    s.desk->after = [&](const FakeDesk::Sent&) { s.desk->SetFlags(1); };
    EXPECT_EQ(s.Unlock("pw"), "done");
    EXPECT_TRUE(s.typed.empty());
  }
}

TEST(LockScreenUnlock, ClearsTheBoxThenTypesEveryCharacter) {
  SignIn s;
  s.password = u"a\U0001F600b";
  EXPECT_EQ(s.Unlock("a\xF0\x9F\x98\x80" "b"), "done");
  std::vector<Stroke> typing;
  for (const auto& sent : s.desk->Take()) {
    auto* k = std::get_if<std::vector<Stroke>>(&sent.what);
    if (k != nullptr && k->size() > 2) {
      typing = *k;
      EXPECT_EQ(sent.desk, "Winlogon");
    }
  }
  EXPECT_EQ(typing, (std::vector<Stroke>{
                        {0, 29, 8}, {65, 0, 0}, {65, 0, 2}, {0, 29, 10}, {8, 0, 0}, {8, 0, 2},
                        {0, 'a', 4}, {0, 'a', 6},
                        {0, 0xD83D, 4}, {0, 0xDE00, 4}, {0, 0xD83D, 6}, {0, 0xDE00, 6},
                        {0, 'b', 4}, {0, 'b', 6},
                    }));
  SignIn bad;
  bad.password = u"\xFFFDz";
  EXPECT_EQ(bad.Unlock("\xC3z"), "done");  // a malformed byte types U+FFFD
}

TEST(LockScreenUnlock, TheAttentionHookBringsUpThePasswordBox) {
  SignIn s;
  s.desk->numbers[kPolicies] = 0;
  s.desk->numbers[kWinlogon] = 1;
  int asked = 0;
  SetAttentionHook([&] {
    ++asked;
    std::lock_guard lock(s.desk->mu);
    s.desk->input = 2;
    return true;
  });
  EXPECT_EQ(s.Unlock("pw"), "done");
  SetAttentionHook(nullptr);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(s.ctrls, 1);  // only the Ctrl of Ctrl+A: no curtain press
}

TEST(LockScreenUnlock, LockAndAttendOnlyAsTheSystem) {
  auto desk = std::make_shared<FakeDesk>();
  LockScreen user(desk, false, [] { return Monitor{}; });
  LockScreen system(desk, true, [] { return Monitor{}; });
  user.Lock();
  EXPECT_EQ(desk->locks, 0);
  system.Lock();
  EXPECT_EQ(desk->locks, 1);
  EXPECT_FALSE(system.CanAttend());
  SetAttentionHook([] { return true; });
  EXPECT_TRUE(system.CanAttend());
  EXPECT_TRUE(system.Attend());
  EXPECT_FALSE(user.CanAttend());
  EXPECT_FALSE(user.Attend());
  SetAttentionHook(nullptr);
  desk->input = 2;
  EXPECT_TRUE(system.Secure());
  desk->input = 0;  // the input desktop cannot be opened: the last one stays
  EXPECT_TRUE(system.Secure());
  EXPECT_FALSE(user.Secure());
}

}  // namespace
}  // namespace quillmere::winscreen
