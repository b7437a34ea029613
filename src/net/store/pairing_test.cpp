/*
 * Drives a Store through pairing on a clock that the tests move by hand, checking refusals, miss
 * counts and waits. A store made by OpenStore on the same folder plays the other process, and the
 * two share only the files. An attempt that begins stays in flight until EndPairing or
 * DropPairing, so a test must finish it before the next one can start. Refusals are compared by
 * their full text, so a change of wording in the store has to be made here too.
 */
#include <regex>

#include <gtest/gtest.h>

#include "net/store/file_system.h"
#include "net/store/store.h"
#include "net/store/store_testing.h"

namespace quillmere::store {
namespace {

using namespace testing;

constexpr const char* kNotOpen = "pairing isn't open (run quillmere-host pair)";
constexpr const char* kUnshown = "pairing isn't open: the pairing code could not be shown (see the log)";
// The 5 is kMaxMisses as the store prints it, so a new limit changes this text.
constexpr const char* kClosed = "pairing closed after 5 failed attempts (run quillmere-host pair to open it again)";

class PairingTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = OpenStore();
    // Without an offer the code is empty, and BeginPairing refuses even inside an open window. The
    // window is left to each test.
    store_->Offer();
  }
  // A refusal's message, or "" when the attempt began.
  std::string Begin(std::string_view source, bool mode2 = false) {
    // The granted code is dropped here; tests that need it call BeginPairing themselves.
    auto r = store_->BeginPairing(source, mode2);
    return r ? "" : r.error().message();
  }
  // One failed attempt from source.
  void Miss(std::string_view source) {
    // A failed assertion leaves only this helper: the calling test runs on, with its miss not
    // counted.
    ASSERT_EQ(Begin(source), "");
    store_->EndPairing(source, false);
  }
  std::unique_ptr<Store> store_;
};

// The wait is 2^n seconds, with n below 1 taken as 1. n = 5 gives 32 s; n = 6 would give 64 s and
// is held at 60 s.
TEST(Backoff, DoublesUpToAMinute) {
  struct Case {
    int n;
    int seconds;
  } cases[] = {{-1, 2}, {0, 2}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 32}, {6, 60}, {100, 60}};
  for (const auto& c : cases) EXPECT_EQ(Backoff(c.n), std::chrono::seconds(c.seconds)) << c.n;
}

// A length that is no positive whole number falls back to 900 s. One above a day is cut to 86400
// s, and so is the last case, which doesn't even fit in 64 bits.
TEST_F(PairingTest, TheWindowsLengthComesFromTheFile) {
  struct Case {
    const char* content;
    int seconds;
  } cases[] = {{"600\n", 600}, {"  42 \n", 42}, {"0\n", 900},      {"word", 900},
               {"", 900},      {"-5\n", 900},   {"100000\n", 86400}, {"99999999999999999999999", 86400}};
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / "pairing-open", c.content));
    // The end counts from the file's time, not from the moment of reading. Ten seconds back still
    // leaves the shortest window, 42 s, open at kStart.
    ASSERT_TRUE(internal::SetFileTimes(dir_ / "pairing-open", kStart - 10s));
    const PairingWindow w = store_->PairingOpen();
    EXPECT_EQ(w.end, kStart - 10s + std::chrono::seconds(c.seconds)) << c.content;
    EXPECT_TRUE(w.open) << c.content;
  }
  // Without the file there is no window at all: closed, with the zero time as its end.
  fs::remove(dir_ / "pairing-open");
  EXPECT_EQ(store_->PairingOpen().end, base::Time{});
  EXPECT_FALSE(store_->PairingOpen().open);
}

// Zero and negative lengths become the default, 90.5 s loses its fraction and two days are cut to
// one.
TEST_F(PairingTest, OpeningWritesTheLengthAndTheTime) {
  struct Case {
    base::Duration asked;
    const char* written;
  } cases[] = {{0s, "900\n"}, {-3s, "900\n"}, {90500ms, "90\n"}, {48h, "86400\n"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->OpenPairing(c.asked));
    EXPECT_EQ(Read("pairing-open"), c.written);
    const auto opened = internal::ModTime(dir_ / "pairing-open");
    ASSERT_TRUE(opened);
    EXPECT_LT(*opened - kStart, 1ms);  // the clock's time, moved on by a step when it was taken
  }
}

