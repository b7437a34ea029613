/*
 * Drives a desk through its real socket: the tests listen in a temporary folder, send questions
 * with AskHost from other threads, play the phone by calling the desk directly, and compare what
 * the hook was told. The desk's clock is replaced by a number the tests move by hand, so stamps
 * and the ids hashed from them are exact. Time-outs and the check for a switched-off guard still
 * run on real timers, with lengths the fixture sets. Since a question arrives on another thread,
 * tests wait for its log line before acting on it.
 */
#include "agents/guard/desk.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"
#include "core/proc/local_socket.h"
#include "core/proc/local_testing.h"
#include "core/base/log_capture.h"
#include "core/base/loop.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quillmere::agents::guard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A data folder with the guard on and a desk on a short clock.
class DeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp_.path();
    if (std::string lacking = proc::local::Lacking(dir); !lacking.empty()) GTEST_SKIP() << lacking;
    Settings s;
    s.on = true;
    s.timeout = 1;
    ASSERT_TRUE(s.Save(dir));
    desk.dir = dir;
    // Called on the loop's threads while a test changes the value, hence the atomics.
    desk.hearable = [this] { return hearable.load(); };
    desk.changed = [this] { ++changes; };
    desk.noticed = [this](const Notice& n) {
      std::lock_guard lock(mu);
      noticed.push_back(n);
    };
    desk.now = [this] { return base::Time(std::chrono::milliseconds(clock_ms.load())); };
    // With the timeout of 1 this is a minute, longer than the 10 s a hook waits by default, so the
    // desk's own time-out stays out of tests that don't shorten it.
    desk.minute = 60s;
    // Short, so that a test which turns the guard off needn't wait the default 2 s.
    desk.off_check = 20ms;
    desk.read_within = 2s;
  }
  void TearDown() override {
    // Also runs when SetUp skipped or the test has closed the desk; Close then finds no server and
    // no connections and returns. It comes before the folder is removed, as waiting connections
    // read the settings there.
    desk.Close();
    fs::remove_all(dir);
  }

  // Goes through the saved file, which the desk loads anew for each question and each check, so a
  // running desk picks the change up.
  void SetSettings(const std::function<void(Settings&)>& change) {
    Settings s = Settings::Load(dir);
    change(s);
    ASSERT_TRUE(s.Save(dir));
  }

  // With this start, pid 1 gives the session "1-1000" that the tests look up: the fraction is
  // dropped. The folder is the same for all questions, so those with equal risk and target are
  // twins.
  static Ask Question(int64_t pid, std::string risk, std::string what, std::string use, int64_t more = 0) {
    Ask a;
    a.command = "rm -rf " + what;
    a.dir = "/home/ana/proj";
    a.guard.risk = std::move(risk);
    a.guard.what = std::move(what);
    a.guard.more = more;
    a.pid = pid;
    a.start = 1000.5;
    a.tool = "claude-code";
    a.use = std::move(use);
    return a;
  }
  // AskHost blocks until it has an answer or wait runs out, so it gets a thread. A future from
  // std::async joins in its destructor, so a test that stops early still waits for its hook.
  std::future<Answer> Hook(const Ask& a, std::chrono::milliseconds wait = 10s) {
    return std::async(std::launch::async, [this, a, wait] { return AskHost(dir, wait, a); });
  }
  // Waits (bounded) until n questions in all have been put to the phone.
  bool Asked(size_t n) {
    // Counts from the start of the test, so a second question needs Asked(2). Questions answered
    // at once don't log this line. The desk logs it after adding the question, so it can be looked
    // up as soon as this returns true.
    return base::Eventually(
        [&] {
          size_t asked = 0;
          for (const auto& l : log.lines())
            if (l.find(" asks the phone before ") != std::string::npos) ++asked;
          return asked >= n;
        },
        5s);
  }

  base::LogCapture log;
  base::TempDir temp_{"qm-desk"};
  fs::path dir;
  // Destroyed after the members declared below it, which its callbacks use; that is why TearDown
  // closes it first.
  Desk desk;
  std::atomic<bool> hearable{true};
  std::atomic<int> changes{0};
  std::atomic<int64_t> clock_ms{1'700'000'000'000};
  std::mutex mu;
  std::vector<Notice> noticed;
};

