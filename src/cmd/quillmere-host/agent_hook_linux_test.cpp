// The agent hook command end to end: a stand-in agent (a script named
// "claude") in a pane of a private tmux server runs the built program's
// `agent-hook` as its hooks do, and a phone linked to the host sees the
// session's state follow what the hook reported, and the recap of a turn.

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "agents/activity/watcher.h"
#include "agents/sessions/feature.h"
#include "agents/sessions/feature_testing.h"
#include "agents/sessions/tmux_testing.h"
#include "core/base/files.h"
#include "core/protocol/kinds.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/phone_testing.h"
#include "host/screen/fake_screen.h"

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

class AgentHookCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = sessions::testing::TmuxMissing(); !missing.empty()) GTEST_SKIP() << missing;
    ASSERT_TRUE(folder.OpenData("qm-agent-hook-e2e", "data"));
    dir = folder.dir();
    project = dir / "shop-api";
    data = dir / "data";
    fs::create_directories(project);
    fs::create_directories(dir / "home");
    std::ofstream(dir / "claude") << kAgent;
    tmux.emplace(dir / "tmux.sock");
    host = host::Host::NewOn(folder.store(), std::make_shared<host::screen::FakeScreen>(), {});
    service = sessions::testing::ServiceIn(project, dir / "home", data / "agent-hooks", sessions::TmuxActor());
    host->AddFeature(std::make_shared<agents::sessions::Feature>(service));
    ASSERT_TRUE(host->Listen("127.0.0.1:0"));
  }
  void TearDown() override {
    tmux.reset();
    phone.reset();
    host.reset();
    service.reset();
  }
  void Start() {
    const fs::path transcript = dir / "home" / ".claude" / "projects" /
                                agents::activity::ProjectFolder(fs::canonical(project).string()) / "s-1.jsonl";
    fs::create_directories(transcript.parent_path());
    ASSERT_TRUE(tmux->Start("exec python3 " + (dir / "claude").string() + " " + QM_PROGRAM + " " + data.string() +
                                " " + transcript.string(),
                            project));
    phone = host::PairedPhone(folder.store(), host->ListeningPort(), 51);
    ASSERT_TRUE(phone);
    phone->Send(protocol::kClientInfo, R"({"name":"Phone","agentSessions":1,"pairOnly":true})");
  }
  void Type(const std::string& word) { ASSERT_TRUE(tmux->Type(word)); }
  // The stand-in's session as the phone's lists show it, once it is in the wanted state.
  std::optional<base::Json> Listed(const std::string& state) {
    return sessions::testing::ListedSession(*phone, "shop-api",
                                          [&](const base::Json& s) { return s["state"] == state; });
  }

  host::DataFolder folder;  // declared first: the store and the folder go last
  fs::path dir, project, data;
  std::optional<sessions::testing::TmuxServer> tmux;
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
  if (!sessions::RunProgram({"git", "--version"})) GTEST_SKIP() << "git is not installed";
  std::ofstream(project / "main.go") << "one\ntwo\nthree\n";
  const std::string in = project.string();
  for (const std::vector<std::string>& git : {std::vector<std::string>{"git", "-C", in, "init", "-q"},
                                             {"git", "-C", in, "add", "main.go"},
                                             // well before the agent starts: its start time is known to a second
                                             {"env", "GIT_COMMITTER_DATE=2026-01-01T00:00:00Z", "git", "-C", in, "-c",
                                              "user.name=T", "-c", "user.email=t@example.invalid", "-c",
                                              "commit.gpgsign=false", "commit", "-q", "-m", "first"}}) {
    auto ran = sessions::RunProgram(git);
    ASSERT_TRUE(ran) << ran.error().message();
  }
  Start();
  phone->Send(protocol::kAgentWatch, R"({"on":true})");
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
