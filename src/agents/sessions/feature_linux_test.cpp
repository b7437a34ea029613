// The agent sessions end to end on this machine: a private tmux server on a
// socket of the test's own runs a stand-in agent (a script named "claude"
// that shows a choice and reads lines) in a pane, and a phone linked to the
// host lists it, answers its choice and types a line into it.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <csignal>

#include "agents/sessions/actor.h"
#include "agents/sessions/feature.h"
#include "agents/sessions/feature_testing.h"
#include "agents/sessions/service.h"
#include "agents/sessions/tmux_testing.h"
#include "core/base/eventually_testing.h"
#include "core/base/files.h"
#include "core/base/format.h"
#include "core/protocol/kinds.h"
#include "features/apps/fake_focus.h"
#include "features/apps/fake_shell.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/phone_testing.h"
#include "host/screen/fake_screen.h"

namespace quillmere::agents::sessions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = testing::TmuxMissing(); !missing.empty()) GTEST_SKIP() << missing;
    ASSERT_TRUE(folder_.OpenData("qm-sessions", "data"));
    dir_ = folder_.dir();
    project_ = dir_ / "shop-api";
    fs::create_directories(project_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "data" / "agent-hooks");
    std::ofstream(dir_ / "claude") << testing::kChoosingAgent;
    tmux_.emplace(dir_ / "tmux.sock");
    host::Config cfg;
    cfg.name = "Studio PC";
    screen_ = std::make_shared<host::screen::FakeScreen>();
    host_ = host::Host::NewOn(folder_.store(), screen_, cfg);
  }
  void SetUpService(sessions::Service::WindowSource windows = nullptr, std::shared_ptr<agents::sessions::HostKeyboard> keys = nullptr) {
    sessions::Pace pace = testing::QuickPace();
    pace.stop_again = 300ms;
    service_ = testing::ServiceIn(project_, dir_ / "home", dir_ / "data" / "agent-hooks", actor_, pace,
                                          std::move(windows));
    host_->AddFeature(std::make_shared<agents::sessions::Feature>(service_, std::move(keys)));
    ASSERT_TRUE(host_->Listen("127.0.0.1:0"));
  }
  void TearDown() override {
    if (terminal_ > 0) {
      ::kill(terminal_, SIGKILL);
      ::waitpid(terminal_, nullptr, 0);
    }
    tmux_.reset();
    host_.reset();
    service_.reset();
  }

  // The service, the stand-in agent in tmux and a phone paired as device `seed` that introduced itself with
  // `info`; `listed` is the first session the phone was told of.
  void PhoneOnTheAgent(uint8_t seed, std::unique_ptr<host::Phone>* phone, base::Json* listed,
                       const std::string& info = R"({"name":"Phone","agentSessions":1})") {
    SetUpService();
    ASSERT_TRUE(StartAgent()) << "the stand-in agent did not start in tmux";
    *phone = host::PairedPhone(folder_.store(), host_->ListeningPort(), seed);
    ASSERT_TRUE(*phone);
    (*phone)->Send(protocol::kClientInfo, info);
    auto s = Listed(**phone, [](const base::Json&) { return true; });
    ASSERT_TRUE(s) << (*phone)->last_error.message();
    *listed = std::move(*s);
  }

  // Starts the stand-in in a pane of the private server and waits for it to run.
  bool StartAgent() {
    const std::string log = (dir_ / "agent.log").string();
    return tmux_->Start("exec python3 " + (dir_ / "claude").string() + " " + log, project_) && tmux_->Shows("3. No");
  }

  // The first listed session of the stand-in, waiting for the phone's next lists.
  std::optional<base::Json> Listed(host::Phone& phone, const std::function<bool(const base::Json&)>& wanted) {
    return testing::ListedSession(phone, "shop-api", wanted);
  }

  // Starts the stand-in on a terminal of its own: a pseudo-terminal whose
  // parent process stands for the terminal app's window.
  pid_t StartInTerminal() {
    std::ofstream(dir_ / "terminal") << kTerminal;
    const std::string terminal = (dir_ / "terminal").string(), agent = (dir_ / "claude").string(),
                      log = (dir_ / "agent.log").string(), screen = (dir_ / "screen.txt").string(),
                      project = project_.string();
    std::vector<char*> argv;
    for (const std::string* a : {&kPython, &terminal, &agent, &log, &screen, &project}) {
      argv.push_back(const_cast<char*>(a->c_str()));
    }
    argv.push_back(nullptr);
    // Its output stays off the test's, so nothing waits on it after the test.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawnp(&terminal_, "python3", &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) return 0;
    const bool shown = base::Eventually(
        [&] { return base::ReadFile(screen).value_or("").find("3. No") != std::string::npos; }, 4s);
    return shown ? terminal_ : 0;
  }

  inline static const std::string kPython = "python3";
  // It ends with the test's process, and its agent with it (the terminal's end hangs it up).
  static constexpr const char* kTerminal = R"py(import ctypes, os, pty, sys