TEST_F(DeskTest, ARiskyStepWaitsForThePhonesAnswer) {
  ASSERT_TRUE(desk.Listen());
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(base::PathFromText(SocketPath(dir))).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  auto allow = Hook(Question(1, "delete", "/home/ana/proj/build", "toolu_a"));
  ASSERT_TRUE(Asked(1));
  auto w = desk.Question("1-1000");
  ASSERT_TRUE(w);
  // The keys for atLeast, files, folder and more are missing because they hold their defaults.
  // until is since plus one minute: 1700000060000.
  EXPECT_EQ(base::WriteJson(w->ToJson()),
            "{\"command\":\"rm -rf /home/ana/proj/build\",\"fallback\":\"deny\",\"id\":\"toolu_a\",\"risk\":\"delete\","
            "\"since\":1700000000000,\"until\":1700000060000,\"what\":\"/home/ana/proj/build\"}");
  // A refused decision leaves the question waiting, so the later "allow" still finds it.
  EXPECT_FALSE(desk.Answer("1-1000", "toolu_a", "maybe"));
  EXPECT_EQ(desk.Answer("1-1000", "toolu_a", "maybe").error().message(), "Say allow, deny or always.");
  EXPECT_TRUE(desk.Answer("1-1000", "toolu_b", "allow").error().Is(ErrMovedOn()));
  ASSERT_TRUE(desk.Answer("1-1000", "toolu_a", "allow"));
  EXPECT_EQ(allow.get(), (Answer{"allow", "phone"}));
  // The desk logs after it starts the reply, so the hook may have its answer before this line
  // exists.
  EXPECT_TRUE(log.WaitFor("guard: toolu_a: allow (phone)"));
  EXPECT_TRUE(log.Has("guard: 1-1000 asks the phone before a delete step (toolu_a)"));
  // The question is dropped once the reply's write has ended, which can be a little after the hook
  // has read it.
  base::Eventually([&] { return !(desk.Question("1-1000")); }, std::chrono::milliseconds(2500));
  EXPECT_TRUE(desk.Answer("1-1000", "toolu_a", "deny").error().Is(ErrMovedOn()));
  // One change for adding the question and one for dropping it.
  EXPECT_GE(changes.load(), 2);
  // The command itself never reaches the log.
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("rm -rf"), std::string::npos) << l;

  auto deny = Hook(Question(1, "delete", "/x", "toolu_c"));
  ASSERT_TRUE(Asked(2));
  ASSERT_TRUE(desk.Answer("1-1000", "toolu_c", "deny"));
  EXPECT_EQ(deny.get(), (Answer{"deny", "phone"}));
}

TEST_F(DeskTest, AnswersWithoutThePhone) {
  ASSERT_TRUE(desk.Listen());
  // Nobody can hear it.
  hearable = false;
  EXPECT_EQ(Hook(Question(1, "delete", "/x", "u")).get(), (Answer{"fallback", "nobody"}));
  EXPECT_TRUE(log.Has("guard: a delete step of 1-1000: no phone can hear it now (fallback)"));
  hearable = true;
  // Lines that are no question get no answer at all.
  EXPECT_EQ(Hook(Question(-1, "delete", "/x", "u")).get(), (Answer{"fallback", "nobody"}));
  EXPECT_EQ(Hook(Question(1, "", "/x", "u")).get(), (Answer{"fallback", "nobody"}));
  // The guard is off.
  SetSettings([](Settings& s) { s.on = false; });
  EXPECT_EQ(Hook(Question(1, "delete", "/x", "u")).get(), (Answer{"fallback", "off"}));
  // ... or turned off while the question waits.
  SetSettings([](Settings& s) { s.on = true; });
  auto off = Hook(Question(1, "delete", "/x", "u2"));
  // Without this wait the guard could be off before the question arrives, and the answer would
  // come from the check on arrival instead of the repeated one.
  ASSERT_TRUE(Asked(1));
  SetSettings([](Settings& s) { s.on = false; });
  EXPECT_EQ(off.get(), (Answer{"fallback", "off"}));
  EXPECT_TRUE(log.WaitFor("guard: u2: the guard was turned off"));
}

