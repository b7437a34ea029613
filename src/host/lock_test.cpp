// The lock watch and UNLOCK over a scripted lock screen.

#include <gtest/gtest.h>

#include "core/protocol/kinds.h"
#include "host/fake_phone.h"

namespace quillmere::host {
namespace {

using namespace std::chrono_literals;

// The next STATUS that holds the key, as JSON; null when none comes in time.
base::Json StatusWith(FakePhone& phone, const char* key, base::Duration within = 3s) {
  const auto until = base::Clock::now() + within;
  while (base::Clock::now() < until) {
    // Each wait gets only the time left, so a run of statuses without the key cannot stretch the
    // search past the deadline.
    auto r = phone.NextOf(protocol::kStatus, std::chrono::duration_cast<base::Duration>(until - base::Clock::now()));
    if (!r) break;
    auto j = base::ParseJson(base::AsText(r->payload()));
    if (j && j->contains(key)) return *j;
  }
  // Becomes a JSON null, which callers test with is_null.
  return nullptr;
}

class LockTest : public LinkTest {
 protected:
  std::unique_ptr<FakePhone> Watcher() {
    auto phone = Phone();
    phone->Send(protocol::kClientInfo, R"({"name":"Phone","settings":{"video":false}})");
    phone->Sync();
    return phone;
  }
};

TEST_F(LockTest, TheWatcherHearsWhenTheComputerLocksAndUnlocks) {
  screen_->Serve<screen::Locker>();
  // Set before Start, because the watch never begins on a screen that is not lockable. Beginning
  // unlocked makes the first step below a real change.
  screen_->SetLock(true, false, false);
  Start();
  auto log = LogCapture::Start();
  auto phone = Watcher();
  for (bool locked : {true, false}) {
    screen_->SetLock(true, locked, false);
    const auto start = base::Clock::now();
    base::Json status;
    // Skips statuses that still carry the old state, such as "locked": false while true is
    // awaited. A null ends the loop too, and the assertion below then reports it.
    do status = StatusWith(*phone, "locked", 2s);
    while (!status.is_null() && status["locked"] != locked);
    ASSERT_FALSE(status.is_null()) << locked;
    EXPECT_LT(base::Clock::now() - start, 1500ms);
  }
  // No wait is needed: the watch logs the change before it tells the watcher, and that status has
  // already arrived.
  EXPECT_TRUE(log->WaitFor("host: this computer is locked", 0s));
  EXPECT_TRUE(log->WaitFor("host: this computer is unlocked", 0s));
  log->Stop();
}

TEST_F(LockTest, UnlockTypesOnlyIntoALockedScreenAndIsNeverLogged) {
  screen_->Serve<screen::Locker>();
  screen_->SetLock(true, true, false);
  Start();
  auto log = LogCapture::Start();
  auto phone = Watcher();
  phone->Send(protocol::kUnlock, "correct horse");
  auto status = StatusWith(*phone, "unlock");
  EXPECT_EQ(status["unlock"], "done");
  EXPECT_EQ(screen_->Unlocks(), std::vector<std::string>{"correct horse"});

  // Not locked now: the text must not reach whatever window is in front.
  phone->Send(protocol::kUnlock, "battery staple");
  // "already" is the answer given without calling the screen's Unlock, so the count below stays at
  // one.
  status = StatusWith(*phone, "unlock");
  EXPECT_EQ(status["unlock"], "already");
  EXPECT_EQ(screen_->Unlocks().size(), 1u);

  // A link that does not control the computer is not heard at all.
  screen_->SetLock(true, true, false);
  // Unlike Watcher's phone, this one sends no CLIENT_INFO. The screen is locked again first, so a
  // text that got through would be typed and counted.
  auto other = Phone();
  other->Send(protocol::kUnlock, "from elsewhere");
  other->Sync();
  EXPECT_TRUE(StatusWith(*other, "unlock", 300ms).is_null());
  EXPECT_EQ(screen_->Unlocks().size(), 1u);

  // Both results are awaited before the scan, so the lines written after each unlock are among
  // those searched.
  EXPECT_TRUE(log->WaitFor("unlock: done", 1s));
  EXPECT_TRUE(log->WaitFor("unlock: already", 1s));
  for (const auto& line : log->Lines()) {
    // Single words rather than whole phrases, so that a partly logged password is caught as well.
    for (const char* secret : {"correct", "horse", "battery", "staple", "elsewhere"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  log->Stop();
}

TEST_F(LockTest, AHostWithoutTheLockScreenIgnoresUnlock) {
  struct Case {
    const char* what;
    // One case for each half of the early return in LockWatch::Unlock: no Locker at all, and a
    // Locker that says it is not lockable.
    bool locker, lockable;
  } cases[] = {{"no lock ability", false, true}, {"not lockable", true, false}};
  for (const auto& c : cases) {
    screen_->Serve<screen::Locker>(c.locker);
    // Locked in both cases, so an empty Unlocks cannot be put down to the screen being open.
    screen_->SetLock(c.lockable, true, false);
    Start();
    auto phone = Watcher();
    phone->Send(protocol::kUnlock, "secret");
    phone->Sync();
    // Silence is the expected answer here: not even "already" is sent.
    EXPECT_TRUE(StatusWith(*phone, "unlock", 300ms).is_null()) << c.what;
    EXPECT_TRUE(screen_->Unlocks().empty()) << c.what;
  }
}

}  // namespace
}  // namespace quillmere::host
