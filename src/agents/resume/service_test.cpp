/*
 * Runs the continue service against fakes of the limits side and the sessions service, with the
 * real stop detection reading fixture logs in a temp folder. Time is a number the tests move by
 * hand: they make an edit, advance the clock past the due time, call Tick and look at the book
 * through Scheduled or Wire. Looks and attempts finish on the service's own tasks, so their
 * results are awaited, not read straight after the call. The last test alone leaves the ticking to
 * the timer, on a clock that runs.
 */
#include "agents/resume/service.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/base/files.h"
#include "core/base/log_capture.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::resume {
namespace {

namespace fs = std::filesystem;
using agents::sessions::Session;
using agents::sessions::SessionsNow;
using agents::sessions::Typed;

constexpr int64_t kPid = 4242;
constexpr double kStart = 1749538680.4;
// Built from the two values above: the pid and the start time cut to whole seconds, so 4242 and
// 1749538680.4 give 4242-1749538680. Change one and this must follow.
constexpr const char* kId = "4242-1749538680";
constexpr int64_t kHitAt = 1749542400000;  // the limit line of claude_hit.jsonl
// The fake limits side answers for this account alone, and the fixture's sign-in names it too; the
// two must agree for a stopped session to be matched to a limit.
constexpr const char* kAccount = "claude-code:0123456789abcdef";
constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";

std::string Fixture(const std::string& name) { return base::ReadFile(fs::path(QM_TESTDATA) / base::PathFromText(name)).value(); }

// A failed assertion here returns from this helper only, so the calling test is marked failed but
// runs on.
void Write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(p, data));
}

class FakeLimits : public Limits {
 public:
  bool Ask() override {
    std::lock_guard lock(mu);
    ++asks;
    return ask_on;
  }
  void Changed() override { ++changed; }
  agents::limits::HoldAnswer Hold(const std::string& account) override {
    std::lock_guard lock(mu);
    // Another account, or an empty state, gets the default answer, which stands for a limit
    // nothing is known about.
    if (account != kAccount || state.empty()) return {};
    return {{kAccount, "claude-code", "Claude Code", {}, 0}, state, until};
  }
  bool Watching(const std::string& device) override {
    std::lock_guard lock(mu);
    return watching.contains(device);
  }

  std::mutex mu;
  bool ask_on = true;
  int asks = 0;
  std::string state = "free";
  int64_t until = 0;
  std::set<std::string> watching;
  std::atomic<int> changed{0};
};

// The sessions service's fresh look, answered at once with what the test set.
class FakeChecker : public Checker {
 public:
  // Runs fn on the caller's thread, or keeps it until Release when defer is set. The lock ends
  // before Answer is called, because Answer takes the same non-recursive mutex and would deadlock.
  void CheckNow(std::function<void(SessionsNow)> fn) override {
    {
      std::lock_guard lock(mu);
      if (defer) {
        pending.push_back(std::move(fn));
        return;
      }
    }
    Answer(std::move(fn));
  }
  // Answers the looks held back so far.
  void Release() {
    std::vector<std::function<void(SessionsNow)>> held;
    {
      std::lock_guard lock(mu);
      // Cleared under the same lock as the swap, so a look that comes in later is answered at once
      // and none is left behind in pending.
      defer = false;
      held.swap(pending);
    }
    for (auto& fn : held) Answer(std::move(fn));
  }
  void Answer(std::function<void(SessionsNow)> fn) {
    SessionsNow n;
    {
      std::lock_guard lock(mu);
      // The list is a copy taken at this moment, so a test's later change to it shows in the next
      // look only. The three functions below read the fake's fields when they are called instead.
      n.list = list;
    }
    n.type_line = [this](const std::string& id, const std::string& text, const std::function<bool()>& still) {
      std::lock_guard lock(mu);
      // The caller's last check runs right before the typing, with mu held, so it must not call
      // back into this fake. When it says no, nothing is recorded.
      if (!still()) return Typed{"", "It changed just before, so nothing was typed.", false};
      // Recorded whatever the set answer says, so a refused line, as in the copy mode case, lands
      // here too. An entry looks like 4242-1749538680:continue.
      typed.push_back(id + ":" + text);
      return answer;
    };
    n.prompt = [this](const std::string&) -> std::optional<std::vector<std::string>> {
      std::lock_guard lock(mu);
      return pane;
    };
    n.in_use = [this](const std::string&) {
      std::lock_guard lock(mu);
      return in_use;
    };
    fn(std::move(n));
  }

