/*
 * Runs a real Service against small test doubles for its clients, background watchers and actors,
 * and checks what it tells them and in which order. Calls can arrive on a thread of the service,
 * so the doubles record them under a mutex and wake the test through a condition variable, or
 * count in an atomic. A test registers its doubles, triggers the service, waits for a recorded
 * event and then takes the double's lock again to read the details. The tests of actions need no
 * sessions, so their services run over empty folders.
 */
#include "agents/sessions/service.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agents/fixture_testing.h"
#include "core/base/bytes.h"
#include "core/base/eventually_testing.h"
#include "core/base/path_text.h"

namespace quillmere::agents::sessions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteText;

// Waits for cond under mu, at most a few seconds of the test's clock.
template <typename Cond>
bool Until(std::mutex& mu, std::condition_variable& cv, Cond cond) {
  // The condition is tested before the first sleep and once more at the timeout, so a change made
  // before the call is not missed. It runs with mu held and must not lock mu itself. The lock is
  // released on return, so callers take it again before they read the recorded fields.
  std::unique_lock lock(mu);
  return cv.wait_for(lock, 5s, cond);
}

// Records the service's calls for the test. Everything here is guarded by mu, also wanted, which
// the test changes while the service may be asking for it.
struct Watcher : Background {
  std::mutex mu;
  std::condition_variable cv;
  bool wanted = true;
  int checked = 0, stopped = 0;
  // The pointers only identify clients for comparison; they keep nothing alive.
  std::vector<std::pair<const Client*, bool>> watches;
  std::vector<Session> last;

  void Checked(const std::vector<Session>& list, Time) override {
    std::lock_guard lock(mu);
    ++checked;
    last = list;
    cv.notify_all();
  }
  void Stopped() override {
    std::lock_guard lock(mu);
    ++stopped;
    cv.notify_all();
  }
  bool Wanted(Time) override {
    std::lock_guard lock(mu);
    return wanted;
  }
  void Watches(const std::shared_ptr<Client>& c, bool on) override {
    std::lock_guard lock(mu);
    watches.emplace_back(c.get(), on);
    cv.notify_all();
  }
};

// Keeps the session lists it is sent, oldest first, and ignores action results.
struct Phone : Client {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lists;
  void SendAgentSessions(const std::string& payload) override {
    std::lock_guard lock(mu);
    lists.push_back(payload);
    cv.notify_all();
  }
  void SendAgentResult(const std::string&) override {}
};

// A service over an engine that sees one idle Claude Code session inside a
// fixture WSL distribution, and nothing of this machine's own processes.
class ServiceTest : public ::testing::Test {
 protected:
  // Lays out the files the engine reads: the distribution's own proc and home trees, and an empty
  // proc folder for this machine, so the one session found can only come from the distribution.
  void SetUp() override {
    const fs::path root = dir.path() / "Ubuntu";
    WriteText(root / "proc" / "stat", "btime 1700000000\n");
    // In the proc stat layout the 22nd field, here 100, is the start time in clock ticks after
    // boot, and boot is the btime written above. The process has used one tick each of user and
    // system time.
    WriteText(root / "proc" / "77" / "stat", "77 (claude) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 100 0 0\n");
    WriteText(root / "home" / "u" / ".claude" / "sessions" / "77.json", R"({"pid":77,"cwd":"/home/u/shop"})");
    fs::create_directories(dir.path() / "proc");
    auto engine = std::make_unique<Engine>(base::PathText(dir.path() / "proc"), base::PathText(dir.path() / "home"),
                                           base::PathText(dir.path() / "hooks"));
    const Distro d{"Ubuntu", base::PathText(root), base::PathText(root / "home" / "u")};
    // The function outlives SetUp, so it holds its own copy of the distribution.
    engine->wsl = [d](const Table&, Time) { return std::vector<Distro>{d}; };
    Pace pace;
    // Short intervals let several checks fit well inside the five seconds that Until allows.
    pace.background = 20ms;
    pace.scan = 20ms;
    pace.refresh = 10ms;
    pace.flush = 10ms;
    service = std::make_unique<Service>(nullptr, std::make_shared<TableCache>(base::PathText(dir.path() / "proc")),
                                        std::move(engine), nullptr, pace);
  }
  // Declared before the service, so it is destroyed after it and the files stay in place until the
  // service has ended.
  TempDir dir;
  std::unique_ptr<Service> service;
};

