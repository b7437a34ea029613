/*
 * Takes a setup code through arming, extending, one pairing attempt, disarming, running out and
 * resuming after a restart. Ends are compared exactly with kStart, so the tests rely on a clock
 * that moves by Advance alone. A second store on the same folder plays another process or the next
 * run, and what passes between the two are the files in dir_, mainly pairing-open and
 * setup-armed.json. Many checks also compare Code() before and after, because the way a setup code
 * ends decides whether the code on offer is replaced.
 */
#include <gtest/gtest.h>

#include "core/base/json.h"
#include "net/store/file_system.h"
#include "net/store/store.h"
#include "net/store/store_testing.h"

namespace quillmere::store {
namespace {

using namespace testing;

constexpr const char* kSetupCode = "K7M2Q9X4TB";

// Offer runs before each test so that there is a code on offer: EndSetupLocked makes a fresh one
// only where one exists already.
class SetupTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = OpenStore();
    store_->Offer();
  }
  std::unique_ptr<Store> store_;
};

TEST_F(SetupTest, ArmingTimes) {
  struct Case {
    base::Time end;
    base::Time until;  // zero: refused
  } cases[] = {
      {base::Time{}, kStart + 15min},
      {kStart + 10min, kStart + 10min},
      {kStart + 2h, kStart + 30min},
      {kStart - 1s, base::Time{}},
      {kStart, base::Time{}},
  };
  for (const auto& c : cases) {
    store_.reset();
    // Each case needs an empty folder. The window of the first case, 15 minutes long, would
    // otherwise outlast the 10 minutes of the second, and arming keeps the later end.
    fs::remove_all(dir_);
    store_ = OpenStore();
    store_->Offer();
    auto r = store_->ArmSetupUntil(kSetupCode, c.end);
    if (c.until == base::Time{}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "the setup code's time is up");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.until);
    EXPECT_EQ(store_->SetupArmed().code, kSetupCode);
    EXPECT_EQ(store_->SetupArmed().until, c.until);
    const PairingWindow w = store_->PairingOpen();
    EXPECT_TRUE(w.open);
    EXPECT_EQ(w.end, c.until);
    EXPECT_EQ(Read("setup-armed.json"),
              base::Sprintf("{\"code\":\"%s\",\"until\":\"%s\"}", kSetupCode, base::FormatRFC3339(c.until)));
  }
  ASSERT_TRUE(store_->ArmSetup(kSetupCode));
  // One character short, one too many, lower case, and a letter outside the alphabet. A good code
  // is armed first so that there is something for the refusals to leave alone.
  for (const char* bad : {"K7M2Q9X4T", "K7M2Q9X4TBB", "k7m2q9x4tb", "K7M2Q9X4TI"}) {
    auto r = store_->ArmSetup(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), base::Sprintf("%q isn't a setup code", bad));
  }
  EXPECT_EQ(store_->SetupArmed().code, kSetupCode);  // refusals change nothing
}

// The end asked for is four hours away and is cut to 30 minutes, while the window keeps the 23
// hours it has left: the code and the window end at different times.
TEST_F(SetupTest, ArmingInsideALongWindowKeepsItsEndAndStartsAFreshCount) {
  ASSERT_TRUE(store_->OpenPairing(24h));
  Advance(1h);
  ASSERT_TRUE(store_->BeginPairing("10.0.0.2", false));
  store_->EndPairing("10.0.0.2", false);
  auto until = store_->ArmSetupUntil(kSetupCode, kStart + 5h);
  ASSERT_TRUE(until);
  EXPECT_EQ(*until, kStart + 1h + 30min);
  EXPECT_EQ(store_->PairingOpen().end, kStart + 24h);
  // No quiet time or wait left from the miss before.
  auto code = store_->BeginPairing("10.0.0.2", true);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, kSetupCode);
  // Counted as the first miss, though the same source missed once before the code was armed.
  EXPECT_EQ(store_->EndPairing("10.0.0.2", false), 1);
}

