// The continue service end to end: a stand-in agent (a script named
// "claude") in a pane of a private tmux server, whose log says a usage limit
// stopped it, is continued once the limit lets go. A phone linked to the host
// asks for it with CONTINUE_EDIT, sees the entry in its limits snapshots
// until it is typed and picked up, and changes the keep-awake setting with
// an agent request.

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "agents/awake/fake_system.h"
#include "agents/awake/feature.h"
#include "agents/limits/feature.h"
#include "agents/resume/feature.h"
#include "agents/sessions/actor.h"
#include "agents/sessions/feature.h"
#include "agents/sessions/tmux_testing.h"
#include "core/base/files.h"
#include "core/protocol/kinds.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/phone_testing.h"
#include "host/screen/fake_screen.h"

namespace quillmere::agents::resume {
namespace {

namespace fs = std::filesystem;
namespace sessions = agents::sessions;
using namespace std::chrono_literals;

constexpr const char* kAccount = "claude-code:0123456789abcdef";

// The stand-in draws an empty input box and, for each line typed into it,
// writes an answer into its log as the agent would when it goes on.
constexpr const char* kAgent = R"py(import datetime, json, sys
log = sys.argv[1]
print("\u256d\u2500\u2500\u2500\u2500\u256e")
print("\u2502 >  \u2502")
print("\u2570\u2500\u2500\u2500\u2500\u256f")
sys.stdout.flush()
for line in sys.stdin:
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"
    with open(log, "a") as f:
        f.write(json.dumps({"type": "assistant", "sessionId": "s-1", "timestamp": now, "message": {"id": "m9",
                "type": "message", "role": "assistant", "model": "claude-opus-4-1",
                "content": [{"type": "text", "text": "Carrying on."}]}}) + "\n")
    print("got " + line.strip())
    sys.stdout.flush()
)py";

// The limits side as the test has it: the account's limit has let go.
class Free : public Limits {
 public:
  explicit Free(agents::limits::Service& s) : s_(s) {}
  bool Ask() override { return false; }
  void Changed() override { s_.Resend(); }
  agents::limits::HoldAnswer Hold(const std::string& account) override {
    if (account != kAccount) return {};
    return {{kAccount, "claude-code", "Claude Code", {}, 0}, "free", 0};
  }
  bool Watching(const std::string& device) override { return s_.Watching(device); }

 private:
  agents::limits::Service& s_;
};

class ContinueEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = sessions::testing::TmuxMissing(); !missing.empty()) GTEST_SKIP() << missing;
    ASSERT_TRUE(folder.OpenData("qm-continue-e2e", "data"));
    dir = folder.dir();
    project = dir / "shop-api";
    data = dir / "data";
    claude = dir / "home" / ".claude";
    fs::create_directories(project);
    fs::create_directories(claude / "projects");
    std::ofstream(dir / "claude") << kAgent;
    tmux.emplace(dir / "tmux.sock");
    host = host::Host::NewOn(folder.store(), std::make_shared<host::screen::FakeScreen>(), {});
    sessions::Pace pace = sessions::testing::QuickPace();
    pace.background = 200ms;
    service = sessions::testing::ServiceIn(project, dir / "home", data / "agent-hooks", sessions::TmuxActor(), pace);
    host->AddFeature(std::make_shared<sessions::Feature>(service));
    auto lim = std::make_shared<agents::limits::Service>(data.string(), "desk", (dir / "home").string());
    lim->every = 50ms;
    lim->Start();
    limits = std::make_shared<agents::limits::Feature>(lim);
    host->AddFeature(limits);
    // The continue service as the host wires it, over the test's limits side and sign-ins.
    resume = std::make_shared<Service>(data);
    resume->limits = std::make_shared<Free>(*lim);
    resume->sessions = std::make_shared<Checks>(service);
    auto stops = std::make_shared<Stops>();
    stops->folders = [this] { return agents::limits::Folders{{claude.string()}, {}}; };
    stops->signed_in = [this] { return std::map<std::string, agents::limits::SignIn>{{claude.string(), {kAccount, 0}}}; };
    resume->stops = stops;
    lim->st->SetContinues([r = resume](int64_t now) { return r->Wire(now); });
    service->SayStopped([stops](const sessions::Found& f) { return stops->StoppedBy(f); });
    resume->Start();
    host->AddFeature(std::make_shared<Feature>(resume, limits));
    keeper = awake::StartKeeper({.dir = data, .system = std::make_shared<awake::FakeSystem>(),
                                 .sessions = service, .continues = nullptr, .leave = nullptr});
    host->AddFeature(std::make_shared<awake::Feature>(keeper));
    ASSERT_TRUE(host->Listen("127.0.0.1:0"));
  }
  void TearDown() override {
    tmux.reset();
    phone.reset();
    if (host) host->Close();
    if (resume) resume->Stop();
    if (keeper) keeper->Close();
    if (limits) limits->service().Stop();
    host.reset();
    service.reset();
  }

  // A sessions checker over the real service.
  struct Checks : Checker {
    explicit Checks(std::shared_ptr<sessions::Service> s) : s(std::move(s)) {}
    void CheckNow(std::function<void(sessions::SessionsNow)> fn) override { s->CheckNow(std::move(fn)); }
    std::shared_ptr<sessions::Service> s;
  };

  // Starts the stand-in, stopped by the account's limit as its log and status file say.
  void StartAgent() {
    const fs::path log = claude / "projects" / "-shop-api" / "s-1.jsonl";
    fs::create_directories(log.parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(log, base::ReadFile(fs::path(QM_TESTDATA) / "claude_hit.jsonl").value()));
    ASSERT_TRUE(tmux->Start("exec python3 " + (dir / "claude").string() + " " + log.string(), project, 80, 20));
    const int pane = tmux->PanePid();
    ASSERT_GT(pane, 0);
    const std::string pid = std::to_string(pane);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    fs::create_directories(claude / "sessions");
    ASSERT_TRUE(base::WriteFileAtomic(claude / "sessions" / (pid + ".json"),
                                      R"({"sessionId":"s-1","startedAt":)" + std::to_string(ms) + "}"));
  }

  // A phone that waits still pings, as phones do, so the host keeps its link.
  void Alive() { phone->Send(protocol::kPing, "--alive-"); }

  // The entry of the phone's next limits snapshots, once it is in that state.
  std::optional<base::Json> Snapshot(const std::string& state, base::Duration within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      Alive();
      auto r = phone->NextOf(protocol::kAgentLimits, 2s);
      if (!r) continue;
      auto j = base::ParseJson(base::AsText(r->payload()));
      if (!j || !j->contains("continues")) continue;
      for (const auto& e : (*j)["continues"]) {
        if (e["state"] == state) return e;
      }
    }
    return std::nullopt;
  }

  host::DataFolder folder;  // declared first: the store and the folder go last
  fs::path dir, project, data, claude;
  std::optional<sessions::testing::TmuxServer> tmux;
  std::unique_ptr<host::Host> host;
  std::shared_ptr<sessions::Service> service;
  std::shared_ptr<agents::limits::Feature> limits;
  std::shared_ptr<Service> resume;
  std::shared_ptr<awake::Keeper> keeper;
  std::unique_ptr<host::Phone> phone;
};