ctypes.CDLL(None).prctl(1, 9)
pid, fd = pty.fork()
if pid == 0:
    os.chdir(sys.argv[4])
    os.execvp("python3", ["python3", sys.argv[1], sys.argv[2]])
out = open(sys.argv[3], "ab", buffering=0)
while True:
    try:
        b = os.read(fd, 1024)
    except OSError:
        break
    if not b:
        break
    out.write(b)
)py";

  host::DataFolder folder_;  // declared first: the store and the folder go last
  fs::path dir_, project_;
  std::optional<testing::TmuxServer> tmux_;
  pid_t terminal_ = 0;
  std::shared_ptr<host::screen::FakeScreen> screen_;
  std::unique_ptr<host::Host> host_;
  std::shared_ptr<sessions::Actor> actor_;
  std::shared_ptr<sessions::Service> service_;
};

TEST_F(SessionsTest, PhoneListsAnAgentInATmuxPane) {
  std::unique_ptr<host::Phone> phone;
  base::Json s;
  ASSERT_NO_FATAL_FAILURE(PhoneOnTheAgent(41, &phone, &s));
  EXPECT_EQ(s["tool"], "claude-code");
  EXPECT_EQ(s["answer"], "direct");
  EXPECT_EQ(s["front"], false);
  EXPECT_TRUE(s["id"].get<std::string>().find('-') != std::string::npos);
}

TEST_F(SessionsTest, PhoneAnswersTheChoiceAndTypesALine) {
  actor_ = agents::sessions::TmuxActor();
  // A phone that neither gets the picture nor has its sessions screen open
  // does not control this computer.
  std::unique_ptr<host::Phone> phone;
  base::Json s;
  ASSERT_NO_FATAL_FAILURE(PhoneOnTheAgent(42, &phone, &s, R"({"name":"Phone","agentSessions":1,"pairOnly":true})"));
  const std::string id = s["id"];
  phone->Send(protocol::kAgentRequest, R"({"op":"answer","id":")" + id + R"(","key":"1"})");
  auto refused = phone->NextOf(protocol::kAgentResult, 5s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(base::AsText(refused->payload()),
            R"({"id":")" + id + R"(","message":"Only a device that controls this computer can answer there.","ok":false,"op":"answer"})");

  phone->Send(protocol::kAgentWatch, R"({"on":true})");
  phone->Send(protocol::kAgentRequest, R"({"op":"answer","id":")" + id + R"(","key":"1"})");
  auto answered = phone->NextOf(protocol::kAgentResult, 5s);
  ASSERT_TRUE(answered);
  EXPECT_EQ(base::AsText(answered->payload()), R"({"how":"tmux","id":")" + id + R"(","ok":true,"op":"answer"})");
  // Control characters in a reply never reach the terminal (Ctrl-C would end the agent).
  base::Json reply = base::Json::object();
  reply["id"] = id;
  reply["op"] = "reply";
  reply["text"] = "fix the tests\x03\x1b\x04";
  phone->Send(protocol::kAgentRequest, base::WriteJson(reply));
  auto typed = phone->NextOf(protocol::kAgentResult, 5s);
  ASSERT_TRUE(typed);
  EXPECT_EQ(base::AsText(typed->payload()), R"({"how":"tmux","id":")" + id + R"(","ok":true,"op":"reply"})");
  std::string log;
  base::Eventually([&] { return !(log = base::ReadFile(dir_ / "agent.log").value_or("")).empty(); }, 4s);
  EXPECT_EQ(log, "got:1fix the tests\n");

  // The agent's hook says the turn runs, then that it ended: the phone hears both.
  const std::string pid = id.substr(0, id.find('-'));
  const auto hook = dir_ / "data" / "agent-hooks" / (pid + ".json");
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(base::WriteFileAtomic(hook, R"({"state":"working","at":)" + std::to_string(now) + "}"));
  auto working = Listed(*phone, [](const base::Json& e) { return e["state"] == "working"; });
  ASSERT_TRUE(working);
  EXPECT_EQ((*working)["via"], "hook");
  ASSERT_TRUE(base::WriteFileAtomic(hook, R"({"state":"done","at":)" + std::to_string(now + 5) + "}"));
  auto done = Listed(*phone, [](const base::Json& e) { return e["state"] == "done"; });
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["since"], now + 5);
}