TEST_F(SetupTest, AnArmedCodeMeetsOneAttempt) {
  // A wrong attempt and a right one both use up the code and bring a fresh code on offer.
  for (bool right : {false, true}) {
    ASSERT_TRUE(store_->ArmSetup(kSetupCode));
    const std::string offered = store_->Code();
    // A mode 1 attempt is turned away without spending the setup code, which the mode 2 attempt
    // below still gets.
    auto refused = store_->BeginPairing("relay", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the code on offer pairs in mode 2 only");

    auto code = store_->BeginPairing("relay", true);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, kSetupCode);
    EXPECT_EQ(store_->Code(), offered);  // the code on offer stays while the setup code is tried
    // The file goes as soon as the attempt begins, not when it ends, so a restart in between can't
    // give the code a second attempt.
    EXPECT_FALSE(fs::exists(dir_ / "setup-armed.json"));
    EXPECT_FALSE(store_->ExtendSetup(kSetupCode, Now() + 10min));  // taken: no more time

    store_->EndPairing("relay", right);
    EXPECT_EQ(store_->SetupArmed().code, "");
    EXPECT_NE(store_->Code(), offered);
    // Puts the 15-minute window of this round in the past before the next round arms the code
    // again.
    Advance(1h);
  }
}

TEST_F(SetupTest, OnlyItsPhoneMayUseIt) {
  store_->SetFromHere([](std::string_view source) { return source == "127.0.0.1" || source == "192.168.1.5"; });
  ASSERT_TRUE(store_->ArmSetup(kSetupCode));
  for (const char* here : {"127.0.0.1", "192.168.1.5"}) {
    auto r = store_->BeginPairing(here, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "a setup code is armed: only its phone may use it, never this computer itself");
  }
  // The refusals above did not use up the one attempt.
  EXPECT_TRUE(store_->BeginPairing("relay", true));
}

TEST_F(SetupTest, ExtendingLengthensTheSameOpening) {
  ASSERT_TRUE(store_->ArmSetup(kSetupCode));
  const auto opened = internal::ModTime(dir_ / "pairing-open").value();
  auto command = OpenStore();
  command->PairingOpen();  // another process has seen this opening

  Advance(10min);
  auto until = store_->ExtendSetup(kSetupCode, Now() + 20min);
  ASSERT_TRUE(until);
  EXPECT_EQ(*until, kStart + 30min);
  // The file counts seconds from the opening, not from now: 10 minutes gone and 20 more make 1800.
  // After the capped extension below it is 10 and 30, so 2400.
  EXPECT_EQ(Read("pairing-open"), "1800\n");
  // With a newer file time, the other store would take the longer window for a new opening.
  EXPECT_EQ(internal::ModTime(dir_ / "pairing-open").value(), opened);
  EXPECT_EQ(store_->SetupArmed().until, kStart + 30min);
  EXPECT_EQ(store_->PairingOpen().end, kStart + 30min);
  EXPECT_EQ(command->PairingOpen().end, kStart + 30min);

  // Capped at 30 minutes from now.
  until = store_->ExtendSetup(kSetupCode, Now() + 5h);
  ASSERT_TRUE(until);
  EXPECT_EQ(*until, Now() + 30min);
  EXPECT_EQ(Read("pairing-open"), "2400\n");

  EXPECT_FALSE(store_->ExtendSetup("0000000000", Now() + 5min));
  const std::string offered = store_->Code();
  EXPECT_FALSE(store_->ExtendSetup(kSetupCode, Now()));  // to an end not after now: it ends
  EXPECT_EQ(store_->SetupArmed().code, "");
  EXPECT_NE(store_->Code(), offered);
}

TEST_F(SetupTest, DisarmingEndsTheGivenOrAnyCode) {
  ASSERT_TRUE(store_->ArmSetup(kSetupCode));
  EXPECT_FALSE(store_->DisarmSetup("0000000000"));
  EXPECT_EQ(store_->SetupArmed().code, kSetupCode);
  const std::string offered = store_->Code();
  // An empty code matches whichever one is armed; with nothing armed, the same call further down
  // answers false.
  EXPECT_TRUE(store_->DisarmSetup(""));
  EXPECT_EQ(store_->SetupArmed().code, "");
  EXPECT_NE(store_->Code(), offered);
  EXPECT_FALSE(fs::exists(dir_ / "setup-armed.json"));
  EXPECT_FALSE(store_->DisarmSetup(""));

  ASSERT_TRUE(store_->ArmSetup(kSetupCode));
  EXPECT_TRUE(store_->DisarmSetup(kSetupCode));
}