// Three checks show that they repeat with no phone connected. Once Wanted answers false,
// Reconsider must lead to exactly one Stopped call.
TEST_F(ServiceTest, ABackgroundWatcherAloneGetsChecksUntilItStopsWanting) {
  auto w = std::make_shared<Watcher>();
  service->CheckFor(w);
  ASSERT_TRUE(Until(w->mu, w->cv, [&] { return w->checked >= 3; }));
  {
    std::lock_guard lock(w->mu);
    ASSERT_EQ(w->last.size(), 1u);
    EXPECT_EQ(w->last[0].found.distro, "Ubuntu");
    // Changed under the lock, and the block ends before Reconsider, because Wanted needs the same
    // mutex.
    w->wanted = false;
  }
  service->Reconsider();
  ASSERT_TRUE(Until(w->mu, w->cv, [&] { return w->stopped == 1; }));
  // Asked again, it stays idle; a phone queued after that shows the loop got there.
  service->Reconsider();
  auto phone = std::make_shared<Phone>();
  service->Want(phone, true);
  ASSERT_TRUE(Until(w->mu, w->cv, [&] { return !w->watches.empty(); }));
  std::lock_guard lock(w->mu);
  EXPECT_EQ(w->stopped, 1);
}

// Neither watcher wants checks, so the phone is what starts them, and its leaving is what ends
// them.
TEST_F(ServiceTest, PhonesAreToldToTheWatcherAndGetTheAwakeRecordAndStopReasons) {
  auto first = std::make_shared<Watcher>(), second = std::make_shared<Watcher>();
  first->wanted = false;
  second->wanted = false;
  service->CheckFor(first);
  service->CheckAlsoFor(second);
  service->SayAwake([] { return std::optional<base::Json>(base::Json{{"on", true}}); });
  // The reason is asked for per session; an empty string stands for no reason. The fixture's
  // session is in "Ubuntu" and so gets "limit".
  service->SayStopped([](const Found& f) { return f.distro == "Ubuntu" ? std::string("limit") : std::string(); });
  auto phone = std::make_shared<Phone>();
  service->Want(phone, true);
  ASSERT_TRUE(Until(phone->mu, phone->cv, [&] { return !phone->lists.empty(); }));
  {
    std::lock_guard lock(phone->mu);
    const auto j = base::ParseJson(phone->lists.back());
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["awake"], (base::Json{{"on", true}}));
    ASSERT_EQ((*j)["sessions"].size(), 1u);
    EXPECT_EQ((*j)["sessions"][0]["state"], "idle");
    EXPECT_EQ((*j)["sessions"][0]["stopped"], "limit");
  }
  service->Want(phone, false);
  for (auto* w : {first.get(), second.get()}) {
    // Once Stopped has come, both watch changes must already be recorded: the phone on, then the
    // phone off, with no extra entries.
    ASSERT_TRUE(Until(w->mu, w->cv, [&] { return w->stopped == 1; }));
    std::lock_guard lock(w->mu);
    const std::vector<std::pair<const Client*, bool>> want = {{phone.get(), true}, {phone.get(), false}};
    EXPECT_EQ(w->watches, want);
    EXPECT_GT(w->checked, 0);
  }
}

TEST_F(ServiceTest, AWatchOffFromAPhoneThatNeverWatchedSendsNothing) {
  auto phone = std::make_shared<Phone>();
  auto w = std::make_shared<Watcher>();
  w->wanted = false;
  service->CheckFor(w);
  // A default message is a watch off. Had it been passed on, the recorded changes would be off,
  // on, off, and the entry at index 1 would be the on.
  service->Watch(phone, WatchMsg{});
  WatchMsg on;
  on.on = true;
  service->Watch(phone, on);
  ASSERT_TRUE(Until(phone->mu, phone->cv, [&] { return !phone->lists.empty(); }));
  // Only watching, so watching off drops it.
  service->Watch(phone, WatchMsg{});
  ASSERT_TRUE(Until(w->mu, w->cv, [&] { return w->watches.size() == 2; }));
  std::lock_guard lock(w->mu);
  EXPECT_EQ(w->watches[1], (std::pair<const Client*, bool>{phone.get(), false}));
}

}  // namespace
}  // namespace quillmere::agents::sessions