TEST_F(SessionsTest, ThePhoneThatGetsThePictureControlsWithoutItsSessionsScreen) {
  actor_ = agents::sessions::TmuxActor();
  std::unique_ptr<host::Phone> phone;
  base::Json s;
  ASSERT_NO_FATAL_FAILURE(PhoneOnTheAgent(43, &phone, &s));
  const std::string id = s["id"];
  ASSERT_TRUE(base::Eventually([&] { return host_->Streaming(); }));
  phone->Send(protocol::kAgentRequest, R"({"op":"answer","id":")" + id + R"(","key":"1"})");
  auto answered = phone->NextOf(protocol::kAgentResult, 5s);
  ASSERT_TRUE(answered);
  EXPECT_EQ(base::AsText(answered->payload()), R"({"how":"tmux","id":")" + id + R"(","ok":true,"op":"answer"})");
}

TEST_F(SessionsTest, ThePhoneOnTheSessionsPageSeesTheScreensChoicesAndAnswersOne) {
  actor_ = agents::sessions::TmuxActor();
  std::unique_ptr<host::Phone> phone;
  base::Json s;
  ASSERT_NO_FATAL_FAILURE(PhoneOnTheAgent(44, &phone, &s));
  const std::string id = s["id"];
  // Its transcript asks to edit main.go, and its hook says it waits for permission.
  const fs::path transcript = dir_ / "home" / ".claude" / "projects" / "-shop-api" / "s1.jsonl";
  fs::create_directories(transcript.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(
      transcript,
      R"({"type":"user","timestamp":"2025-03-01T10:00:00Z","message":{"role":"user","content":"fix main"}})" "\n"
      R"({"type":"assistant","timestamp":"2025-03-01T10:00:01Z","message":{"content":[{"type":"tool_use","id":"toolu_7","name":"Edit","input":{"file_path":")" +
          (project_ / "main.go").string() +
          R"(","old_string":"a","new_string":"b"}}],"stop_reason":"tool_use"}})" "\n"));
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  base::Json hook = base::Json::object();
  hook["state"] = "waiting";
  hook["waitingFor"] = "permission";
  hook["at"] = now;
  hook["transcript"] = transcript.string();
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "data" / "agent-hooks" / (id.substr(0, id.find('-')) + ".json"),
                                    base::WriteJson(hook)));

  // The page the phone opens carries the choices read off the pane.
  phone->Send(protocol::kAgentWatch, R"({"on":true,"open":")" + id + R"("})");
  std::optional<base::Json> ask;
  for (const auto until = base::Clock::now() + 10s; !ask && base::Clock::now() < until;) {
    auto r = phone->NextOf(protocol::kAgentSessions, 10s);
    ASSERT_TRUE(r) << phone->last_error.message();
    auto j = base::ParseJson(base::AsText(r->payload()));
    if (!j || !j->contains("open")) continue;
    const base::Json& page = (*j)["open"];
    if (page.value("id", "") == id && page.contains("ask") && page["ask"].contains("choices")) ask = page["ask"];
  }
  ASSERT_TRUE(ask) << "no choices on the open page";
  EXPECT_EQ((*ask)["id"], "toolu_7");
  EXPECT_EQ((*ask)["highlighted"], 0);
  ASSERT_EQ((*ask)["choices"].size(), 3u);
  EXPECT_EQ((*ask)["choices"][1]["key"], "2");
  EXPECT_EQ((*ask)["choices"][1]["label"], "Yes, allow all edits during this session");

  // The phone answers with what it showed; the key reaches the pane.
  base::Json answer = base::Json::object();
  answer["id"] = id;
  answer["op"] = "answer";
  answer["key"] = "2";
  answer["asked"] = "toolu_7";
  answer["label"] = (*ask)["choices"][1]["label"];
  phone->Send(protocol::kAgentRequest, base::WriteJson(answer));
  auto answered = phone->NextOf(protocol::kAgentResult, 5s);
  ASSERT_TRUE(answered);
  EXPECT_EQ(base::AsText(answered->payload()), R"({"how":"tmux","id":")" + id + R"(","ok":true,"op":"answer"})");
  std::string last;
  base::Eventually(
      [&] {
        auto pane = tmux_->Pane();
        std::string text = pane.value_or("");
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        last = text.substr(text.rfind('\n') + 1);
        return last == "2";
      },
      4s);
  EXPECT_EQ(last, "2") << "the pane did not get the answer";
}