TEST_F(SetupTest, ItsTimeRunsOut) {
  ASSERT_TRUE(store_->ArmSetup(kSetupCode));
  const std::string offered = store_->Code();
  Advance(15min);
  // SetupArmed itself notices that the time is up and clears the code, so it comes before the
  // checks of the offered code and the file.
  EXPECT_EQ(store_->SetupArmed().code, "");
  EXPECT_EQ(store_->SetupArmed().until, base::Time{});
  EXPECT_NE(store_->Code(), offered);
  EXPECT_FALSE(fs::exists(dir_ / "setup-armed.json"));
}

// Running out and disarming replace the code on offer, but here it must stay. The clock stands
// still between the two openings, so the store has to tell them apart even at the same instant.
TEST_F(SetupTest, AnotherHandsOpeningEndsItWithoutAFreshCode) {
  ASSERT_TRUE(store_->ArmSetup(kSetupCode));
  const std::string offered = store_->Code();
  auto command = OpenStore();
  ASSERT_TRUE(command->OpenPairing(0s));  // the pair command, at the same instant
  EXPECT_EQ(store_->SetupArmed().code, "");
  EXPECT_EQ(store_->Code(), offered);
  auto code = store_->BeginPairing("10.0.0.2", false);  // mode 1 is open again
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, offered);
}

TEST_F(SetupTest, AKeptCodeResumesOnceAfterARestart) {
  ASSERT_TRUE(store_->ArmSetup(kSetupCode));
  store_.reset();

  auto next = OpenStore();
  auto kept = next->KeptSetup();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->code, kSetupCode);
  EXPECT_EQ(kept->until, kStart + 15min);
  EXPECT_FALSE(fs::exists(dir_ / "setup-armed.json"));
  // The first call took the file away, so the code can be resumed once; arming it again below
  // writes a new file.
  EXPECT_FALSE(next->KeptSetup());
  ASSERT_TRUE(next->ArmSetupUntil(kept->code, kept->until));
  EXPECT_TRUE(next->KeptSetup());  // armed here: the file stays
  EXPECT_TRUE(fs::exists(dir_ / "setup-armed.json"));

  struct Case {
    // In order: an end past the 30-minute cap, an end that is already now, a code that is too
    // short, a number where text belongs, and JSON that breaks off.
    std::string text;
  } refused[] = {
      {base::Sprintf("{\"code\":\"%s\",\"until\":\"%s\"}", kSetupCode, base::FormatRFC3339(kStart + 31min))},
      {base::Sprintf("{\"code\":\"%s\",\"until\":\"%s\"}", kSetupCode, base::FormatRFC3339(kStart))},
      {base::Sprintf("{\"code\":\"K7M2\",\"until\":\"%s\"}", base::FormatRFC3339(kStart + 1min))},
      {base::Sprintf("{\"code\":\"%s\",\"until\":5}", kSetupCode)},
      {"{\"code\":"},
  };
  for (const auto& c : refused) {
    auto fresh = OpenStore();
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / "setup-armed.json", c.text));
    EXPECT_FALSE(fresh->KeptSetup()) << c.text;
  }
}

TEST_F(SetupTest, AReviewCodeTakesNoSetupCodes) {
  ASSERT_TRUE(store_->KeepCode("Y8Y0-YD7X"));
  // The code is well formed because its shape is checked first; a malformed one would be refused
  // before the kept code is looked at.
  auto r = store_->ArmSetup(kSetupCode);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "this computer keeps one pairing code for good (-review-code): it takes no setup codes");
  EXPECT_EQ(store_->SetupArmed().code, "");
}

}  // namespace
}  // namespace quillmere::store