  std::mutex mu;
  bool defer = false;
  std::vector<std::function<void(SessionsNow)>> pending;
  std::vector<Session> list;
  // By default the pane shows an empty input box, which counts as no draft.
  std::optional<std::vector<std::string>> pane = std::vector<std::string>{"╭───╮", "│ > │", "╰───╯"};
  // In use, and whether that could be told: nobody is at the pane, and this is certain.
  std::pair<bool, bool> in_use{false, true};
  Typed answer{"tmux", "", false};
  std::vector<std::string> typed;
};

class ContinueServiceTest : public ::testing::Test {
 protected:
  // Lays out a Claude folder with one session file for the pid and one log that ends at a usage
  // limit, then lists that session as idle. AttemptsThatCancel calls it again to undo what a case
  // changed, so it must stay repeatable.
  void SetUp() override {
    claude_ = base::PathText(dir_.path() / ".claude");
    Write(base::PathFromText(claude_) / "sessions" / "4242.json", Fixture("claude_status.json"));
    Write(base::PathFromText(claude_) / "projects" / "-home-dev-shop" / "7d0c5a8e-1b2f-4c3d-9e8f-0a1b2c3d4e5f.jsonl",
          Fixture("claude_hit.jsonl"));
    stops_->folders = [this] { return agents::limits::Folders{{claude_}, {}}; };
    stops_->signed_in = [this] {
      // Signed in an hour before the limit line. Stops refuses a stop older than the sign-in, so a
      // time after kHitAt would leave no session to continue.
      return std::map<std::string, agents::limits::SignIn>{{claude_, agents::limits::SignIn{kAccount, kHitAt - 3600000}}};
    };
    stops_->zone = [] { return agents::limits::Zone::Utc(); };
    // Stops shares the test's clock, so moving now_ also ages the log lookups it keeps.
    stops_->now = [this] { return now_.load(); };
    Session s;
    s.found.pid = kPid;
    s.found.start = kStart;
    s.found.tool = agents::ClaudeCode;
    s.found.tmux = 1;
    s.found.dir = "/home/dev/shop";
    s.state = "idle";
    s.title = "checkout tests";
    checker_->list = {s};
  }

