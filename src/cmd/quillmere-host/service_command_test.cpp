#include "cmd/quillmere-host/service_command.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/quillmere-host/entry.h"
#include "core/base/log_capture.h"
#include "core/base/temp_dir_testing.h"
#include "host/host.h"
#include "host/screen/fake_screen.h"
#include "host/workbridge/pipe_testing.h"
#include "net/store/store.h"
#include "platform/windows/winsvc/fake_machine.h"

namespace quillmere::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ServiceCommandTest : public ::testing::Test {
 protected:
  base::TempDir temp{"qm-service-cmd"};
  std::shared_ptr<winsvc::FakeMachine> machine;
  std::map<std::string, std::string> env;
  bool system = false, elevated = false, installed = false;
  std::vector<std::vector<std::string>> handed;
  std::string refuse;  // as_administrator's failure when set
  ServiceSystem sys;
  GlobalFlags flags;
  std::ostringstream out, err;

  void SetUp() override {
    sys.is_system = [this] { return system; };
    sys.is_elevated = [this] { return elevated; };
    sys.installed = [this] { return installed; };
    sys.machine = [this]() -> std::shared_ptr<winsvc::Machine> {
      machine = std::make_shared<winsvc::FakeMachine>(temp.path());
      machine->exists = installed;
      return machine;
    };
    sys.as_administrator = [this](std::span<const std::string> words) -> base::Status {
      handed.emplace_back(words.begin(), words.end());
      if (!refuse.empty()) return base::Fail(refuse);
      return base::Ok();
    };
    sys.env = [this](const std::string& name) { return env.count(name) ? env[name] : ""; };
    flags.port = 52701;
  }
  std::optional<int> Service(std::vector<std::string> words, bool dir_given = false) {
    return ServiceCommand(flags, dir_given, std::vector<std::string>{"-port", "52701"}, words, out, err, sys);
  }
};

TEST_F(ServiceCommandTest, WordsItDoesNotKnowGetTheUsage) {
  for (const auto& words : std::vector<std::vector<std::string>>{{}, {"bogus"}, {"replace"}, {"replace", "a", "b"}}) {
    err.str("");
    EXPECT_EQ(Service(words), kExitUsage);
    EXPECT_EQ(err.str(), std::string(words.size() == 1 && words[0] == "bogus"
                                         ? "quillmere-host service: \"bogus\" isn't a word it takes\n"
                                         : "") +
                             kServiceUsage + "\n");
  }
  EXPECT_EQ(Service({"install", "--nonsense"}), kExitUsage);
  // The usage names every word a person gives it (run, host and worker are the service's own).
  for (const char* word : {" install ", " uninstall ", " status ", " replace FILE"}) {
    EXPECT_NE(std::string_view(kServiceUsage).find(word), std::string_view::npos) << word;
  }
}

TEST_F(ServiceCommandTest, InstallRefusesAFolderOfItsOwnAndTakesTheCountsSwitch) {
  base::LogCapture logs;
  EXPECT_EQ(Service({"install"}, true), kExitFailed);
  EXPECT_TRUE(logs.Has("the service keeps its pairings in " + winsvc::DataDir().string() + ": -dir isn't for it"));

  struct Case {
    std::string value;
    bool off;
  };
  for (const Case& c : {Case{"", false}, Case{"0", false}, Case{"1", true}, Case{"yes", true}}) {
    SCOPED_TRACE(c.value);
    env["QUILLMERE_NO_COUNTS"] = c.value;
    ASSERT_EQ(Service({"install"}), kExitOk) << out.str();
    ASSERT_NE(machine, nullptr);
    EXPECT_EQ(fs::exists(machine->DataDir() / "counts-off"), c.off);
    fs::remove(machine->DataDir() / "counts-off");
  }
  EXPECT_NE(machine->spec->command_line.find("-port 52701 service run"), std::string::npos);
}

TEST_F(ServiceCommandTest, TheRolesRefuseTheWrongAccountAndAStartByHand) {
  base::LogCapture logs;
  EXPECT_EQ(Service({"host"}), kExitFailed);
  EXPECT_TRUE(logs.Has("`service host` is what the Quillmere service starts, as the system: it isn't run by hand"));
  system = true;
  EXPECT_EQ(Service({"host", "-name", "x"}), kExitFailed);
  EXPECT_TRUE(logs.Has("this is started by the Quillmere service, not by hand"));
  EXPECT_EQ(Service({"worker"}), kExitFailed);
  EXPECT_TRUE(logs.Has("`service worker` runs as the signed-in user, never as the system"));
  system = false;
  EXPECT_EQ(Service({"worker", "--parent=4", "--stop=8"}), kExitFailed);
  EXPECT_TRUE(logs.Has("the worker is started by the Quillmere service's host, not by hand"));
  EXPECT_EQ(Role().kind, ProcessRole::Kind::kPlain);
}

TEST_F(ServiceCommandTest, StatusAndUninstallReport) {
  EXPECT_EQ(Service({"status"}), kExitOk);
  EXPECT_EQ(out.str(), "The Quillmere service isn't installed: Quillmere stops at the lock screen, UAC questions and "
                       "programs run as administrator.\n");
  out.str("");
  EXPECT_EQ(Service({"uninstall", "--purge"}), kExitOk);
  EXPECT_EQ(out.str().rfind("The Quillmere service wasn't installed.\nDeleted ", 0), 0u) << out.str();
}