TEST_F(DeskTest, TimesOutAfterTheSettingsMinutes) {
  // Two of these minutes make 200 ms, well inside the hook's 10 s. The log still says 2 min, as it
  // prints the settings' number.
  desk.minute = 100ms;
  SetSettings([](Settings& s) { s.timeout = 2; });
  ASSERT_TRUE(desk.Listen());
  EXPECT_EQ(Hook(Question(1, "delete", "/x", "slow")).get(), (Answer{"fallback", "timeout"}));
  // AskHost reports its own time-out with the same answer, so the log line is what shows that the
  // desk gave this one.
  EXPECT_TRUE(log.WaitFor("guard: slow: no answer in 2 min"));
}

TEST_F(DeskTest, AlwaysRemembersTheStepAndAnswersItsTwins) {
  ASSERT_TRUE(desk.Listen());
  auto more = Hook(Question(1, "delete", "/t", "m", 1));
  auto shell = Hook(Question(2, "shell", "bash", "s"));
  ASSERT_TRUE(Asked(2));
  // Both refusals come before anything is saved or answered, so the two questions still wait and
  // have to be denied below.
  EXPECT_EQ(desk.Answer("1-1000", "m", "always").error().message(), "Allow it once: it has more than one risky step.");
  EXPECT_EQ(desk.Answer("2-1000", "s", "always").error().message(),
            "Allow it once: this kind of step is never allowed for good.");
  ASSERT_TRUE(desk.Answer("1-1000", "m", "deny"));
  ASSERT_TRUE(desk.Answer("2-1000", "s", "deny"));
  more.get();
  shell.get();

  auto first = Hook(Question(1, "delete", "/t", "a"));
  // Differs from the first in its session alone. The next one has two more risky steps, which
  // keeps it from being released along with them.
  auto twin = Hook(Question(2, "delete", "/t", "b"));
  auto wider = Hook(Question(3, "delete", "/t", "c", 2));
  // Two questions from above and three new ones. All must be waiting first, because "always"
  // answers the twins it finds at that moment.
  ASSERT_TRUE(Asked(5));
  ASSERT_TRUE(desk.Answer("1-1000", "a", "always"));
  EXPECT_EQ(first.get(), (Answer{"allow", "phone"}));
  EXPECT_EQ(twin.get(), (Answer{"allow", "always"}));
  // Still waiting after 100 ms, so it was not released; Stop ends it below.
  EXPECT_EQ(wider.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(Settings::Load(dir).Allowed("/home/ana/proj", {{"delete", "/t", ""}}));
  EXPECT_TRUE(desk.Stop("3-1000"));
  EXPECT_EQ(wider.get(), (Answer{"deny", "stopped"}));
}

TEST_F(DeskTest, StopDeniesEveryQuestionOfTheSession) {
  ASSERT_TRUE(desk.Listen());
  EXPECT_FALSE(desk.Stop("1-1000"));
  auto a = Hook(Question(1, "delete", "/a", ""));
  ASSERT_TRUE(Asked(1));
  // The id is hashed from session and arrival time, so a millisecond's step gives the second
  // question an id of its own.
  clock_ms += 1;
  auto b = Hook(Question(1, "delete", "/b", ""));
  ASSERT_TRUE(Asked(2));
  // Without a tool-use id each question gets its own "g" id.
  auto pending = desk.Question("1-1000");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->id.size(), 17u);
  EXPECT_EQ(pending->id[0], 'g');
  // The first question is the oldest and is the one shown; it arrived before the clock moved,
  // hence the minus one.
  EXPECT_EQ(pending->id, "g" + Hex16("1-1000|" + std::to_string(clock_ms.load() - 1)));
  EXPECT_TRUE(desk.Stop("1-1000"));
  EXPECT_EQ(a.get(), (Answer{"deny", "stopped"}));
  EXPECT_EQ(b.get(), (Answer{"deny", "stopped"}));
}