  // A service over the test's fakes, its timer left to the test's own ticks.
  std::unique_ptr<Service> Make(const fs::path& dir) {
    // Both waits are an hour of real time, so no timer tick falls between a test's own steps.
    auto s = std::make_unique<Service>(dir, Times{std::chrono::hours(1), std::chrono::hours(1)});
    s->limits = limits_;
    s->sessions = checker_;
    s->stops = stops_;
    s->locked = [] { return std::pair{false, true}; };
    s->idle = [] { return std::pair{std::chrono::milliseconds(60'000), true}; };
    // May be called from a task of the service, hence the lock around notes_.
    s->mail = [this](mailbox::Note n) {
      std::lock_guard lock(mu_);
      notes_.push_back(std::string(n.plaintext.begin(), n.plaintext.end()));
    };
    s->name = "desk";
    s->now = [this] { return now_.load(); };
    s->Start();
    return s;
  }

  // Pastes its arguments in unescaped, so they must already be valid inside JSON, and extra has to
  // begin with a comma. An extra of ,"at":1 adds a due time of 1 after the id.
  static std::string Continue(const std::string& id, const std::string& extra = "") {
    return R"({"op":"continue","account":")" + std::string(kAccount) + R"(","id":")" + id + "\"" + extra + "}";
  }

  Entry Only(Service& s) {
    auto list = s.Scheduled();
    EXPECT_EQ(list.size(), 1u);
    // An empty list gives a blank entry, so the caller's checks fail with a message instead of
    // reading past the end.
    return list.empty() ? Entry{} : list[0];
  }
  // Waits for the entry's attempt or watch to end in the given wait (or state).
  bool Settles(Service& s, const std::string& wait, const std::string& state = "scheduled") {
    return base::Eventually([&] {
      const base::Json w = s.Wire(now_);
      for (const auto& e : w) {
        // The wait is compared for scheduled entries only. For an ended state such as typed or
        // cancelled the state alone decides, so callers pass an empty wait there.
        if (e["state"] == state && (state != "scheduled" || e.value("wait", "") == wait)) return true;
      }
      return false;
    });
  }
  size_t Notes() {
    std::lock_guard lock(mu_);
    return notes_.size();
  }

  base::TempDir dir_{"qm-continue"};
  std::string claude_;
  // One minute after the limit was hit, so the stop is recent when a test begins.
  std::atomic<int64_t> now_{kHitAt + 60'000};
  std::shared_ptr<FakeLimits> limits_ = std::make_shared<FakeLimits>();
  std::shared_ptr<FakeChecker> checker_ = std::make_shared<FakeChecker>();
  std::shared_ptr<Stops> stops_ = std::make_shared<Stops>();
  std::mutex mu_;
  std::vector<std::string> notes_;
};

// The return value tells only whether the payload was a continue edit. One that names no account
// or an unknown id is still taken, though it leaves nothing in the book.
TEST_F(ContinueServiceTest, EditsThatMakeNoScheduledEntry) {
  struct Case {
    std::string name, payload;
    bool taken;
    std::string why;  // of the one cancelled entry, or "" for none
  } cases[] = {
      {"not JSON", "{", false, ""},
      {"another op", R"({"op":"reset","account":"x"})", false, ""},
      {"no account", R"({"op":"continue","id":"e0"})", true, ""},
      {"an account id no account has", R"({"op":"continue","id":"e0","account":")" + std::string(300, 'a') + "\"}",
       true, ""},
      {"unknown id to cancel", R"({"op":"cancelContinue","continue":"c00"})", true, ""},
      {"late", Continue("e1", R"(,"at":)" + std::to_string(kHitAt + 60'000 - kTwelveHours - 1)), true, "late"},
      {"unknown account", R"({"op":"continue","account":"codex:zz","id":"e2"})", true, "nosession"},
      {"session not stopped by it", Continue("e3", R"(,"session":"99-1")"), true, "nosession"},
  };
  for (const Case& c : cases) {
    // An empty dir keeps no file, so each case begins with an empty book.
    auto s = Make({});
    EXPECT_EQ(s->Edit(kDevice, c.payload), c.taken) << c.name;
    ASSERT_TRUE(base::Eventually([&] { return s->Wire(now_).size() == (c.why.empty() ? 0u : 1u); })) << c.name;
    if (!c.why.empty()) {
      const base::Json e = s->Wire(now_)[0];
      EXPECT_EQ(e["state"], "cancelled") << c.name;
      EXPECT_EQ(e["why"], c.why) << c.name;
      EXPECT_FALSE(e.contains("session")) << c.name;
    }
    EXPECT_TRUE(s->Scheduled().empty()) << c.name;
  }
}

TEST_F(ContinueServiceTest, EditSchedulesEachStoppedSessionOnce) {
  auto s = Make({});
  limits_->state = "held";
  limits_->until = 0;  // unknown reset: 15 minutes
  // The same edit again, while the first still looks for its sessions and after, changes nothing.
  checker_->defer = true;
  // This look is held back, so the second edit arrives while the first is still being picked. It
  // carries no text, so the text checked below also proves that the first edit won.
  ASSERT_TRUE(s->Edit(kDevice, Continue("e1", R"(,"text":"  go on\n now  ")")));
  EXPECT_TRUE(s->Edit(kDevice, Continue("e1")));
  checker_->Release();
  ASSERT_TRUE(base::Eventually([&] { return s->Scheduled().size() == 1; }));
  EXPECT_TRUE(s->Edit(kDevice, Continue("e1")));
  const Entry e = Only(*s);
  EXPECT_EQ(e.id, EntryID("e1", kId));
  EXPECT_EQ(e.session, kId);
  EXPECT_EQ(e.dir, "shop");
  // The newline became a space beside the one already there, which makes two, and the ends were
  // trimmed.
  EXPECT_EQ(e.text, "go on  now");
  EXPECT_EQ(e.due, now_ + 15 * 60 * kSecond);
  EXPECT_EQ(e.first_due, e.due);
  EXPECT_EQ(s->Scheduled().size(), 1u);
}

// Follows one entry to its end: due, asked for fresh numbers, typed after the 40 seconds allowed
// for the answer, then looked at every 10 seconds until the session works.
TEST_F(ContinueServiceTest, AsksWaitsForTheAnswerThenTypesAndWatches) {
  base::LogCapture log;
  auto s = Make({});
  ASSERT_TRUE(s->Edit(kDevice, Continue("e1")));
  ASSERT_TRUE(base::Eventually([&] { return s->Scheduled().size() == 1; }));
  now_ += 5 * kSecond;  // due
  s->Tick();
  // The first tick only asks. The fake's answer brings no new numbers, so the entry has to wait
  // out its deadline.
  EXPECT_EQ(Only(*s).asked, now_.load());
  // While the prober's answer is awaited, the entry wakes at its deadline, not every tick.
  EXPECT_EQ(s->WakeAt(), now_ + 40 * kSecond);
  now_ += 39 * kSecond;
  s->Tick();
  // One second short of the deadline, nothing may be typed yet.
  EXPECT_TRUE(checker_->typed.empty());
  now_ += kSecond;
  s->Tick();
  ASSERT_TRUE(Settles(*s, "check"));
  EXPECT_EQ(checker_->typed, (std::vector<std::string>{std::string(kId) + ":continue"}));
  // The line follows the entry's change, outside the service's lock.
  const std::string typed_line = "continue: " + EntryID("e1", kId) + ": typed, watching it start";
  EXPECT_TRUE(base::Eventually([&] { return log.Has(typed_line); }));
  // Not started yet, then working: typed.
  now_ += 10 * kSecond;
  s->Tick();
  // The new due time shows that the first watch has ended. Setting the state to working before
  // that could let this watch see it, and the case of a session not yet started would go untested.
  ASSERT_TRUE(base::Eventually([&] { return Only(*s).due == now_ + 10 * kSecond; }));
  checker_->list[0].state = "working";
  now_ += 10 * kSecond;
  s->Tick();
  ASSERT_TRUE(Settles(*s, "", "typed"));
  EXPECT_TRUE(s->Scheduled().empty());
  // A finished entry wants no tick, so nothing wakes the service.
  EXPECT_EQ(s->WakeAt(), 0);
}

// Each case finds a reason not to type yet and must leave the entry scheduled with the matching
// wait. Once 12 hours have passed, a draft wait ends as draft, and the idle and locked waits both
// end as locked.
TEST_F(ContinueServiceTest, AttemptsThatWait) {
  struct Case {
    std::string name;
    int tmux;
    std::pair<bool, bool> in_use, locked;
    std::optional<std::vector<std::string>> pane;
    bool busy;
    std::string wait;
  } cases[] = {
      {"someone at the pane", 1, {true, true}, {false, true}, std::vector<std::string>{"> "}, false, "idle"},
      {"pane use unknown", 1, {false, false}, {false, true}, std::vector<std::string>{"> "}, false, "idle"},
      {"a draft", 1, {false, true}, {false, true}, std::vector<std::string>{"> half a thought"}, false, "draft"},
      {"no pane text", 1, {false, true}, {false, true}, std::nullopt, false, "draft"},
      {"copy mode", 1, {false, true}, {false, true}, std::vector<std::string>{"> "}, true, "idle"},
      {"outside tmux, lock unknown", 0, {false, false}, {false, false}, std::nullopt, false, "locked"},
      {"outside tmux, no pane text", 0, {false, false}, {false, true}, std::nullopt, false, "draft"},
  };
  for (const Case& c : cases) {
    // With asking off the first due tick attempts at once, without the 40 seconds for an answer.
    limits_->ask_on = false;
    checker_->list[0].found.tmux = c.tmux;
    checker_->in_use = c.in_use;
    checker_->pane = c.pane;
    checker_->answer = {"", c.busy ? "Its tmux pane is in copy mode (someone is reading it), so nothing was typed." : "",
                        c.busy};
    auto s = Make({});
    s->locked = [&] { return c.locked; };
    ASSERT_TRUE(s->Edit(kDevice, Continue("e-" + c.name)));
    ASSERT_TRUE(base::Eventually([&] { return s->Scheduled().size() == 1; })) << c.name;
    now_ += 5 * kSecond;
    s->Tick();
    EXPECT_TRUE(Settles(*s, c.wait)) << c.name;
    // 12 hours on, the same finding gives up.
    now_ += kTwelveHours;
    s->Tick();
    EXPECT_TRUE(Settles(*s, "", "cancelled")) << c.name;
    // The wire form carries only the final reason, so both idle and locked are checked against
    // locked.
    EXPECT_EQ(s->Wire(now_)[0]["why"], c.wait == "draft" ? "draft" : "locked") << c.name;
  }
}

// Findings that end an entry at once instead of making it wait. Each change is made after the
// entry is scheduled, so it is the attempt that meets it and not the search for sessions.
TEST_F(ContinueServiceTest, AttemptsThatCancel) {
  struct Case {
    std::string name, state;
    bool gone;
    std::string other_account, why;
  } cases[] = {
      {"session gone", "idle", true, "", "ended"},
      {"working again", "working", false, "", "going"},
      {"asks the user", "waiting", false, "", "asking"},
      {"another account signed in", "idle", false, "claude-code:other", "unsure"},
  };
  for (const Case& c : cases) {
    limits_->ask_on = false;
    auto s = Make({});
    ASSERT_TRUE(s->Edit(kDevice, Continue("e-" + c.name)));
    ASSERT_TRUE(base::Eventually([&] { return s->Scheduled().size() == 1; })) << c.name;
    const auto kept = checker_->list;
    if (c.gone) checker_->list.clear();
    if (!checker_->list.empty()) checker_->list[0].state = c.state;
    if (!c.other_account.empty()) {
      // This function refers to the loop's case, so it must be replaced before the case goes;
      // SetUp at the end of the pass does that.
      stops_->signed_in = [&] {
        return std::map<std::string, agents::limits::SignIn>{{claude_, agents::limits::SignIn{c.other_account, 0}}};
      };
    }
    now_ += 5 * kSecond;
    s->Tick();
    ASSERT_TRUE(Settles(*s, "", "cancelled")) << c.name;
    EXPECT_EQ(s->Wire(now_)[0]["why"], c.why) << c.name;
    // The cancel must come before the typing, not after it.
    EXPECT_TRUE(checker_->typed.empty()) << c.name;
    checker_->list = kept;
    SetUp();
  }
}

TEST_F(ContinueServiceTest, HeldLimitWaitsAndMovesEarlier) {
  base::LogCapture log;
  auto s = Make({});
  limits_->ask_on = false;
  limits_->state = "held";
  limits_->until = now_ + 3600 * kSecond;
  ASSERT_TRUE(s->Edit(kDevice, Continue("e1")));
  ASSERT_TRUE(base::Eventually([&] { return s->Scheduled().size() == 1; }));
  const int64_t first = Only(*s).due;
  // The due time is the reset plus a minute: 3,600 seconds from now becomes 3,660.
  EXPECT_EQ(first, limits_->until + 60 * kSecond);
  // The limit now lets go earlier: tried then, the 12 hours still counted from the first due time.
  limits_->until = now_ + 600 * kSecond;
  s->Tick();
  EXPECT_EQ(Only(*s).due, limits_->until + 60 * kSecond);
  EXPECT_EQ(Only(*s).first_due, first);
  EXPECT_TRUE(log.Has("continue: " + EntryID("e1", kId) + ": its limit lets go earlier, tried then"));
  // The reset has passed by now, but the fake still says held, and that answer keeps the entry
  // waiting.
  now_ = Only(*s).due;
  s->Tick();
  EXPECT_EQ(Only(*s).wait, "limit");
  EXPECT_TRUE(log.Has("continue: " + EntryID("e1", kId) + ": " + kAccount + "'s limit still holds"));
}

TEST_F(ContinueServiceTest, CancelFileAllCancelsTheEntriesMadeBeforeIt) {
  auto s = Make(dir_.path());
  ASSERT_TRUE(s->Edit(kDevice, Continue("e1")));
  ASSERT_TRUE(base::Eventually([&] { return s->Scheduled().size() == 1; }));
  // The spaces around the word are ignored.
  ASSERT_TRUE(AskCancel(dir_.path(), " all "));
  s->Tick();
  ASSERT_EQ(s->Wire(now_)[0]["why"], "you");
  // The request is used up by the tick that carries it out; left in place, it would be read again.
  EXPECT_FALSE(fs::exists(dir_.path() / base::PathFromText(kCancelFile)));
  // The file holds the cancel, and it is read back.
  EXPECT_EQ(ReadBook(base::ReadFile(dir_.path() / base::PathFromText(kBookFile)).value()).entries.at(0).why, "you");
}

// The race the request's time guards against: with nothing scheduled no tick
// runs, so an "all" asked then waits in the file until a phone's next
// continue wakes the service, whose first tick would cancel that new entry.
TEST_F(ContinueServiceTest, ACancelAskedWhileNothingWaitedSparesTheNextEntry) {
  auto s = Make(dir_.path());
  ASSERT_TRUE(AskCancel(dir_.path(), "all"));
  // AskCancel is given no clock, so now_ is put ahead of the real one to make the entry newer than
  // the request.
  now_ = Service::SystemNow() + 3600 * kSecond;  // an hour later, a phone asks to continue
  ASSERT_TRUE(s->Edit(kDevice, Continue("e2")));
  ASSERT_TRUE(base::Eventually([&] { return s->Scheduled().size() == 1; }));
  s->Tick();
  EXPECT_EQ(s->Scheduled().size(), 1u);
  EXPECT_FALSE(fs::exists(dir_.path() / base::PathFromText(kCancelFile)));  // taken, not left to cancel a later one
}

TEST_F(ContinueServiceTest, FailedSaveIsTriedAgain) {
  auto s = Make(dir_.path());
  // A folder where the file goes makes every save fail.
  fs::create_directories(dir_.path() / base::PathFromText(kBookFile));
  ASSERT_TRUE(s->Edit(kDevice, Continue("e1")));
  // A failed save does not cost the entry, which stays scheduled in memory.
  ASSERT_TRUE(base::Eventually([&] { return s->Scheduled().size() == 1; }));
  fs::remove_all(dir_.path() / base::PathFromText(kBookFile));
  // The clock has not moved since the edit, so no entry is due in this tick.
  s->Tick();  // nothing changed in the book, but the save is still due
  auto data = base::ReadFile(dir_.path() / base::PathFromText(kBookFile));
  ASSERT_TRUE(data);
  EXPECT_EQ(ReadBook(*data).Scheduled().size(), 1u);
}

TEST_F(ContinueServiceTest, NotesForPhonesThatAreNotWatching) {
  // Text in the input box makes the attempt wait as a draft, the one wait this test expects a note
  // for.
  checker_->pane = std::vector<std::string>{"> a draft"};
  limits_->ask_on = false;
  auto s = Make(dir_.path());
  ASSERT_TRUE(s->Edit(kDevice, Continue("e1")));
  ASSERT_TRUE(base::Eventually([&] { return s->Scheduled().size() == 1; }));
  now_ += 5 * kSecond;
  s->Tick();
  ASSERT_TRUE(Settles(*s, "draft"));
  ASSERT_TRUE(base::Eventually([&] { return Notes() == 1; }));
  {
    std::lock_guard lock(mu_);
    // Notes are padded to whole blocks of 512 bytes, and the padded text must still parse as JSON.
    EXPECT_EQ(notes_[0].size() % 512, 0u);
    auto note = base::ParseJson(notes_[0]);
    ASSERT_TRUE(note);
    EXPECT_EQ((*note)["kind"], "continued");
    EXPECT_EQ((*note)["from"], "desk");
    EXPECT_EQ((*note)["continue"]["wait"], "draft");
  }
  // Another draft wait is not noted again; the end is, once.
  now_ += 15 * kSecond;
  s->Tick();
  ASSERT_TRUE(base::Eventually([&] { return Only(*s).due == now_ + 15 * kSecond; }));
  s->Cancel(EntryID("e1", kId));  // the user's own cancel is never noted
  limits_->watching.insert(kDevice);
  ASSERT_TRUE(s->Edit(kDevice, R"({"op":"continue","account":"nobody","id":"e2"})"));  // a watching phone: no note
  EXPECT_EQ(Notes(), 1u);
  limits_->watching.clear();
  // A due time of 1 ms after the epoch is far beyond 12 hours ago, so this entry ends at once.
  // With the draft note that makes two.
  ASSERT_TRUE(s->Edit(kDevice, Continue("e3", R"(,"at":1)")));  // late: noted
  ASSERT_TRUE(base::Eventually([&] { return Notes() == 2; }));
  // After a restart, entries that had ended are never noted again.
  s.reset();
  auto again = Make(dir_.path());
  again->Tick();
  EXPECT_EQ(Notes(), 2u);
}

// The lock test, the idle test and the mailbox are left unset here, so this also covers a host
// that gives none of them.
TEST_F(ContinueServiceTest, TimerTicksWithoutHelp) {
  // A real clock and short waits: the entry is asked for, attempted and typed on the timer alone.
  auto s = std::make_unique<Service>(fs::path(), Times{std::chrono::milliseconds(50), std::chrono::milliseconds(1)});
  s->limits = limits_;
  s->sessions = checker_;
  s->stops = stops_;
  limits_->ask_on = false;
  // Shifts the real clock so that it starts at the fixture's time and then runs on by itself.
  // Unshifted, the limit line would look long past.
  const int64_t offset = now_ - Service::SystemNow();
  s->now = [offset] { return Service::SystemNow() + offset; };
  s->Start();
  ASSERT_TRUE(s->Edit(kDevice, Continue("e1")));
  // The entry's due time has to pass in real seconds here, so the wait is set well above it.
  EXPECT_TRUE(base::Eventually([&] { return !checker_->typed.empty(); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace quillmere::agents::resume