TEST_F(ServiceCommandTest, AnInstalledServiceTakesTheCommandsThatNeedItsRights) {
  const std::vector<std::string> all = {"-name", "PC", "pair"};
  EXPECT_FALSE(HandOver("pair", {}, false, all, err, sys));  // not installed: runs here
  installed = true;
  struct Case {
    std::string command;
    std::vector<std::string> after;
    std::optional<int> status;
    bool handed;
  };
  const std::vector<Case> cases = {
      {"pair", {}, kExitOk, true},
      {"counts", {"off"}, kExitOk, true},
      {"service", {"install"}, kExitOk, true},
      {"service", {"status"}, std::nullopt, false},
      {"service", {"worker"}, std::nullopt, false},
      {"agent-sessions", {}, std::nullopt, false},
      {"", {}, kExitFailed, false},
      {"run", {}, kExitFailed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    handed.clear();
    err.str("");
    EXPECT_EQ(HandOver(c.command, c.after, false, all, err, sys), c.status);
    EXPECT_EQ(handed.size(), c.handed ? 1u : 0u);
    if (c.handed) {
      EXPECT_EQ(handed[0], all);
    }
  }
  err.str("");
  EXPECT_EQ(HandOver("run", {}, false, all, err, sys), kExitFailed);
  EXPECT_EQ(err.str(), "The Quillmere service is installed but not running (start it: sc start Quillmere).\n"
                       "Quillmere already runs on this PC as a service. Pair a phone with: quillmere-host pair\n");

  refuse = "the command has characters a new window can't carry";
  err.str("");
  EXPECT_EQ(HandOver("pair", {}, false, all, err, sys), kExitFailed);
  EXPECT_EQ(err.str(), "This needs an administrator (the command has characters a new window can't carry). Start a "
                       "terminal as administrator and run it there.\n");
  // A folder of its own, or an administrator's prompt: everything runs here.
  EXPECT_FALSE(HandOver("pair", {}, true, all, err, sys));
  elevated = true;
  EXPECT_FALSE(HandOver("pair", {}, false, all, err, sys));
}

TEST_F(ServiceCommandTest, SetupCodesAreRefusedWhereTheServiceRuns) {
  EXPECT_EQ(SetupElsewhere(false, sys), "");
  installed = true;
  EXPECT_EQ(SetupElsewhere(false, sys),
            "Quillmere runs on this PC as a service: setup codes work with the Quillmere app only, for now.\nPair a "
            "phone with: quillmere-host pair");
  EXPECT_EQ(SetupElsewhere(true, sys), "");
}

// A worker process of the test: it ends when asked, and its pipe with it.
struct TestWorker : winsvc::Child {
  explicit TestWorker(std::function<void()> end) : end_(std::move(end)) {}
  uint32_t Session() const override { return 1; }
  uint32_t Pid() const override { return 77; }
  std::optional<uint32_t> Ended() override { return std::nullopt; }
  void End() override {
    if (end_) std::exchange(end_, nullptr)();
  }
  std::function<void()> end_;
};

TEST(KeepWorkerTest, TheWorkerGetsTheNameAndAnAssistantPortOtherThanTheDefault) {
  GlobalFlags f;
  f.name = "Studio PC";
  f.port = 52799;
  f.mcp_port = 0;
  EXPECT_EQ(WorkerWords(f), (std::vector<std::string>{"-name", "Studio PC", "-mcp-port", "0", "service", "worker"}));
  f.mcp_port = 53000;
  EXPECT_EQ(WorkerWords(f), (std::vector<std::string>{"-name", "Studio PC", "-mcp-port", "53000", "service", "worker"}));
}

TEST(KeepWorkerTest, FailuresAreToldOnceAndAQuickEndWaitsLonger) {
  base::LogCapture logs;
  base::TempDir temp{"qm-keeper"};
  auto st = store::Store::Open(temp.path().string());
  ASSERT_TRUE(st);
  auto host = host::Host::NewOn(**st, std::make_shared<host::screen::FakeScreen>(), {});
  std::mutex mu;
  std::vector<base::Clock::time_point> starts;
  int calls = 0;
  auto stop = base::Context::Background().Child();
  WorkerStarter start = [&](const std::vector<std::string>& words) -> base::Result<winsvc::StartedWorker> {
    EXPECT_EQ(words, (std::vector<std::string>{"-name", "Studio PC", "service", "worker"}));
    std::lock_guard lock(mu);
    if (++calls <= 2) return base::Fail("nobody is signed in at session 1: no token");
    starts.push_back(base::Clock::now());
    if (starts.size() == 3) stop.Cancel();
    // A worker that never says hello: the pipe ends at once.
    auto [h, w] = host::workbridge::PipeEnds();
    auto ends = std::make_shared<host::workbridge::Ends>(std::move(w));
    ends->w->Close();
    winsvc::StartedWorker sw;
    sw.child = std::make_unique<TestWorker>([ends] { ends->r->Close(); });
    sw.from = std::move(h.r);
    sw.to = std::move(h.w);
    return sw;
  };
  GlobalFlags f;
  f.name = "Studio PC";
  f.mcp_port = kDefaultMcpPort;
  KeepWorker(*host, WorkerWords(f), stop, start, {.retry = 10ms, .short_run = 1s, .after_short = 200ms});
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_GE(starts[2] - starts[1], 210ms);
  int told = 0;
  for (const auto& l : logs.lines()) told += l.starts_with("worker: not started (") ? 1 : 0;
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(logs.Has("worker: started as the signed-in user (pid 77)"));
  EXPECT_TRUE(logs.Has("worker: ended ("));
}

}  // namespace
}  // namespace quillmere::cmd