TEST_F(PairingTest, CodesFollowTheAlphabetAndChangeWithEveryAttempt) {
  ASSERT_TRUE(store_->OpenPairing(24h));
  std::string shown = Read("pairing-code");
  // The ranges skip I, L, O and U, as the alphabet does.
  const std::regex form("([0-9A-HJKMNP-TV-Z]{4})-([0-9A-HJKMNP-TV-Z]{4})\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(shown, m, form)) << shown;
  EXPECT_EQ(store_->Code(), m[1].str() + m[2].str());
  // The first round ends in a miss and the second in a success. The code changes in both, since
  // BeginPairing replaces it before the outcome is known.
  for (bool right : {false, true}) {
    const std::string offered = store_->Code();
    // Outlasts the waits that the miss of the first round leaves behind, while the 24 h window
    // stays open.
    Advance(1h);
    auto code = store_->BeginPairing("10.0.0.2", false);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, offered);
    EXPECT_NE(store_->Code(), offered);
    EXPECT_NE(Read("pairing-code"), shown);
    shown = Read("pairing-code");
    EXPECT_TRUE(std::regex_match(shown, form));
    store_->EndPairing("10.0.0.2", right);
  }
}

TEST_F(PairingTest, ACodeThatCannotBeShownIsNotOnOffer) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process file size limit to make a write fail";
#else
  ASSERT_TRUE(store_->OpenPairing(24h));
  {
    NoRoomToWrite full;
    Miss("10.0.0.2");  // took the code shown; the next one cannot be written
    EXPECT_FALSE(fs::exists(dir_ / "pairing-code"));  // rather than the code just taken
    Advance(1h);
    // Its phone cannot have seen the code: refused, and not counted as a miss.
    EXPECT_EQ(Begin("10.0.0.3"), kUnshown);
    // The refused attempt never was in flight, so this only returns the one miss counted before.
    EXPECT_EQ(store_->EndPairing("10.0.0.3", false), 1);
    EXPECT_EQ(Begin("10.0.0.3"), kUnshown);
  }
  EXPECT_NE(log_->All().find("store: the pairing code could not be shown, so no phone can pair until it is: "),
            std::string::npos)
      << log_->All();
  // With room again, the next refusal shows a fresh code, and that code pairs.
  EXPECT_EQ(Begin("10.0.0.3"), kUnshown);
  // The refusal just above drew and wrote this code, but was itself still refused: its phone could
  // not have seen it.
  const std::string code = store_->Code();
  EXPECT_EQ(Read("pairing-code"), code.substr(0, 4) + "-" + code.substr(4) + "\n");
  auto granted = store_->BeginPairing("10.0.0.3", false);
  ASSERT_TRUE(granted);
  EXPECT_EQ(*granted, code);
  // A success takes nothing off the opening's count, so the miss from the start of the test
  // remains.
  EXPECT_EQ(store_->EndPairing("10.0.0.3", true), 1);

  // A kept code is known without the file: its attempts go on.
  ASSERT_TRUE(store_->KeepCode("y8y0-yd7x"));
  NoRoomToWrite full;
  store_->Offer();
  // The file could not be written this time either, but BeginPairing lets a kept code pass that
  // check.
  EXPECT_EQ(Begin("10.0.0.4", true), "");
#endif
}