TEST_F(SessionsTest, PhoneStopsAWorkingAgentAndCtrlCFollows) {
  actor_ = agents::sessions::TmuxActor();
  SetUpService();
  ASSERT_TRUE(StartAgent()) << "the stand-in agent did not start in tmux";
  auto phone = host::PairedPhone(folder_.store(), host_->ListeningPort(), 43);
  ASSERT_TRUE(phone);
  phone->Send(protocol::kClientInfo, R"({"name":"Phone","agentSessions":1})");
  phone->Send(protocol::kAgentWatch, R"({"on":true})");
  auto s = Listed(*phone, [](const base::Json&) { return true; });
  ASSERT_TRUE(s) << phone->last_error.message();
  const std::string id = (*s)["id"];
  // Its hook says it works, and keeps saying so after the stop key.
  const auto hook = dir_ / "data" / "agent-hooks" / (id.substr(0, id.find('-')) + ".json");
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(base::WriteFileAtomic(hook, R"({"state":"working","at":)" + std::to_string(now) + "}"));
  ASSERT_TRUE(Listed(*phone, [](const base::Json& e) { return e["state"] == "working"; }));

  phone->Send(protocol::kAgentRequest, R"({"op":"stop","id":")" + id + R"("})");
  auto stopped = phone->NextOf(protocol::kAgentResult, 5s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(base::AsText(stopped->payload()), R"({"how":"tmux","id":")" + id + R"(","ok":true,"op":"stop"})");
  // Esc leaves the stand-in running; the Ctrl-C that follows ends it, and its pane with it.
  EXPECT_TRUE(base::Eventually([&] { return !tmux_->Run({"has-session", "-t", "=work"}); }, 10s))
      << "the agent still runs after the stop";
}

// A shell whose "go" brings the window in front of the focus.
class FrontShell : public apps::FakeShell {
 public:
  apps::Result WindowAction(const std::string& op, uint64_t id) override {
    apps::Result r = FakeShell::WindowAction(op, id);
    std::lock_guard lock(mu_);
    for (const apps::Window& w : windows.windows) {
      if (w.id == id) focus->Set({w, false, false, {}});
    }
    return r;
  }
  std::shared_ptr<apps::FakeFocus> focus = std::make_shared<apps::FakeFocus>();
};

// An agent outside tmux: its terminal's window comes forward, the keys go to
// the computer's keyboard, and the window that was in front comes back.
TEST_F(SessionsTest, AnAgentOutsideTmuxIsTypedIntoWithItsWindowInFront) {
  const pid_t terminal = StartInTerminal();
  ASSERT_GT(terminal, 0) << "the stand-in agent did not start on its terminal";
  // Its session file names it, and its terminal's title shows that name.
  const std::string children =
      base::ReadFile("/proc/" + std::to_string(terminal) + "/task/" + std::to_string(terminal) + "/children").value_or("");
  const int agent = std::atoi(children.c_str());
  ASSERT_GT(agent, 0) << "the terminal has no agent";
  fs::create_directories(dir_ / "home" / ".claude" / "sessions");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "home" / ".claude" / "sessions" / (std::to_string(agent) + ".json"),
                                    R"({"status":"idle","name":"Fix login"})"));
  auto shell = std::make_shared<FrontShell>();
  apps::Window editor, window;
  editor.id = 9;
  editor.pid = 1;
  editor.app = "org.gnome.TextEditor.desktop";
  editor.app_name = "Text Editor";
  editor.title = "notes";
  editor.focused = true;
  window.id = 7;
  window.pid = terminal;
  window.app = "org.gnome.Terminal.desktop";
  window.app_name = "Terminal";
  window.title = "\u2733 Fix login";
  shell->windows.windows = {editor, window};
  shell->focus->Set({editor, false, false, {}});
  auto actor = agents::sessions::TmuxActor();
  auto keys = std::make_shared<agents::sessions::HostKeyboard>();
  actor->keys = keys;
  actor->desktop = agents::sessions::Feature::DesktopOf(shell, shell->focus);
  actor->settle = 10ms;
  actor_ = actor;
  SetUpService(agents::sessions::Feature::WindowsOf(shell), keys);

  auto phone = host::PairedPhone(folder_.store(), host_->ListeningPort(), 45);
  ASSERT_TRUE(phone);
  phone->Send(protocol::kClientInfo, R"({"name":"Phone","agentSessions":1})");
  phone->Send(protocol::kAgentWatch, R"({"on":true})");
  auto s = Listed(*phone, [](const base::Json& e) { return e.value("answer", "") == "switch"; });
  ASSERT_TRUE(s) << "the session was not listed as one its window can be switched to";
  EXPECT_EQ((*s)["front"], false);
  const std::string id = (*s)["id"];

  phone->Send(protocol::kAgentRequest, R"({"op":"answer","id":")" + id + R"(","key":"1"})");
  auto answered = phone->NextOf(protocol::kAgentResult, 5s);
  ASSERT_TRUE(answered);
  EXPECT_EQ(base::AsText(answered->payload()), R"({"how":"switched","id":")" + id + R"(","ok":true,"op":"answer"})");
  phone->Send(protocol::kAgentRequest, R"({"op":"reply","id":")" + id + R"(","text":"fix it"})");
  auto typed = phone->NextOf(protocol::kAgentResult, 5s);
  ASSERT_TRUE(typed);
  EXPECT_EQ(base::AsText(typed->payload()), R"({"how":"switched","id":")" + id + R"(","ok":true,"op":"reply"})");

  using Action = apps::FakeShell::Action;
  EXPECT_EQ(shell->Actions(), (std::vector<Action>{{"go", "", 0, "", 7}, {"go", "", 0, "", 9},
                                                   {"go", "", 0, "", 7}, {"go", "", 0, "", 9}}));
  // The digit 1 as its character (whatever the layout), the reply's characters, then Return.
  std::vector<std::string> want = {"keysym 0x31 down", "keysym 0x31 up"};
  for (char c : std::string("fix it")) {
    want.push_back(base::Sprintf("keysym 0x%x down", c));
    want.push_back(base::Sprintf("keysym 0x%x up", c));
  }
  want.insert(want.end(), {"key 28 down", "key 28 up"});
  std::vector<std::string> keyed;
  for (const std::string& in : screen_->Inputs()) {
    if (in.starts_with("key")) keyed.push_back(in);
  }
  EXPECT_EQ(keyed, want);
}