TEST_F(DeskTest, TheBackgroundRule) {
  ASSERT_TRUE(desk.Listen());
  // No agent process: the rule answers at once.
  EXPECT_EQ(Hook(Question(0, "delete", "/x", "u")).get(), (Answer{"fallback", "nobody"}));
  SetSettings([](Settings& s) { s.SetBackground("/home/ana/proj", true); });
  // The desk reports the change before it writes its reply, so the count has grown by the time the
  // hook returns.
  int before = changes;
  EXPECT_EQ(Hook(Question(0, "delete", "/x", "u")).get(), (Answer{"allow", "background"}));
  EXPECT_GT(changes.load(), before);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(noticed.size(), 2u);
    // The hook was told to fall back, while the notice says what the default fallback does with
    // the step.
    EXPECT_EQ(noticed[0].decision, "deny");
    EXPECT_EQ(noticed[1].decision, "allow");
    EXPECT_EQ(base::WriteJson(noticed[1].ToJson()),
              "{\"at\":1700000000000,\"decision\":\"allow\",\"dir\":\"proj\",\"id\":\"b" +
                  Hex16("0|u|1700000000000") + "\",\"project\":\"" + ProjectID("/home/ana/proj") +
                  "\",\"risk\":\"delete\",\"tool\":\"claude-code\",\"toolName\":\"Claude Code\",\"what\":\"/x\"}");
  }
  EXPECT_EQ(desk.Project(ProjectID("/home/ana/proj")), "/home/ana/proj");

  // A session that vanished while its question waited.
  SetSettings([](Settings& s) {
    s.SetBackground("/home/ana/proj", false);
    s.fallback = "computer";
  });
  auto vanished = Hook(Question(1, "delete", "/x", "v"));
  ASSERT_TRUE(Asked(1));
  // Three calls, one condition at a time: a live session is spared though its question is old
  // enough, then an equal time is spared, and the last call meets both conditions.
  desk.Checked({"1-1000"}, clock_ms + 1);
  desk.Checked({}, clock_ms);  // arrived not before this time
  EXPECT_EQ(vanished.wait_for(50ms), std::future_status::timeout);
  desk.Checked({}, clock_ms + 1);
  EXPECT_EQ(vanished.get(), (Answer{"fallback", "nobody"}));
  // The fallback is "computer" by now, so the same rule records "ask" where it recorded "deny"
  // above.
  EXPECT_EQ(desk.Guarded().back().decision, "ask");

  // Six decisions leave five; ten minutes and a millisecond later none is listed.
  for (int i = 0; i < 6; ++i) Hook(Question(0, "delete", "/x", std::to_string(i))).get();
  EXPECT_EQ(desk.Guarded().size(), 5u);
  EXPECT_EQ(desk.Guarded().back().id, "b" + Hex16("0|5|" + std::to_string(clock_ms.load())));
  // Exactly ten minutes, which still counts as recent; the next millisecond is the one that hides
  // them.
  clock_ms += 600'000;
  EXPECT_EQ(desk.Guarded().size(), 5u);
  clock_ms += 1;
  EXPECT_TRUE(desk.Guarded().empty());
}

// The data folder of a user whose name goes past ASCII holds the desk's
// socket and settings: the hook reaches the desk there, which answers by the
// settings of that folder; no folder of another name appears beside it.
TEST_F(DeskTest, AFolderOfAnyNameHoldsTheDesk) {
  const fs::path users = temp_.path() / "users";
  for (const char* name : {"J\u00fcrgen", "\u5c71\u7530\u592a\u90ce"}) {
    const fs::path folder = users / base::PathFromText(name) / "Quillmere";
    Settings s;
    s.on = true;
    s.SetBackground("/home/ana/proj", true);
    ASSERT_TRUE(s.Save(folder)) << name;
    Desk there;
    there.dir = folder;
    there.now = desk.now;
    ASSERT_TRUE(there.Listen()) << name;
    EXPECT_TRUE(fs::exists(folder / "guard.sock")) << name;
    // A pid of 0 needs no phone, so this desk has no hearable. The "allow" can come only from the
    // settings saved in this folder.
    EXPECT_EQ(AskHost(folder, 10s, Question(0, "delete", "/x", "u")), (Answer{"allow", "background"})) << name;
    there.Close();
  }
  // One folder for each name: a name garbled by the socket or settings code would show up as a
  // third.
  EXPECT_EQ(std::distance(fs::directory_iterator(users), fs::directory_iterator()), 2);
}