TEST_F(PairingTest, AReviewCodeStaysAndPairsInMode2Only) {
  // Typed in lower case with a dash; the code is kept as 8 capitals and shown with the dash in the
  // middle.
  ASSERT_TRUE(store_->KeepCode("y8y0-yd7x"));
  store_->Offer();
  ASSERT_TRUE(store_->OpenPairing(0s));
  EXPECT_EQ(Read("pairing-code"), "Y8Y0-YD7X\n");
  // Refused before an attempt begins, so the mode 2 attempt that follows finds nothing in flight.
  EXPECT_EQ(Begin("10.0.0.2", false), "the code on offer pairs in mode 2 only");
  auto code = store_->BeginPairing("10.0.0.2", true);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "Y8Y0YD7X");
  store_->EndPairing("10.0.0.2", true);
  // NewCodeLocked offers the kept code again where it would otherwise draw a random one.
  EXPECT_EQ(store_->Code(), "Y8Y0YD7X");
  EXPECT_EQ(Read("pairing-code"), "Y8Y0-YD7X\n");
}

TEST_F(PairingTest, NoAttemptWithoutAnOpenWindowOrACode) {
  EXPECT_EQ(Begin("relay"), kNotOpen);  // no window
  ASSERT_TRUE(store_->OpenPairing(60s));
  Advance(61s);
  EXPECT_EQ(Begin("relay"), kNotOpen);  // past its end, with no miss
  EXPECT_FALSE(store_->PairingOpen().open);

  // The window is shared through the file but the code on offer is not: this store sees an open
  // window and has no code.
  auto fresh = OpenStore();  // nothing offered yet
  ASSERT_TRUE(fresh->OpenPairing(60s));
  auto r = fresh->BeginPairing("relay", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNotOpen);
}

TEST_F(PairingTest, TheFifthMissClosesUntilTheNextOpening) {
  ASSERT_TRUE(store_->OpenPairing(24h));
  for (int i = 1; i <= 5; ++i) {
    // Meets the one-second quiet time exactly, which is enough. Each miss has its own source, so
    // no longer wait builds up.
    Advance(1s);
    const std::string source = "10.0.0." + std::to_string(i);
    ASSERT_EQ(Begin(source), "");
    EXPECT_EQ(store_->EndPairing(source, false), i);
  }
  Advance(1h);
  EXPECT_EQ(Begin("10.0.0.9"), kClosed);  // inside the window
  EXPECT_FALSE(store_->PairingOpen().open);
  // Running out of attempts closes the window without moving its end.
  EXPECT_EQ(store_->PairingOpen().end, kStart + 24h);
  Advance(24h);
  EXPECT_EQ(Begin("10.0.0.9"), kClosed);  // running out resets nothing

  // Another process opens the window anew: no misses, no quiet time, no waits left.
  auto command = OpenStore();
  ASSERT_TRUE(command->OpenPairing(0s));
  Miss("10.0.0.3");
  // The clock has not moved since the opening before, so the file's time is pushed on by a small
  // step. That new time clears the miss just made, along with its waits.
  ASSERT_TRUE(command->OpenPairing(0s));
  EXPECT_EQ(Begin("10.0.0.3"), "");
  EXPECT_EQ(store_->EndPairing("10.0.0.3", false), 1);
}

TEST_F(PairingTest, AnOpeningInTheSameTickStillCountsAsNew) {
  // The clock stands still: both openings happen at the same instant.
  ASSERT_TRUE(store_->OpenPairing(0s));
  auto command = OpenStore();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Begin("s" + std::to_string(i)), "");
    store_->EndPairing("s" + std::to_string(i), false);
    Advance(1s);
  }
  // Back to the instant of the opening, so a new one would get the very same file time if it were
  // not moved on.
  SetNow(kStart);
  EXPECT_EQ(Begin("s9"), kClosed);
  const auto first = internal::ModTime(dir_ / "pairing-open").value();
  ASSERT_TRUE(command->OpenPairing(0s));
  ASSERT_TRUE(command->OpenPairing(0s));  // and once more from the same process
  EXPECT_NE(internal::ModTime(dir_ / "pairing-open").value(), first);
  // The last miss, at kStart + 4 s, set a quiet time until kStart + 5 s. The attempt begins at
  // kStart only because the new opening cleared that as well as the five misses.
  EXPECT_EQ(Begin("s9"), "");
}

