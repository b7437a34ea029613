// The away alerts of the built program: a phone chooses what reaches its
// mailbox, and a notice no link of it showed is left there, sealed for it,
// through the relay's mailbox; paired anew, it starts from nothing. And a
// guard question is asked only when a phone or its away alerts can hear it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "agents/guard/install.h"
#include "agents/guard/jsonedit.h"
#include "agents/guard/settings.h"
#include "cmd/quillmere-host/program_relay_testing.h"
#include "cmd/quillmere-host/program_testing.h"
#include "core/base/bytes.h"
#include "core/base/eventually_testing.h"
#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/temp_dir_testing.h"
#include "core/crypto/gcm.h"
#include "core/protocol/kinds.h"
#include "net/mailbox/mailbox.h"
#include "net/store/store.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the phone does with its key: the plain text of a note in its mailbox.
std::string Opened(const base::Bytes& device_key, const std::string& note) {
  auto keys = mailbox::Keys(device_key);
  auto raw = base::Base64Decode(note);
  if (!keys || !raw || raw->size() < crypto::kGcmNonceSize) return "";
  auto gcm = crypto::Aes256Gcm::New(keys->seal);
  if (!gcm) return "";
  auto plain = gcm->Open(std::span(*raw).first(crypto::kGcmNonceSize), std::span(*raw).subspan(crypto::kGcmNonceSize),
                         base::AsBytes(keys->id));
  return plain ? std::string(base::AsText(*plain)) : "";
}

TEST(ProgramAway, ANoticeNoLinkShowedReachesThePhonesMailboxThroughTheRelay) {
  const base::TempDir temp("qm-program-away");
  const fs::path dir = temp.path(), data = dir / "data";
  testing::TrustedRelay fake(dir, data);
  const int port = testing::FreePort();
  const pid_t host = testing::StartHost(dir, data, port, {.relay = fake.base(), .env = {fake.trust}});
  testing::Reaped reaped{host};
  ASSERT_TRUE(fake.WaitFor([&] { return fake.controls == 1; }, 20s)) << testing::HostLog(dir);

  auto phone = testing::PairedPhone(dir, data, port, 0x5a);
  ASSERT_TRUE(phone);
  auto hello = phone->NextOf(protocol::kHello);
  ASSERT_TRUE(hello);
  const base::Json caps = base::ParseJson(base::AsText(hello->payload())).value()["caps"];
  EXPECT_NE(std::find(caps.begin(), caps.end(), "awayAlerts"), caps.end()) << caps.dump();
  // Notices in the mailbox, nothing about the agents; the phone shows no notices on its link.
  phone->Send(protocol::kAwaySetting, R"({"v":1,"agents":"off","notices":true})");
  phone->Send(protocol::kPing, "12345678");
  ASSERT_TRUE(phone->NextOf(protocol::kPong));
  ASSERT_TRUE(testing::HostLogged(dir, "asks for sessions: off, notifications: true", 5s));
  EXPECT_NE(base::ReadFile(data / "away-alerts.json").value_or("").find(R"("agents":"off","notices":true)"),
            std::string::npos);

  const fs::path input = dir / "assistant.in";
  std::ofstream(input)
      << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"test-assistant","version":"1"}}})"
      << "\n"
      << R"({"jsonrpc":"2.0","method":"notifications/initialized"})" << "\n"
      << R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"notify_phone","arguments":{"title":"Build <done>","body":"All green & fast."}}})"
      << "\n";
  EXPECT_EQ(testing::Wait(testing::StartProgram(dir, {"-dir", data.string(), "mcp"}, "bridge", {}, input), 30s), 0)
      << base::ReadFile(dir / "bridge.err").value_or("");
  ASSERT_TRUE(fake.WaitFor([&] { return !fake.mailbox_requests.empty(); }, 20s))
      << testing::HostLog(dir);

  web::testing::Request posted;
  {
    std::lock_guard lock(fake.mu);
    ASSERT_EQ(fake.mailbox_requests.size(), 1u);
    posted = fake.mailbox_requests[0];
  }
  const auto keys = mailbox::Keys(phone->key).value();
  EXPECT_EQ(posted.target, "/v1/mailbox/" + fake.room + "/" + keys.id);
  EXPECT_EQ(posted.Header("X-Room-Secret"), fake.secret);
  const base::Json body = base::ParseJson(posted.body).value();
  EXPECT_EQ(body["wake"], base::HexEncode(base::Bytes(16, 0x5a)));
  const std::string note = Opened(phone->key, body["note"].get<std::string>());
  ASSERT_EQ(note.size(), 512u) << note;
  const base::Json opened = base::ParseJson(note).value();
  EXPECT_EQ(opened["kind"], "notice");
  EXPECT_EQ(opened["notice"]["title"], "Build <done>");
  EXPECT_EQ(opened["notice"]["from"], "Desk");
  EXPECT_NE(note.find(R"("body":"All green & fast.")"), std::string::npos);  // not escaped for a web page
  // The host logs the note once the relay has answered its post, which may come after the test has read the post.
  EXPECT_TRUE(testing::HostLogged(dir, "away alerts: notification n", 10s));

  // Paired anew, the device starts with nothing it chose before.
  phone.reset();
  auto again = testing::PairedPhone(dir, data, port, 0x5a);
  ASSERT_TRUE(again);
  EXPECT_TRUE(base::Eventually(
      [&] { return base::ReadFile(data / "away-alerts.json").value_or("") == R"({"v":1,"devices":{}})"; }, 5s))
      << base::ReadFile(data / "away-alerts.json").value_or("");

  kill(host, SIGINT);
  EXPECT_EQ(testing::Wait(host, 10s), 0);
}