// A phone that watches the picture focuses a session whose terminal window
// lies on the second display: the window comes forward and the phone is
// shown that display.
TEST_F(SessionsTest, FocusingASessionShowsTheDisplayThatHoldsItsWindow) {
  screen_->Serve<host::screen::Displays>();
  screen_->SetDisplays({{.id = 1, .uuid = "uuid-one", .w = 1920, .h = 1080, .pixels_wide = 1920,
                         .pixels_high = 1080, .main = true},
                        {.id = 2, .uuid = "uuid-two", .x = 1920, .w = 1280, .h = 720, .pixels_wide = 1280,
                         .pixels_high = 720}},
                       1);
  const pid_t terminal = StartInTerminal();
  ASSERT_GT(terminal, 0) << "the stand-in agent did not start on its terminal";
  auto shell = std::make_shared<FrontShell>();
  apps::Window window;
  window.id = 7;
  window.pid = terminal;
  window.app = "org.gnome.Terminal.desktop";
  window.app_name = "Terminal";
  window.title = "shop-api";
  window.x = 1920;
  window.w = 1280;
  window.h = 720;
  window.monitor = 1;
  shell->windows.windows = {window};
  auto actor = agents::sessions::TmuxActor();
  actor->desktop = agents::sessions::Feature::DesktopOf(shell, shell->focus);
  actor_ = actor;
  SetUpService(agents::sessions::Feature::WindowsOf(shell));

  auto phone = host::PairedPhone(folder_.store(), host_->ListeningPort(), 46);
  ASSERT_TRUE(phone);
  phone->Send(protocol::kClientInfo, R"({"name":"Phone","agentSessions":1,"displays":true})");
  auto s = Listed(*phone, [](const base::Json&) { return true; });
  ASSERT_TRUE(s) << phone->last_error.message();
  ASSERT_TRUE(base::Eventually([&] { return host_->Streaming(); }, 5s));
  EXPECT_EQ(screen_->Shows(), std::vector<std::string>{});

  phone->Send(protocol::kAgentRequest, R"({"op":"focus","id":")" + std::string((*s)["id"]) + R"(","show":true})");
  // The display list comes with the focus's answer, in either order.
  std::optional<base::Json> result, shown;
  while (!result || !shown) {
    auto r = phone->Next(5s);
    ASSERT_TRUE(r) << (result ? "the phone was not told of the display it is shown" : "the focus was not answered");
    auto j = base::ParseJson(base::AsText(r->payload()));
    if (r->kind == protocol::kAgentResult) result = j.value();
    if (r->kind == protocol::kDisplayList && j && (*j)["showing"] == 2) shown = *j;
  }
  EXPECT_EQ(result->value("ok", false), true) << result->dump();
  EXPECT_EQ(screen_->Shows(), std::vector<std::string>{"uuid-two"});
}

