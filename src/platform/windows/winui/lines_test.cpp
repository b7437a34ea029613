#include "platform/windows/winui/lines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/base/utf8.h"
#include "net/setupcode/code.h"

namespace quillmere::winui {
namespace {

using namespace std::chrono;
using winwords::English;

// Local time is UTC here, so the expected clocks are plain.
class Lines : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifndef _WIN32
    setenv("TZ", "UTC", 1);
    tzset();
#endif
  }
  // Monday 2026-12-21 10:30 UTC.
  base::Time now_ = base::Time(sys_days(year(2026) / 12 / 21).time_since_epoch() + hours(10) + minutes(30));
};

TEST_F(Lines, StatusByPriority) {
  const Words& w = English();
  State s;
  EXPECT_EQ(StatusLine(w, "studio", s), "studio is ready. Pair your phone with the code below.");
  s.phones = {{"1", "Pixel", now_}};
  EXPECT_EQ(StatusLine(w, "studio", s), "studio is ready for your phone.");
  s.setup_code = "ABCDE-FGHJK";
  EXPECT_EQ(StatusLine(w, "studio", s), "studio is waiting for your phone.");
  s.linked = {"Pixel", "iPad", "Fold"};
  EXPECT_EQ(StatusLine(w, "studio", s), "studio is linked to Pixel, iPad and Fold.");
  s.paused = true;
  s.note = "Restarting\u2026";
  EXPECT_EQ(StatusText(w, "studio", s),
            "studio is paused: phones can't link until you resume.\r\nRestarting\u2026");
  State two;
  two.linked = {"A", "B"};
  EXPECT_EQ(StatusText(winwords::Korean(), "studio", two), "studio: A, B에 연결됐어요.");
}

TEST_F(Lines, ALongTipIsCut) {
  const std::string tip = Tip(English(), std::string(200, 'x'), {});
  EXPECT_EQ(base::RuneCount(tip), 127u);
  EXPECT_TRUE(tip.ends_with("x\u2026"));
  EXPECT_EQ(Tip(English(), "studio", {}), "Quillmere: studio is ready. Pair your phone with the code below.");
}

TEST_F(Lines, AgoThresholds) {
  struct Case {
    base::Duration d;
    std::string want;
  };
  for (const Case& c : {Case{seconds(119), "linked a moment ago"}, Case{minutes(2), "linked 2 minutes ago"},
                        Case{minutes(59) + seconds(59), "linked 59 minutes ago"}, Case{minutes(119), "linked an hour ago"},
                        Case{hours(2), "linked 2 hours ago"}, Case{hours(47), "linked yesterday"},
                        Case{hours(71), "linked 2 days ago"}}) {
    EXPECT_EQ(Ago(English(), c.d), c.want) << c.d.count();
  }
  EXPECT_EQ(PhoneLine(English(), {"1", "Pixel", now_ - hours(3)}, {"Pixel"}, now_), "Pixel  \u00b7  linked now");
  EXPECT_EQ(PhoneLine(English(), {"1", "Pixel", now_ - hours(3)}, {"iPad"}, now_), "Pixel  \u00b7  linked 3 hours ago");
}

TEST_F(Lines, TimesTodayAsClockElseWithTheDay) {
  const Continue later{"c1", "Claude \u00b7 ~/src", "continue", now_ + hours(2)};
  const Continue tomorrow{"c2", "Codex", "go on", base::Time(sys_days(year(2026) / 12 / 22).time_since_epoch() + hours(6))};
  EXPECT_EQ(ContinueLine(English(), now_, later), "Claude \u00b7 ~/src: types \u201ccontinue\u201d at 12:30");
  EXPECT_EQ(ContinueLine(English(), now_, tomorrow), "Codex: types \u201cgo on\u201d at Tue 06:00");
  State s;
  s.continues = {later};
  EXPECT_EQ(ContinuesHead(English(), s), "Continue at reset");
  s.awake_for_continue = true;
  EXPECT_EQ(ContinuesHead(English(), s), "Continue at reset: kept awake for a continue at 12:30");

  s.pairing_open = true;
  s.until = now_ + minutes(15);
  EXPECT_EQ(PairingHint(English(), s, now_),
            "In Quillmere on your phone, tap Add a computer and scan this code. Open until 10:45.");
  s.until = now_ + hours(13);
  EXPECT_EQ(PairingHint(English(), s, now_),
            "In Quillmere on your phone, tap Add a computer and scan this code. Open until Mon 23:30.");
  s.setup_code = "ABCDE-FGHJK";
  s.setup_until = now_ + minutes(10);
  EXPECT_TRUE(PairingHint(English(), s, now_).ends_with("The code works once, until 10:40.")) << PairingHint(English(), s, now_);
  EXPECT_EQ(PairingHint(English(), State{}, now_), "Pairing is closed. Show a code to pair a phone.");
}

TEST_F(Lines, TypedCodes) {
  const Words& w = English();
  const std::string good = "ABCDEFGH" + std::string(1, 'J');
  // A code made valid by its own check character.
  const std::string code = good + setupcode::Check(good);
  Typed t = TypedCode(w, code, 0);
  EXPECT_TRUE(t.problem.empty()) << t.problem;
  EXPECT_EQ(t.code, code);
  EXPECT_EQ(t.question, "Link this PC to the phone showing " + setupcode::Shown(code) +
                            "? That phone will be able to see and control this PC.");
  EXPECT_TRUE(TypedCode(w, code, 1).question.starts_with("A phone is already paired with this PC. Link this PC"));
  std::string typo = code;
  typo[9] = typo[9] == 'A' ? 'B' : 'A';
  EXPECT_EQ(TypedCode(w, typo, 0).problem, std::string(w.typo));
  EXPECT_EQ(TypedCode(w, "hello", 0).problem, std::string(w.not_a_code));
}

}  // namespace
}  // namespace quillmere::winui
