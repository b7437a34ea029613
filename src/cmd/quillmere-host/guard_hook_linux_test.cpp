// The guard's whole road with the built program: the installer writes the
// hook line into a fixture agent's settings, the line runs as the agent would
// run it with a tool call on its input, the running host's desk shows the
// question to a phone, and the phone's answer is what the hook prints.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "agents/guard/desk.h"
#include "agents/guard/install.h"
#include "agents/guard/jsonedit.h"
#include "core/base/eventually_testing.h"
#include "core/base/files.h"
#include "agents/guard/feature.h"
#include "core/base/temp_dir_testing.h"
#include "host/host.h"
#include "host/phone_testing.h"
#include "core/protocol/kinds.h"
#include "host/screen/fake_screen.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stand-in agent: a script named "claude" that runs its hook line with
// /bin/sh, as an agent does, the event on its standard input.
constexpr const char* kAgent = "import subprocess, sys\nsubprocess.run([\"/bin/sh\", \"-c\", sys.argv[1]])\n";

// Runs line under the stand-in agent (whose pid goes to agent): what it
// prints on standard output collected.
std::string RunHookLine(const fs::path& stand_in, const std::string& line, const std::string& input,
                        const std::vector<std::string>& env, std::promise<pid_t>& agent) {
  const base::TempDir streams("qm-guard-e2e-streams");
  const fs::path in = streams / "in.json";
  const fs::path out = streams / "out.txt";
  std::ofstream(in) << input;
  // Made before fork: the child of a process with threads may not allocate.
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string script = stand_in.string();
  char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()), const_cast<char*>(line.c_str()),
                  nullptr};
  pid_t child = ::fork();
  if (child == 0) {
    int i = ::open(in.c_str(), O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0) _exit(120);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::execve("/usr/bin/python3", argv, envp.data());
    _exit(127);
  }
  agent.set_value(child);
  int status = 0;
  ::waitpid(child, &status, 0);
  auto text = base::ReadFile(out);
  return text ? *text : "<no output>";
}

TEST(GuardHook, AnInstalledHookLineGetsThePhonesAnswer) {
  const base::TempDir temp("qm-guard-e2e");
  const fs::path& root = temp.path();
  const fs::path home = root / "home";
  const fs::path data = root / "data" / "Quillmere";  // the program's default data folder under XDG_DATA_HOME
  const fs::path project = root / "project";
  fs::create_directories(home / ".claude");
  fs::create_directories(project / ".git");
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  std::ofstream(root / "claude") << kAgent;
  std::ofstream(home / ".claude" / "settings.json") << "{\n    \"model\": \"opus\"\n}\n";

  // The host, its desk and a paired phone.
  auto store = store::Store::Open(data.string());
  ASSERT_TRUE(store);
  (*store)->Offer();
  agents::guard::Settings settings;
  settings.on = true;
  ASSERT_TRUE(settings.Save(data));
  host::Config cfg;
  cfg.name = "Studio PC";
  auto host = host::Host::NewOn(**store, std::make_shared<host::screen::FakeScreen>(), cfg);
  auto desk = std::make_shared<agents::guard::Desk>();
  desk->dir = data;
  auto feature = agents::guard::Feature::Attach(*host, desk);
  ASSERT_TRUE(desk->Listen());
  ASSERT_TRUE(host->Listen("127.0.0.1:0"));
  auto phone = host::PairedPhone(**store, host->ListeningPort(), 9);
  ASSERT_TRUE(phone);
  base::Eventually([&] { return feature->Hearable(); }, std::chrono::seconds(1));

  // The installer's line in the fixture agent's settings.
  agents::guard::Places places;
  places.home = home.string();
  places.getenv = [](const std::string&) { return std::string(); };
  auto line = agents::guard::Command(QM_PROGRAM, "claude-code", nullptr);
  ASSERT_TRUE(line);
  auto created = agents::guard::Install(places, "claude-code", *line);
  ASSERT_TRUE(created) << created.error().message();
  auto file = base::ReadFile(home / ".claude" / "settings.json");
  ASSERT_TRUE(file);
  auto commands = agents::guard::OurCommands(*base::ParseJson(*file));
  ASSERT_EQ(commands.size(), 1u);

  const std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (root / "data").string(),
                                        "PATH=/usr/bin:/bin"};
  for (const std::string decision : {"allow", "deny"}) {
    SCOPED_TRACE(decision);
    const std::string event = "{\"session_id\":\"s1\",\"cwd\":\"" + project.string() +
                              "\",\"hook_event_name\":\"PreToolUse\",\"tool_name\":\"Bash\",\"tool_input\":"
                              "{\"command\":\"rm -rf /etc/qm-nothing-here\"},\"tool_use_id\":\"toolu_" +
                              decision + "\"}";
    std::promise<pid_t> agent;
    auto agent_pid = agent.get_future();
    auto hook = std::async(std::launch::async, [&] { return RunHookLine(root / "claude", commands[0], event, env, agent); });

    std::optional<base::Json> question;
    for (int i = 0; i < 10 && !question; ++i) {
      auto list = phone->NextOf(protocol::kAgentSessions, 5s);
      ASSERT_TRUE(list);
      auto j = base::ParseJson(base::AsText(list->payload()));
      if (j && !(*j)["sessions"].empty()) question = (*j)["sessions"][0];
    }
    ASSERT_TRUE(question);
    EXPECT_EQ((*question)["guard"]["id"], "toolu_" + decision);
    EXPECT_EQ((*question)["guard"]["risk"], "delete");
    // The question belongs to the agent above the hook's shell.
    EXPECT_EQ((*question)["id"].get<std::string>().rfind(std::to_string(agent_pid.get()) + "-", 0), 0u);
    phone->AnswerGuard((*question)["id"], (*question)["guard"]["id"], decision);
    auto result = phone->NextOf(protocol::kAgentResult);
    ASSERT_TRUE(result);
    EXPECT_EQ((*base::ParseJson(base::AsText(result->payload())))["ok"], true);

    auto printed = base::ParseJson(hook.get());
    ASSERT_TRUE(printed);
    EXPECT_EQ((*printed)["hookSpecificOutput"]["permissionDecision"], decision);
  }
  desk->Close();
  phone.reset();
  host.reset();
  store->reset();
}

}  // namespace
}  // namespace quillmere::cmd