TEST_F(ContinueEndToEnd, StoppedSessionIsContinuedWhenTheLimitLetsGo) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  phone = host::PairedPhone(folder.store(), host->ListeningPort(), 52);
  ASSERT_TRUE(phone);
  phone->Send(protocol::kClientInfo, R"({"name":"Phone","agentSessions":1,"pairOnly":true})");
  phone->Send(protocol::kLimitsWatch, R"({"on":true})");
  // The session list names the account that stopped the session.
  std::string id;
  for (auto until = std::chrono::steady_clock::now() + 15s; id.empty() && std::chrono::steady_clock::now() < until;) {
    Alive();
    auto r = phone->NextOf(protocol::kAgentSessions, 2s);
    if (!r) continue;
    auto j = base::ParseJson(base::AsText(r->payload()));
    if (!j) continue;
    for (const auto& s : (*j)["sessions"]) {
      if (s.value("stopped", "") == kAccount) id = s["id"];
    }
  }
  ASSERT_FALSE(id.empty()) << "no session stopped by the account";
  phone->Send(protocol::kContinueEdit, std::string(R"({"op":"continue","account":")") + kAccount + R"(","id":"e1"})");
  auto scheduled = Snapshot("scheduled", 10s);
  ASSERT_TRUE(scheduled);
  EXPECT_EQ((*scheduled)["session"], id);
  EXPECT_EQ((*scheduled)["dir"], "shop-api");
  // Due 5 s later: typed into the pane, then picked up once the agent wrote on.
  auto typed = Snapshot("typed", 40s);
  ASSERT_TRUE(typed) << base::ReadFile(data / kBookFile).value_or("");
  EXPECT_NE(tmux->Pane().value_or("").find("got continue"), std::string::npos);

  // The keep-awake setting through the same link.
  phone->Send(protocol::kAgentRequest, R"({"op":"awake","id":"r1","battery":true,"at":1})");
  auto answer = phone->NextOf(protocol::kAgentResult, 5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(base::AsText(answer->payload()), R"({"id":"r1","ok":true,"op":"awake"})");
  bool shown = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !shown && std::chrono::steady_clock::now() < until;) {
    Alive();
    auto r = phone->NextOf(protocol::kAgentSessions, 2s);
    if (!r) continue;
    auto j = base::ParseJson(base::AsText(r->payload()));
    shown = j && j->contains("awake") && (*j)["awake"]["battery"] == true;
  }
  EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace quillmere::agents::resume