TEST_F(DeskTest, CloseAnswersWaitingQuestionsAndTheHookMayGoAway) {
  ASSERT_TRUE(desk.Listen());
  {
    // A bare connection instead of AskHost, so that leaving the scope hangs up while the question
    // still waits.
    auto conn = proc::local::Dial(SocketPath(dir), 2s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Write(Question(1, "delete", "/x", "left").Encode() + "\n", std::nullopt));
    ASSERT_TRUE(Asked(1));
  }
  EXPECT_TRUE(log.WaitFor("guard: left: its hook went away"));
  auto waiting = Hook(Question(2, "delete", "/x", "w"));
  ASSERT_TRUE(Asked(2));
  // Returns after the waiting connection has ended, so its reply has been written by then.
  desk.Close();
  EXPECT_EQ(waiting.get(), (Answer{"fallback", "gone"}));
  EXPECT_FALSE(fs::exists(base::PathFromText(SocketPath(dir))));
  // A second Close has nothing left to stop and must return at once; TearDown calls it yet again.
  desk.Close();
}

TEST_F(DeskTest, AskHostFallsBack) {
  // No host.
  EXPECT_EQ(AskHost(dir, 5s, Question(1, "delete", "/x", "u")), (Answer{"fallback", "nobody"}));
  // A host that never answers, or answers nonsense.
  for (std::string reply : {std::string(), std::string("not json\n"), std::string("{\"decision\":\"\"}\n")}) {
    std::mutex held_mu;
    // Keeps the connections open, so that the silent host is met as a time-out and not as a closed
    // connection.
    std::vector<std::shared_ptr<proc::local::Stream>> held;
    auto server = proc::local::Server::Listen(base::Loop::Shared(), SocketPath(dir),
                                              [&](std::shared_ptr<proc::local::Stream> s) {
                                                {
                                                  std::lock_guard lock(held_mu);
                                                  held.push_back(s);
                                                }
                                                s->ReadLine(4096, 2s, [s, reply](std::string, base::Status) {
                                                  if (!reply.empty()) s->Write(reply, 2s);
                                                });
                                              });
    ASSERT_TRUE(server);
    // Silence uses up AskHost's 100 ms and gives "timeout"; a line it can't use, or an empty
    // decision, gives "nobody".
    Answer want = reply.empty() ? Answer{"fallback", "timeout"} : Answer{"fallback", "nobody"};
    EXPECT_EQ(AskHost(dir, 100ms, Question(1, "delete", "/x", "u")), want) << reply;
    (*server)->Close();
    std::lock_guard lock(held_mu);
    for (auto& s : held) s->Close();
  }
}

#ifndef _WIN32
// A peer of another user: the desk refuses it, and the hook refuses a desk
// whose folder is not ours.
TEST_F(DeskTest, AnotherUserIsNotAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_TRUE(desk.Listen());
  // Let the stranger reach the socket, so that only the peer check stands in its way.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(base::PathFromText(SocketPath(dir)), fs::perms::all);
  const std::string line = Question(1, "delete", "/x", "u").Encode() + "\n";
  EXPECT_EQ(proc::local::AskAs(65534, SocketPath(dir), line), 0);  // closed without an answer
  EXPECT_TRUE(log.Has("guard: a connection from another user's process: not answered"));
  EXPECT_FALSE(desk.Question("1-1000"));

  // The hook's side: a data folder of another user is no desk of ours.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  // The desk is still listening, so this answer comes from the hook's side, and the next line
  // checks that no question got through.
  EXPECT_EQ(AskHost(dir, 2s, Question(1, "delete", "/x", "u")), (Answer{"fallback", "nobody"}));
  EXPECT_FALSE(desk.Question("1-1000"));
}
#endif

}  // namespace
}  // namespace quillmere::agents::guard
