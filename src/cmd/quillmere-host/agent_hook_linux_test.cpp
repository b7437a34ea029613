// The agent hook command end to end: a stand-in agent (a script named
// "claude") in a pane of a private tmux server runs the built program's
// `agent-hook` as its hooks do, and a phone linked to the host sees the
// session's state follow what the hook reported, and the recap of a turn.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agents/activity/watcher.h"
#include "agents/sessions/actor.h"
#include "agents/sessions/engine.h"
#include "agents/sessions/service.h"
#include "base/files.h"
#include "host/host.h"
#include "host/kinds.h"
#include "host/phone_testing.h"
#include "agents/sessions/feature.h"
#include "screen/fake_screen.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
namespace sessions = agents::sessions;
using namespace std::chrono_literals;

// The stand-in: each line it reads names what its hook is run with; the
// event goes as a state word, a JSON argument or on standard input. "edit"
// changes the project's files and writes the turn into its transcript, as
// the agent would, before its Stop hook.
constexpr const char* kAgent = R"py(import datetime, json, os, subprocess, sys
program, data, transcript = sys.argv[1], sys.argv[2], sys.argv[3]
def hook(args, stdin=None):
    subprocess.run([program, "-dir", data, "agent-hook"] + args, input=stdin, text=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
def event(name):
    return json.dumps({"hook_event_name": name, "session_id": "s-1", "transcript_path": transcript})
def say(*lines):
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")
    with open(transcript, "a") as t:
        for l in lines:
            l["timestamp"] = now
            t.write(json.dumps(l) + "\n")
def use(i, name, path):
    return {"type": "assistant", "message": {"content": [{"type": "tool_use", "id": i, "name": name,
            "input": {"file_path": os.path.join(os.getcwd(), path)}}], "stop_reason": "tool_use"}}
def result(i):
    return {"type": "user", "message": {"role": "user", "content": [{"type": "tool_result", "tool_use_id": i,
            "content": "ok"}]}}
print("ready")
sys.stdout.flush()
for line in sys.stdin:
    word = line.strip()
    if word == "start":
        say({"type": "user", "message": {"role": "user", "content": "Fix the login"}})
        hook([], event("UserPromptSubmit"))
    elif word == "ask":
        hook(['{"hook_event_name":"Notification","notification_type":"permission_prompt"}'])
    elif word == "stop":
        hook([], event("Stop"))
    elif word == "edit":
        with open("main.go", "a") as f:
            f.write("four\nfive\n")
        with open("notes.txt", "w") as f:
            f.write("a\nb\nc")
        say(use("t1", "Edit", "main.go"), result("t1"), use("t2", "Write", "notes.txt"), result("t2"),
            {"type": "assistant", "message": {"content": [{"type": "text", "text": "## Fixed the login\n- two lines"}],
             "stop_reason": "end_turn"}})
        hook([], event("Stop"))
    elif word:
        hook([word])
    print("hooked " + word)
    sys.stdout.flush()
)py";

bool RunArgv(const std::vector<std::string>& argv, const std::string& dir = "") {
  // Made before fork: the child of a process with threads may not allocate.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class AgentHookCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RunArgv({"tmux", "-V"})) GTEST_SKIP() << "tmux is not installed";
    if (!RunArgv({"python3", "-c", "pass"})) GTEST_SKIP() << "python3 is not installed";
    dir = fs::temp_directory_path() / ("qm-agent-hook-e2e-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    project = dir / "shop-api";
    data = dir / "data";
    fs::create_directories(project);
    fs::create_directories(dir / "home");
    std::ofstream(dir / "claude") << kAgent;
    socket = (dir / "tmux.sock").string();
    auto s = store::Store::Open(data.string());
    ASSERT_TRUE(s);
    store = std::move(*s);
    store->Offer();
    host = host::Host::NewOn(*store, std::make_shared<screen::FakeScreen>(), {});
    auto engine = std::make_unique<sessions::Engine>("/proc", (dir / "home").string(), (data / "agent-hooks").string());
    engine->only_in = project.string();
    sessions::Pace pace;
    pace.scan = 200ms;
    pace.refresh = 100ms;
    pace.flush = 50ms;
    service = std::make_shared<sessions::Service>(nullptr, std::make_shared<agents::TableCache>(), std::move(engine),
                                                  sessions::TmuxActor(), pace);
    host->AddFeature(std::make_shared<agents::sessions::Feature>(service));
    ASSERT_TRUE(host->Listen("127.0.0.1:0"));
  }
  void TearDown() override {
    if (!socket.empty()) (void)RunArgv({"tmux", "-S", socket, "kill-server"});
    phone.reset();
    host.reset();
    service.reset();
    store.reset();
    fs::remove_all(dir);
  }
  void Start() {
    const fs::path transcript = dir / "home" / ".claude" / "projects" /
                                activity::ProjectFolder(fs::canonical(project).string()) / "s-1.jsonl";
    fs::create_directories(transcript.parent_path());
    ASSERT_TRUE(RunArgv({"tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d", "-s", "work", "-x", "120", "-y",
                         "30", "-c", project.string(),
                         "exec python3 " + (dir / "claude").string() + " " + QM_PROGRAM + " " + data.string() + " " +
                             transcript.string()}));
    phone = host::PairedPhone(*store, host->ListeningPort(), 51);
    ASSERT_TRUE(phone);
    phone->Send(host::kClientInfo, R"({"name":"Phone","agentSessions":1,"pairOnly":true})");
  }
  void Type(const std::string& word) {
    ASSERT_TRUE(RunArgv({"tmux", "-S", socket, "send-keys", "-t", "=work:", "-l", word}));
    ASSERT_TRUE(RunArgv({"tmux", "-S", socket, "send-keys", "-t", "=work:", "Enter"}));
  }
  // The stand-in's session as the phone's lists show it, once it is in the wanted state.
  std::optional<base::Json> Listed(const std::string& state) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto r = phone->NextOf(host::kAgentSessions, 10s);
      if (!r) return std::nullopt;
      auto j = base::ParseJson(base::AsText(r->payload()));
      if (!j) continue;
      for (const auto& s : (*j)["sessions"]) {
        if (s.value("dir", "") == "shop-api" && s["state"] == state) return s;
      }
    }
    return std::nullopt;
  }

  fs::path dir, project, data;
  std::string socket;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<host::Host> host;
  std::shared_ptr<sessions::Service> service;
  std::unique_ptr<host::Phone> phone;
};