TEST_F(SessionsTest, TheAnswerKeyboardPressesNamedKeysAndTypesOtherNamesAsTheirFirstCharacter) {
  auto keys = std::make_shared<agents::sessions::HostKeyboard>();
  EXPECT_FALSE(keys->TypeKey("enter"));  // before it joined a host nothing is typed
  SetUpService(nullptr, keys);
  struct Case {
    std::string name;
    bool typed;
    std::vector<std::string> inputs;
  };
  const std::vector<Case> cases = {
      {"ctrl-c", true, {"key 29 down", "key 46 down", "key 46 up", "key 29 up"}},
      {"enter", true, {"key 28 down", "key 28 up"}},
      {"esc", true, {"key 1 down", "key 1 up"}},
      {"2", true, {"keysym 0x32 down", "keysym 0x32 up"}},
      {"yes", true, {"keysym 0x79 down", "keysym 0x79 up"}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    const size_t before = screen_->Inputs().size();
    EXPECT_EQ(keys->TypeKey(c.name), c.typed) << c.name;
    std::vector<std::string> keyed;
    const auto inputs = screen_->Inputs();
    for (size_t i = before; i < inputs.size(); ++i) {
      if (inputs[i].starts_with("key")) keyed.push_back(inputs[i]);
    }
    EXPECT_EQ(keyed, c.inputs) << c.name;
  }
}

}  // namespace
}  // namespace quillmere::agents::sessions