TEST_F(PairingTest, MissesOfOneSourceWaitLongerAndLonger) {
  ASSERT_TRUE(store_->OpenPairing(24h));
  Miss("10.0.0.2");
  // Past the quiet second, so the source's own wait refuses: 2 s less 1.5 s leaves 500 ms, which
  // the message rounds up to 1 s.
  Advance(1500ms);
  auto r = store_->BeginPairing("10.0.0.2", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "too soon after a failed attempt (1 s to wait)");
  ASSERT_TRUE(r.error().As<WaitError>());
  EXPECT_EQ(r.error().As<WaitError>()->left, 500ms);

  Advance(10min);
  Miss("10.0.0.2");  // the second miss within an hour of the first
  // The wait is now 4 s, so 1 s is left.
  Advance(3s);
  EXPECT_EQ(Begin("10.0.0.2"), "too soon after a failed attempt (1 s to wait)");
  Advance(1s);
  Miss("10.0.0.2");  // n = 3: 8 s
  Advance(7s);
  EXPECT_EQ(Begin("10.0.0.2"), "too soon after a failed attempt (1 s to wait)");

  // An hour or more since the last miss starts the source's count again at 1, where going on would
  // give n = 4 and 16 s.
  Advance(2h);
  Miss("10.0.0.2");  // counts as the source's first again: 2 s
  Advance(2s);
  EXPECT_EQ(Begin("10.0.0.2"), "");
}

TEST_F(PairingTest, AnyMissHoldsEverySourceBackForASecond) {
  ASSERT_TRUE(store_->OpenPairing(0s));
  Miss("10.0.0.2");
  Advance(400ms);
  // This source has no miss of its own; what holds it back is the quiet second after the other's,
  // with 600 ms left.
  auto r = store_->BeginPairing("relay", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "too soon after a failed attempt (1 s to wait)");
  EXPECT_EQ(r.error().As<WaitError>()->left, 600ms);
  Advance(600ms);
  EXPECT_EQ(Begin("relay"), "");
}

TEST_F(PairingTest, OneAttemptAtATime) {
  ASSERT_TRUE(store_->OpenPairing(0s));
  ASSERT_EQ(Begin("10.0.0.2"), "");
  EXPECT_EQ(Begin("10.0.0.2"), "another pairing attempt is under way");
  EXPECT_EQ(Begin("relay"), "another pairing attempt is under way");
  EXPECT_EQ(store_->EndPairing("10.0.0.2", true), 0);
  EXPECT_EQ(store_->EndPairing("10.0.0.2", false), 0);  // no attempt: nothing counted
  EXPECT_EQ(Begin("relay"), "");
}

TEST_F(PairingTest, ADroppedAttemptCountsNoMissAndHoldsNoOneBack) {
  ASSERT_TRUE(store_->OpenPairing(0s));
  // Six rounds are one more than the misses that close a window. The clock stands still, so a
  // single counted miss would already refuse the next round.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(Begin("10.0.0.2"), "") << i;
    store_->DropPairing();
  }
  EXPECT_EQ(store_->EndPairing("10.0.0.2", true), 0);  // none left in flight
  ASSERT_EQ(Begin("10.0.0.2"), "");
  EXPECT_EQ(store_->EndPairing("10.0.0.2", false), 1);
}

TEST_F(PairingTest, ASuccessForgetsTheSourcesMissesButNotTheOpenings) {
  ASSERT_TRUE(store_->OpenPairing(24h));
  Miss("10.0.0.2");
  // Just the 2 s wait of a first miss, so the same source may try again.
  Advance(2s);
  ASSERT_EQ(Begin("10.0.0.2"), "");
  EXPECT_EQ(store_->EndPairing("10.0.0.2", true), 1);
  Advance(1h);
  Miss("10.0.0.5");
  Advance(1s);
  ASSERT_EQ(Begin("10.0.0.2"), "");  // no wait left from its earlier miss
  EXPECT_EQ(store_->EndPairing("10.0.0.2", false), 3);
}

}  // namespace
}  // namespace quillmere::store
