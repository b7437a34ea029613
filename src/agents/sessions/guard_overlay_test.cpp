#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agents/fixture_testing.h"
#include "agents/sessions/service.h"
#include "core/base/path_text.h"

namespace quillmere::agents::sessions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AddProc;
using testing::Dev;
using testing::TempDir;
using testing::WriteText;

Session Listed(int pid, std::string state = "working") {
  Session s;
  s.found.pid = pid;
  s.found.start = 100;
  s.found.tool = ClaudeCode;
  s.state = std::move(state);
  s.via = "activity";
  return s;
}

TEST(GuardOverlayTest, QuestionsOnTheList) {
  std::vector<Session> list = {Listed(1), Listed(2), Listed(3)};
  list[2].ended = Time(1s);
  std::set<std::string> checked;
  Guard g;
  g.question = [](const std::string& id) -> std::optional<base::Json> {
    if (id == "2-100") return std::nullopt;
    return base::Json{{"id", "q-" + id}, {"since", 5000}, {"command", "curl -H 'Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789' x"}};
  };
  g.checked = [&](const std::set<std::string>& ids, Time) { checked = ids; };

  Overlay(list, g, Time(10s), false);
  EXPECT_TRUE(checked.empty());  // light checks settle nothing
  EXPECT_EQ(list[0].state, "waiting");
  EXPECT_EQ(list[0].waiting_for, "permission");
  EXPECT_EQ(list[0].via, "hook");
  EXPECT_EQ(list[0].since, Time(5s));
  ASSERT_TRUE(list[0].guard);
  const std::string command = (*list[0].guard)["command"];
  EXPECT_EQ(command.find("abcdefghijklmnop"), std::string::npos) << command;  // masked before phones see it
  EXPECT_NE(command.find("curl"), std::string::npos);
  EXPECT_EQ(list[1].state, "working");
  EXPECT_FALSE(list[1].guard);
  EXPECT_EQ(list[2].state, "working");  // an ended session keeps its engine state
  EXPECT_FALSE(list[2].guard);

  Overlay(list, g, Time(10s), true);
  EXPECT_EQ(checked, (std::set<std::string>{"1-100", "2-100", "3-100"}));

  Guard none;
  Do d;
  d.id = "1-100";
  d.op = "guard";
  const Result r = GuardDo(none, d);
  EXPECT_EQ(r.Encode(), R"({"id":"1-100","message":"This computer doesn't ask before risky steps.","ok":false,"op":"guard"})");

  for (const auto& [tool, key] : std::vector<std::pair<const Tool*, std::string>>{
           {ClaudeCode, "esc"}, {Codex, "esc"}, {Gemini, "esc"}, {nullptr, "ctrl-c"}}) {
    EXPECT_EQ(StopKey(tool), key);
  }
  for (const Tool* t : Tools()) {
    if (t->id == "aider" || t->id == "goose") {
      EXPECT_EQ(StopKey(t), "ctrl-c") << t->id;
    }
  }
}

class FakeActor : public Actor {
 public:
  Result Act(const std::optional<Session>& session, bool controls, const Do& action) override {
    std::lock_guard lock(mu);
    keys.push_back(action.key);
    EXPECT_TRUE(session.has_value());
    EXPECT_TRUE(controls);
    Result r;
    r.id = action.id;
    r.op = action.op;
    r.how = "tmux";
    if (!ok) r.message = "tmux didn't take the key: no server";
    r.ok = ok;
    cv.notify_all();
    return r;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> keys;
  bool ok = true;
};

class FakeClient : public Client {
 public:
  void SendAgentSessions(const std::string& payload) override {
    std::lock_guard lock(mu);
    lists.push_back(payload);
    cv.notify_all();
  }
  void SendAgentResult(const std::string& payload) override {
    std::lock_guard lock(mu);
    results.push_back(payload);
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lists, results;
};

template <typename T, typename F>
bool Until(T& o, F done) {
  std::unique_lock lock(o.mu);
  return o.cv.wait_for(lock, 10s, [&] { return done(); });
}

TEST(GuardOverlayTest, StoppingSessions) {
  if (!testing::CanLink()) GTEST_SKIP() << "no symbolic links here";
  TempDir dir;
  const fs::path root = dir.path() / "proc", home = dir.path() / "home", hooks = dir.path() / "hooks";
  WriteText(root / "stat", "btime 1700000000\n");
  AddProc(root, {41, 1, 41, Dev(136, 1), 41, "claude", {"claude"}, "/usr/bin/claude", "/w/shop"});
  AddProc(root, {42, 1, 42, Dev(136, 2), 42, "aider", {"aider"}, "/usr/bin/aider", "/w/api"});
  AddProc(root, {43, 1, 43, Dev(136, 3), 43, "claude", {"claude"}, "/usr/bin/claude", "/w/web"});
  WriteText(home / ".claude" / "sessions" / "41.json", R"({"status":"busy"})");
  WriteText(hooks / "42.json", R"({"state":"working"})");

  struct Case {
    const char* name;
    std::string id;
    bool actor_ok;
    bool denied;
    std::vector<std::string> keys;  // what the actor was asked to press
    std::string result;
  } cases[] = {
      {"still working by its status: Ctrl-C follows", "41-1700000123", true, false, {"esc", "ctrl-c"},
       R"({"how":"tmux","id":"41-1700000123","ok":true,"op":"stop"})"},
      {"aider, still working by its hook", "42-1700000123", true, false, {"ctrl-c", "ctrl-c"},
       R"({"how":"tmux","id":"42-1700000123","ok":true,"op":"stop"})"},
      {"not working by its reports: no second key", "43-1700000123", true, false, {"esc"},
       R"({"how":"tmux","id":"43-1700000123","ok":true,"op":"stop"})"},
      {"keys failed but a question was denied", "41-1700000123", false, true, {"esc"},
       R"({"how":"guard","id":"41-1700000123","ok":true,"op":"stop"})"},
      {"keys failed", "41-1700000123", false, false, {"esc"},
       R"({"how":"tmux","id":"41-1700000123","message":"tmux didn't take the key: no server","ok":false,"op":"stop"})"},
      {"gone, a question denied", "9-1", true, true, {}, R"({"how":"guard","id":"9-1","ok":true,"op":"stop"})"},
      {"gone", "9-1", true, false, {}, R"({"id":"9-1","message":"That session isn't running any more.","ok":false,"op":"stop"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_unique<Engine>(base::PathText(root), base::PathText(home), base::PathText(hooks));
    engine->finder.mine = nullptr;
    engine->only_in.clear();
    auto actor = std::make_shared<FakeActor>();
    actor->ok = c.actor_ok;
    Pace pace;
    pace.stop_again = 30ms;
    auto service = std::make_unique<Service>(nullptr, std::make_shared<TableCache>(base::PathText(root)), std::move(engine),
                                             actor, pace);
    Guard g;
    g.stop = [denied = c.denied](const std::string&) { return denied; };
    service->UseGuard(g);
    auto client = std::make_shared<FakeClient>();
    service->Want(client, true);
    ASSERT_TRUE(Until(*client, [&] { return !client->lists.empty(); }));
    const std::string action = R"({"id":")" + c.id + R"(","op":"stop"})";
    service->Received(client, std::span(reinterpret_cast<const uint8_t*>(action.data()), action.size()), true);
    ASSERT_TRUE(Until(*client, [&] { return !client->results.empty(); }));
    {
      std::lock_guard lock(client->mu);
      EXPECT_EQ(client->results.front(), c.result);
    }
    if (c.keys.size() > 1) {
      EXPECT_TRUE(Until(*actor, [&] { return actor->keys.size() >= c.keys.size(); }));
    } else {
      // Well past the follow-up's time: nothing more was pressed.
      std::this_thread::sleep_for(pace.stop_again * 5);
    }
    std::lock_guard lock(actor->mu);
    EXPECT_EQ(actor->keys, c.keys);
  }
}

}  // namespace
}  // namespace quillmere::agents::sessions
