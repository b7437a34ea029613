// The agent context end to end on this machine: a stand-in agent runs in a
// terminal of its own (a pseudo-terminal whose foreground it holds, started
// under the name "claude"), this test's process stands for the terminal
// window, a fixture home holds the agent's commands and transcript, and a
// phone that asks for agents gets the record of the agent in front.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agents/activity/watcher.h"
#include "agents/context_feature.h"
#include "agents/context_service.h"
#include "core/base/eventually_testing.h"
#include "core/protocol/kinds.h"
#include "features/apps/fake_focus.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/phone_testing.h"
#include "host/screen/fake_screen.h"

namespace quillmere::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSecret = "ghp_0123456789abcdefghijklmnopqrstuvwxyzAB";

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A child holding the foreground of a pseudo-terminal, named like an agent.
class StandIn {
 public:
  explicit StandIn(const fs::path& folder) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const std::string slave = ptsname(master_);
    const std::string dir = folder.string();
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      const int fd = open(slave.c_str(), O_RDWR);
      if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0 || chdir(dir.c_str()) != 0) _exit(127);
      dup2(fd, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      execl("/bin/sleep", "claude", "120", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~StandIn() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  // Waits until the child runs under its new name in its terminal's foreground.
  bool Ready() {
    return pid_ > 0 && base::Eventually(
                           [&] {
                             std::ifstream cmd("/proc/" + std::to_string(pid_) + "/cmdline");
                             std::string first;
                             std::getline(cmd, first, '\0');
                             agents::Process p;
                             return first == "claude" && agents::ReadProcess(agents::kSystemRoot, pid_, p) &&
                                    p.tty != 0 && p.InForeground();
                           },
                           5s);
  }
  int pid() const { return pid_; }

 private:
  int master_ = -1;
  int pid_ = -1;
};

class AgentContextTest : public ::testing::Test, protected host::DataFolder {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenData("qm-agentctx", "data"));
    home_ = dir_ / "home";
    project_ = dir_ / "src" / "login-api";
    fs::create_directories(project_);
    focus_ = std::make_shared<apps::FakeFocus>();
    auto detection = std::make_unique<agents::Detection>(home_.string(), std::make_shared<agents::TableCache>());
    auto service = std::make_shared<agents::ContextService>(focus_, std::move(detection));
    host::Config cfg;
    cfg.name = "Studio PC";
    host_ = host::Host::NewOn(*store_, std::make_shared<host::screen::FakeScreen>(), cfg);
    host_->AddFeature(std::make_shared<agents::ContextFeature>(service));
    ASSERT_TRUE(host_->Listen("127.0.0.1:0"));
  }
  void TearDown() override {
    host_.reset();
  }

  fs::path home_, project_;
  std::shared_ptr<apps::FakeFocus> focus_;
  std::unique_ptr<host::Host> host_;
};

TEST_F(AgentContextTest, AWatchingPhoneGetsTheAgentInFrontWithItsTabAndLastTurnRedacted) {
  Write(home_ / ".claude" / "commands" / "ship.md", std::string("---\ndescription: push with ") + kSecret + "\n---\n");
  const fs::path transcript =
      home_ / ".claude" / "projects" / agents::activity::ProjectFolder(fs::canonical(project_).string()) / "sess-1.jsonl";
  Write(transcript,
        std::string(R"({"type":"user","timestamp":"2025-03-01T10:00:00Z","message":{"role":"user","content":"Fix login"}})") +
            "\n" +
            R"({"type":"assistant","timestamp":"2025-03-01T10:00:02Z","message":{"content":[{"type":"text","text":"## Fixed the login\n- rotated )" +
            kSecret + R"(\n- tests pass"}],"stop_reason":"end_turn"}})" + "\n");

  StandIn agent(project_);
  ASSERT_TRUE(agent.Ready()) << "the stand-in agent did not start";
  apps::Focus f;
  f.window = apps::Window{77, ::getpid(), "kitty", "kitty", std::string("\u2733 Fix login ") + kSecret, 0, 0, 960, 540};
  f.screen = {0, 0, 1920, 1080, true};
  focus_->Set(f);

  auto phone = host::PairedPhone(*store_, host_->ListeningPort(), 31);
  ASSERT_TRUE(phone);
  phone->Send(protocol::kClientInfo, R"({"name":"Phone","agents":1})");
  auto record = phone->NextOf(protocol::kAgentContext, 5s);
  ASSERT_TRUE(record) << phone->last_error.message();
  const std::string text(base::AsText(record->payload()));
  EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos) << text;
  auto j = base::ParseJson(text);
  ASSERT_TRUE(j) << text;
  EXPECT_EQ((*j)["tool"], "claude-code");
  EXPECT_EQ((*j)["toolName"], "Claude Code");
  EXPECT_EQ((*j)["dir"], "login-api");
  EXPECT_EQ((*j)["terminal"]["focused"], true);
  EXPECT_EQ((*j)["terminal"]["frame"], (base::Json{{"h", 0.5}, {"w", 0.5}, {"x", 0}, {"y", 0}}));
  EXPECT_EQ((*j)["title"].get<std::string>().rfind("Fix login ", 0), 0u);
  ASSERT_EQ((*j)["custom"].size(), 1u);
  EXPECT_EQ((*j)["custom"][0]["name"], "/ship");
  EXPECT_EQ((*j)["custom"][0]["description"].get<std::string>().rfind("push with ", 0), 0u);
  EXPECT_NE(text.find(R"("bundleId":"kitty")"), std::string::npos);

  // The agent's tab leads to its transcript and its last turn.
  agents::Process p;
  ASSERT_TRUE(agents::ReadProcess(agents::kSystemRoot, agent.pid(), p));
  agents::activity::Watcher watcher((home_ / ".claude").string(), "", agents::activity::ProcOpenFiles("/proc"));
  agents::activity::Target target;
  target.id = std::to_string(agent.pid()) + "-1";
  target.tool = "claude-code";
  target.dir = agents::ProcProbe(agents::kSystemRoot).directory(agent.pid());
  target.session_id = "sess-1";
  watcher.ReadOnce(target, std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()));
  const agents::activity::Turn turn = watcher.TurnOf(target.id);
  ASSERT_TRUE(turn.ok);
  const std::string recap = agents::activity::RecapText(turn.words);
  EXPECT_EQ(recap.find("0123456789abcdef"), std::string::npos) << recap;
  EXPECT_EQ(recap.rfind("Fixed the login\nrotated ", 0), 0u) << recap;

  // A phone that stops asking hears nothing more.
  phone->Send(protocol::kClientInfo, R"({"name":"Phone","agents":0})");
  phone->Send(protocol::kPing, "00000000");  // records are taken in order: once answered, the phone is handed back
  ASSERT_TRUE(phone->NextOf(protocol::kPong));
  f.window->title = "\u2733 something else";
  focus_->Set(f);
  EXPECT_FALSE(phone->NextOf(protocol::kAgentContext, 500ms));
}

}  // namespace
}  // namespace quillmere::agents