// The stand-in agent: a script named "claude" that runs its hook line with
// /bin/sh, as an agent does, the event on its standard input.
constexpr const char* kAgent = "import subprocess, sys\nsubprocess.run([\"/bin/sh\", \"-c\", sys.argv[1]])\n";

// Runs the hook line under the stand-in agent and answers what it printed.
std::string RunHookLine(const fs::path& dir, const std::string& line, const std::string& input,
                        const std::vector<std::string>& env) {
  const fs::path in = dir / "event.json", out = dir / ("hook-" + std::to_string(::getpid()) + ".out");
  std::ofstream(in) << input;
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string script = (dir / "claude").string();
  char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()), const_cast<char*>(line.c_str()),
                  nullptr};
  const pid_t child = ::fork();
  if (child == 0) {
    const int i = ::open(in.c_str(), O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0) _exit(120);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::execve("/usr/bin/python3", argv, envp.data());
    _exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return base::ReadFile(out).value_or("<no output>");
}

TEST(ProgramAway, ARiskyStepIsAskedOnlyWhenAPhoneOrItsAwayAlertsCanHearIt) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  const base::TempDir temp("qm-program-away-guard");
  const fs::path dir = temp.path(), home = dir / "home", data = dir / "data" / "Quillmere", project = dir / "project";
  fs::create_directories(home / ".claude");
  fs::create_directories(project / ".git");
  std::ofstream(dir / "claude") << kAgent;
  std::ofstream(home / ".claude" / "settings.json") << "{}\n";
  testing::TrustedRelay fake(dir, data);
  agents::guard::Settings settings;
  settings.on = true;
  ASSERT_TRUE(settings.Save(data));
  agents::guard::Places places;
  places.home = home.string();
  places.getenv = [](const std::string&) { return std::string(); };
  auto line = agents::guard::Command(QM_PROGRAM, "claude-code", nullptr);
  ASSERT_TRUE(line);
  ASSERT_TRUE(agents::guard::Install(places, "claude-code", *line));
  const auto commands = agents::guard::OurCommands(*base::ParseJson(base::ReadFile(home / ".claude" / "settings.json").value()));
  ASSERT_EQ(commands.size(), 1u);

  const std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (dir / "data").string(),
                                        "PATH=/usr/bin:/bin"};
  const int port = testing::FreePort();
  const pid_t host = testing::StartHost(
      dir, data, port,
      {.name = "", .relay = fake.base(), .env = {fake.trust, env[0], env[1]}});
  testing::Reaped reaped{host};
  ASSERT_TRUE(fake.WaitFor([&] { return fake.controls == 1; }, 20s)) << testing::HostLog(dir);
  ASSERT_TRUE(testing::HostMade(dir, {data / "guard.sock"}, 10s));
  // A linked phone that follows no sessions and wants no away alerts hears nothing.
  auto phone = testing::PairedPhone(dir, data, port, 0x5b);
  ASSERT_TRUE(phone);
  const std::string event = "{\"session_id\":\"s1\",\"cwd\":\"" + project.string() +
                            "\",\"hook_event_name\":\"PreToolUse\",\"tool_name\":\"Bash\",\"tool_input\":"
                            "{\"command\":\"rm -rf /etc/qm-nothing-here\"},\"tool_use_id\":\"toolu_1\"}";
  const auto began = std::chrono::steady_clock::now();
  (void)RunHookLine(dir, commands[0], event, env);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_NE(testing::HostLog(dir).find("no phone can hear it now (fallback)"),
            std::string::npos)
      << testing::HostLog(dir);

  // Its away alerts listen: the question is asked. No session of the list
  // runs it (the stand-in has no terminal), so the sessions' check, which
  // the away alerts keep going, gives it the background rule, and that
  // decision waits in the phone's mailbox.
  phone->Send(protocol::kAwaySetting, R"({"v":1,"agents":"needs"})");
  ASSERT_TRUE(testing::HostLogged(dir, "asks for sessions: needs", 5s));
  const base::Json printed = base::ParseJson(RunHookLine(dir, commands[0], event, env)).value_or(base::Json());
  EXPECT_EQ(printed["hookSpecificOutput"]["permissionDecision"], "deny") << printed.dump();
  const std::string log = testing::HostLog(dir);
  EXPECT_NE(log.find("asks the phone before a delete step (toolu_1)"), std::string::npos) << log;
  ASSERT_TRUE(fake.WaitFor([&] { return !fake.mailbox_requests.empty(); }, 10s)) << log;
  std::string note;
  {
    std::lock_guard lock(fake.mu);
    note = Opened(phone->key, base::ParseJson(fake.mailbox_requests[0].body).value()["note"].get<std::string>());
  }
  const base::Json opened = base::ParseJson(note).value_or(base::Json());
  EXPECT_EQ(opened["kind"], "agentGuarded") << note;
  EXPECT_EQ(opened["guarded"]["decision"], "deny");
  EXPECT_EQ(opened["guarded"]["risk"], "delete");
  EXPECT_EQ(opened["guarded"]["toolName"], "Claude Code");
  kill(host, SIGINT);
  EXPECT_EQ(testing::Wait(host, 10s), 0);
}

}  // namespace
}  // namespace quillmere::cmd