TEST_F(AgentHookCommand, TheHookOfAnAgentInTmuxMovesItsStateOnThePhone) {
  Start();
  struct Step {
    const char* typed;
    const char* state;
    const char* waiting_for;
  } steps[] = {
      {"start", "working", ""},          // the event on standard input
      {"ask", "waiting", "permission"},  // the event as a JSON argument
      {"stop", "done", ""},
      {"working", "working", ""},  // a state word
  };
  std::string id;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.typed);
    Type(step.typed);
    auto s = Listed(step.state);
    ASSERT_TRUE(s) << phone->last_error.message();
    EXPECT_EQ((*s)["via"], "hook");
    EXPECT_EQ(s->value("waitingFor", ""), step.waiting_for);
    id = (*s)["id"];
  }
  // The hook file names the agent process, not the hook's own.
  const std::string pid = id.substr(0, id.find('-'));
  auto file = base::ParseJson(base::ReadFile(data / "agent-hooks" / (pid + ".json")).value_or(""));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["tool"], "claude-code");
  EXPECT_EQ((*file)["state"], "working");
  EXPECT_FALSE(file->contains("event"));  // a state word names no event and no session
  EXPECT_FALSE(file->contains("session"));
}

TEST_F(AgentHookCommand, AFinishedTurnGetsItsRecapOnAPhoneThatWatches) {
  if (!RunArgv({"git", "--version"})) GTEST_SKIP() << "git is not installed";
  std::ofstream(project / "main.go") << "one\ntwo\nthree\n";
  for (const std::vector<std::string>& git : {std::vector<std::string>{"git", "init", "-q"},
                                             {"git", "add", "main.go"},
                                             // well before the agent starts: its start time is known to a second
                                             {"env", "GIT_COMMITTER_DATE=2026-01-01T00:00:00Z", "git", "-c", "user.name=T",
                                              "-c", "user.email=t@example.invalid", "-c", "commit.gpgsign=false",
                                              "commit", "-q", "-m", "first"}}) {
    ASSERT_TRUE(RunArgv(git, project.string()));
  }
  Start();
  phone->Send(host::kAgentWatch, R"({"on":true})");
  Type("start");
  ASSERT_TRUE(Listed("working")) << phone->last_error.message();
  Type("edit");
  auto done = Listed("done");
  ASSERT_TRUE(done) << phone->last_error.message();
  ASSERT_TRUE(done->contains("recap")) << done->dump();
  const base::Json& recap = (*done)["recap"];
  EXPECT_EQ(recap["text"], "Fixed the login\ntwo lines");
  EXPECT_EQ(recap["files"], base::Json::parse(R"([{"added":2,"path":"main.go","removed":0},
                                                  {"added":3,"path":"notes.txt","removed":0}])"));
  EXPECT_EQ(recap["added"], 5);
  EXPECT_EQ(recap["removed"], 0);
  EXPECT_EQ(recap["id"].get<std::string>().size(), 17u);
}

}  // namespace
}  // namespace quillmere::cmd