namespace quillmere::agents::sessions {
namespace {

// An actor whose actions block until the test lets them go.
struct HeldActor : Actor {
  std::mutex mu;
  std::condition_variable cv;
  // The service's thread sets acting to show that the action has begun; the test sets released to
  // let it return.
  bool acting = false, released = false;
  Result Act(const std::optional<Session>&, bool, const Do& action) override {
    std::unique_lock lock(mu);
    acting = true;
    cv.notify_all();
    // Waiting gives up mu, so the test can lock it while the action hangs here. There is no time
    // limit: the action returns only after released is set.
    cv.wait(lock, [&] { return released; });
    Result r;
    r.id = action.id;
    r.op = action.op;
    r.ok = true;
    return r;
  }
};

// Only counts results; the counter is atomic, so it can be read without a lock.
struct Results : Client {
  std::atomic<int> results{0};
  void SendAgentSessions(const std::string&) override {}
  void SendAgentResult(const std::string&) override { ++results; }
};

TEST(ServiceEnd, AnActionStillRunningIsJoinedBeforeTheServiceGoes) {
  testing::TempDir dir;
  auto actor = std::make_shared<HeldActor>();
  auto service = std::make_unique<Service>(nullptr, std::make_shared<TableCache>(base::PathText(dir.path())),
                                           std::make_unique<Engine>(base::PathText(dir.path()), base::PathText(dir.path()),
                                                                    base::PathText(dir.path())),
                                           actor);
  auto phone = std::make_shared<Results>();
  service->Received(phone, base::AsBytes(std::string_view(R"({"id":"1-2","op":"focus"})")), true);
  ASSERT_TRUE(Until(actor->mu, actor->cv, [&] { return actor->acting; }));
  std::atomic<bool> gone{false};
  // Destroying the service blocks while the action runs, so it happens on a second thread and
  // leaves this one free to release the action.
  std::thread ender([&] {
    service.reset();
    gone = true;
  });
  {
    // The end waits: nothing the action uses may go before it returns.
    std::unique_lock lock(actor->mu);
    // Nothing notifies when gone turns true, but the condition is tested again when the 50 ms are
    // over, so an early end would still be seen. The wait also gives up the mutex in the meantime.
    EXPECT_FALSE(actor->cv.wait_for(lock, 50ms, [&] { return gone.load(); }));
    actor->released = true;
    actor->cv.notify_all();
  }
  ender.join();
  EXPECT_TRUE(gone.load());
  // No waiting is needed here: the result must have been delivered by the time the destructor has
  // returned.
  EXPECT_EQ(phone->results.load(), 1);
}

// An actor that brings a window forward, or fails to, as the test says.
struct WindowActor : Actor {
  // Success and the presence of a window are set separately, so a failed action can still carry a
  // window and a successful one can lack it.
  bool ok = true;
  bool window = true;
  Result Act(const std::optional<Session>&, bool, const Do& action) override {
    Result r;
    r.id = action.id;
    r.op = action.op;
    r.ok = ok;
    if (window) {
      apps::Window w;
      w.id = 9;
      w.title = "agent";
      w.x = 2000;
      w.y = 40;
      w.w = 800;
      w.h = 600;
      r.window = w;
    }
    return r;
  }
};

// A phone link that can follow windows: the frames it was asked to follow, and its results.
struct FollowingPhone : Client, Follower {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::tuple<int64_t, int64_t, int64_t, int64_t>> followed;
  int results = 0;
  void SendAgentSessions(const std::string&) override {}
  void SendAgentResult(const std::string&) override {
    std::lock_guard lock(mu);
    ++results;
    cv.notify_all();
  }
  // Does not wake the test, which waits for the result instead.
  void FollowWindow(const apps::Window& w) override {
    std::lock_guard lock(mu);
    followed.emplace_back(w.x, w.y, w.w, w.h);
  }
};

// The first row meets all three conditions for following; each later row takes away one of them
// and must leave the phone where it is.
TEST(ServiceFollow, AFocusThatShowsTheSessionMovesTheFollowingPhoneToItsWindow) {
  struct Case {
    const char* action;
    bool ok, window, follows;
  } cases[] = {
      {R"({"id":"1-2","op":"focus","show":true})", true, true, true},
      {R"({"id":"1-2","op":"focus"})", true, true, false},                // not asked to show it
      {R"({"id":"1-2","op":"focus","show":true})", false, true, false},  // the window did not come forward
      {R"({"id":"1-2","op":"focus","show":true})", true, false, false},  // no window to follow
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    auto actor = std::make_shared<WindowActor>();
    actor->ok = c.ok;
    actor->window = c.window;
    Service service(nullptr, std::make_shared<TableCache>(base::PathText(dir.path())),
                    std::make_unique<Engine>(base::PathText(dir.path()), base::PathText(dir.path()), base::PathText(dir.path())), actor);
    auto phone = std::make_shared<FollowingPhone>();
    service.Received(phone, base::AsBytes(std::string_view(c.action)), true);
    // The result is the signal to look, so a frame to follow is expected to be recorded by then.
    ASSERT_TRUE(Until(phone->mu, phone->cv, [&] { return phone->results == 1; })) << c.action;
    std::lock_guard lock(phone->mu);
    using Frame = std::tuple<int64_t, int64_t, int64_t, int64_t>;
    const std::vector<Frame> want = c.follows ? std::vector<Frame>{{2000, 40, 800, 600}} : std::vector<Frame>{};
    EXPECT_EQ(phone->followed, want) << c.action << " ok " << c.ok << " window " << c.window;
  }
  // A client that cannot follow windows still gets its result.
  testing::TempDir dir;
  Service service(nullptr, std::make_shared<TableCache>(base::PathText(dir.path())),
                  std::make_unique<Engine>(base::PathText(dir.path()), base::PathText(dir.path()), base::PathText(dir.path())),
                  std::make_shared<WindowActor>());
  // Results is a Client but no Follower, so the same successful action with a window must end in a
  // plain result.
  auto plain = std::make_shared<Results>();
  service.Received(plain, base::AsBytes(std::string_view(R"({"id":"1-2","op":"focus","show":true})")), true);
  EXPECT_TRUE(base::Eventually([&] { return plain->results.load() == 1; }, 5s));
}

}  // namespace
}  // namespace quillmere::agents::sessions
