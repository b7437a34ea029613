// The agent hook command end to end: a stand-in agent (a script named
// "claude") in a pane of a private tmux server runs the built program's
// `agent-hook` as its hooks do, and a phone linked to the host sees the
// session's state follow what the hook reported.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agents/sessions/actor.h"
#include "agents/sessions/engine.h"
#include "agents/sessions/service.h"
#include "base/files.h"
#include "host/host.h"
#include "host/kinds.h"
#include "host/phone_testing.h"
#include "host/sessions_feature.h"
#include "screen/fake_screen.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
namespace sessions = agents::sessions;
using namespace std::chrono_literals;

// The stand-in: each line it reads names what its hook is run with; the
// event goes as a state word, a JSON argument or on standard input.
constexpr const char* kAgent = R"py(import json, subprocess, sys
program, data = sys.argv[1], sys.argv[2]
def hook(args, stdin=None):
    subprocess.run([program, "-dir", data, "agent-hook"] + args, input=stdin, text=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print("ready")
sys.stdout.flush()
for line in sys.stdin:
    word = line.strip()
    if word == "start":
        hook([], json.dumps({"hook_event_name": "UserPromptSubmit", "session_id": "s-1"}))
    elif word == "ask":
        hook(['{"hook_event_name":"Notification","notification_type":"permission_prompt"}'])
    elif word == "stop":
        hook([], json.dumps({"hook_event_name": "Stop", "session_id": "s-1"}))
    elif word:
        hook([word])
    print("hooked " + word)
    sys.stdout.flush()
)py";

bool RunArgv(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(AgentHookCommand, TheHookOfAnAgentInTmuxMovesItsStateOnThePhone) {
  if (!RunArgv({"tmux", "-V"})) GTEST_SKIP() << "tmux is not installed";
  if (!RunArgv({"python3", "-c", "pass"})) GTEST_SKIP() << "python3 is not installed";
  const fs::path dir = fs::temp_directory_path() / ("qm-agent-hook-e2e-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path project = dir / "shop-api", data = dir / "data";
  fs::create_directories(project);
  fs::create_directories(dir / "home");
  std::ofstream(dir / "claude") << kAgent;
  const std::string socket = (dir / "tmux.sock").string();
  {
    auto store = store::Store::Open(data.string());
    ASSERT_TRUE(store);
    (*store)->Offer();
    auto host = host::Host::NewOn(**store, std::make_shared<screen::FakeScreen>(), {});
    auto engine = std::make_unique<sessions::Engine>("/proc", (dir / "home").string(), (data / "agent-hooks").string());
    engine->only_in = project.string();
    sessions::Pace pace;
    pace.scan = 200ms;
    pace.refresh = 100ms;
    pace.flush = 50ms;
    auto service = std::make_shared<sessions::Service>(nullptr, std::make_shared<agents::TableCache>(),
                                                       std::move(engine), sessions::TmuxActor(), pace);
    host->AddFeature(std::make_shared<host::SessionsFeature>(service));
    ASSERT_TRUE(host->Listen("127.0.0.1:0"));
    ASSERT_TRUE(RunArgv({"tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d", "-s", "work", "-x", "120", "-y",
                     "30", "-c", project.string(),
                     "exec python3 " + (dir / "claude").string() + " " + QM_PROGRAM + " " + data.string()}));
    auto phone = host::PairedPhone(**store, host->ListeningPort(), 51);
    ASSERT_TRUE(phone);
    phone->Send(host::kClientInfo, R"({"name":"Phone","agentSessions":1,"pairOnly":true})");

    // The stand-in's session as the phone's lists show it, once it is in the wanted state.
    auto listed = [&](const std::string& state) -> std::optional<base::Json> {
      const auto until = base::Clock::now() + 10s;
      while (base::Clock::now() < until) {
        auto r = phone->NextOf(host::kAgentSessions, 10s);
        if (!r) return std::nullopt;
        auto j = base::ParseJson(base::AsText(r->payload()));
        if (!j) continue;
        for (const auto& s : (*j)["sessions"]) {
          if (s.value("dir", "") == "shop-api" && s["state"] == state) return s;
        }
      }
      return std::nullopt;
    };
    struct Step {
      const char* typed;
      const char* state;
      const char* waiting_for;
    } steps[] = {
        {"start", "working", ""},  // the event on standard input
        {"ask", "waiting", "permission"},  // the event as a JSON argument
        {"stop", "done", ""},
        {"working", "working", ""},  // a state word
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.typed);
      ASSERT_TRUE(RunArgv({"tmux", "-S", socket, "send-keys", "-t", "=work:", "-l", step.typed}));
      ASSERT_TRUE(RunArgv({"tmux", "-S", socket, "send-keys", "-t", "=work:", "Enter"}));
      auto s = listed(step.state);
      ASSERT_TRUE(s) << phone->last_error.message();
      EXPECT_EQ((*s)["via"], "hook");
      EXPECT_EQ(s->value("waitingFor", ""), step.waiting_for);
    }
    // The hook file names the agent process, not the hook's own.
    const std::string id = (*listed("working"))["id"];
    const std::string pid = id.substr(0, id.find('-'));
    auto file = base::ParseJson(base::ReadFile(data / "agent-hooks" / (pid + ".json")).value_or(""));
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["tool"], "claude-code");
    EXPECT_EQ((*file)["state"], "working");
    EXPECT_FALSE(file->contains("event"));  // a state word names no event and no session
    EXPECT_FALSE(file->contains("session"));
  }
  (void)RunArgv({"tmux", "-S", socket, "kill-server"});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillmere::cmd
