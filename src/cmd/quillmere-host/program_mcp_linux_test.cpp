// An assistant on this computer reaches a paired phone through the built
// program: the stdio bridge and local HTTP into the running host.

#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/quillmere-host/program_testing.h"
#include "core/base/files.h"
#include "core/base/temp_dir_testing.h"
#include "core/base/unicode.h"
#include "core/protocol/kinds.h"
#include "net/web/web.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds JSON-RPC requests, runs them through the bridge process or over HTTP, and checks both the
// answers and what the paired phone or the host's log shows. The requests go to the bridge as a
// file with one message per line, and its output file is parsed back into a map by id, so checks
// don't depend on answer order. The first test needs its order: host up, phone paired, bridge,
// HTTP, then the host stopped to see what is said without it.
std::string Call(int id, const std::string& tool, const std::string& args) {
  // args is pasted in as JSON text and tool goes in unescaped, so the caller must pass a complete
  // JSON object and a plain name.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + "}}";
}

// The bridge's answers by request id.
std::map<int, base::Json> Answers(const std::string& out) {
  std::map<int, base::Json> by_id;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto j = base::ParseJson(line);
    // Lines that aren't JSON or have no numeric id are dropped here, and a repeated id keeps its
    // last answer; a lost answer shows up only in the caller's size check.
    if (j && j->contains("id") && (*j)["id"].is_number()) by_id[(*j)["id"].get<int>()] = *j;
  }
  return by_id;
}

TEST(ProgramMcp, AnAssistantReachesThePhoneThroughTheBridgeAndHttp) {
  const base::TempDir temp("qm-program-mcp");
  const fs::path dir = temp.path();
  const fs::path data = dir / "data";
  const int port = testing::FreePort(), mcp_port = testing::FreePort();
  ASSERT_GT(port, 0);
  const pid_t host = testing::StartHost(dir, data, port, {.mcp_port = mcp_port});
  testing::Reaped reaped{host};
  ASSERT_TRUE(testing::HostMade(dir, {data / "mcp.sock", data / "mcp-token"}, 10s));

  auto phone = testing::PairedPhone(dir, data, port, 0x46);
  ASSERT_TRUE(phone);
  // The phone's Control Deck, and that it shows notices.
  phone->SendDeck(1, {{"pages", {{{"id", "home"}, {"name", "Home"}, {"keys", base::Json::array()}}}}}, nullptr, true);
  // The ping goes out after the deck on the same link, so its pong shows the host has read that
  // far before the assistant asks about the phone.
  phone->Send(protocol::kPing, "12345678");
  ASSERT_TRUE(phone->NextOf(protocol::kPong));

  // The phone confirms the notice it is shown, as a phone does.
  auto shown = std::async(std::launch::async, [&]() -> std::string {
    // This waits on a thread of its own because the test's thread is about to block on the bridge,
    // whose notify_phone call needs the phone's reply. An empty string on failure makes the title
    // check fail.
    auto notice = phone->NextOf(protocol::kNotice, 20s);
    if (!notice) return "";
    auto j = base::ParseJson(base::AsText(notice->payload()));
    if (!j) return "";
    phone->Send(protocol::kNoticeAck, base::WriteJson({{"ids", {(*j)["id"]}}}));
    return (*j)["title"].get<std::string>();
  });
  const fs::path input = dir / "assistant.in";
  // Five lines go in but four answers are due: the initialized notification has no id. The limit
  // is the string "5" on purpose, to draw the argument error checked below.
  std::ofstream(input) << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"test-assistant","version":"1"}}})"
                       << "\n"
                       << R"({"jsonrpc":"2.0","method":"notifications/initialized"})" << "\n"
                       << Call(2, "list_phones", "{}") << "\n"
                       << Call(3, "notify_phone", R"({"title":"Build done","body":"All green."})") << "\n"
                       << Call(4, "list_apps", R"({"limit":"5"})") << "\n";
  const pid_t bridge = testing::StartProgram(dir, {"-dir", data.string(), "mcp"}, "bridge", {}, input);
  EXPECT_EQ(testing::Wait(bridge, 30s), 0) << base::ReadFile(dir / "bridge.err").value_or("");
  EXPECT_EQ(shown.get(), "Build done");
  auto answers = Answers(base::ReadFile(dir / "bridge.out").value_or(""));
  // Stop here if an id is missing, since operator[] on the map would insert a null answer and hide
  // the cause in the checks below.
  ASSERT_EQ(answers.size(), 4u) << base::ReadFile(dir / "bridge.out").value_or("");
  EXPECT_EQ(answers[1]["result"]["serverInfo"]["name"], "quillmere");
  const auto& phones = answers[2]["result"]["structuredContent"]["phones"];
  // Must be an assertion: phones is const, and indexing a const JSON array past its end is
  // undefined.
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0]["linked"], true);
  EXPECT_FALSE(phones[0]["deck"].is_null());
  EXPECT_EQ(answers[3]["result"]["structuredContent"]["delivery"], "shown");
  // A bad argument comes back as a tool result marked isError, not as a JSON-RPC error, so the
  // text sits under result.
  EXPECT_EQ(answers[4]["result"]["isError"], true);
  EXPECT_EQ(answers[4]["result"]["content"][0]["text"], "“limit” should be a whole number, not string");
  // Logged just after the answer went.
  EXPECT_TRUE(testing::HostLogged(dir, "mcp: test-assistant called notify_phone: ok", 10s));

  // Local HTTP with the token the host made.
  const std::string token(base::TrimSpace(base::ReadFile(data / "mcp-token").value_or("")));
  web::Client http;
  auto status = http.Do(base::Context::Background(), "POST", "http://127.0.0.1:" + std::to_string(mcp_port) + "/mcp",
                        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                        Call(5, "get_computer_status", "{}"));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->status, 200) << status->body;
  EXPECT_EQ(base::Json::parse(status->body)["result"]["structuredContent"]["name"], "Desk");

  // The setup help names the token and the running host's own port, whatever port the help's command line says;
  // once the host is gone it says so and shows the port a host would take.
  const auto help = [&](const std::string& name) {
    // Port 1 differs from mcp_port, so the address printed tells whether it came from the running
    // host or from this command line.
    const pid_t pid = testing::StartProgram(dir, {"-dir", data.string(), "-mcp-port", "1", "mcp", "--help"}, name);
    EXPECT_EQ(testing::Wait(pid, 10s), 0);
    return base::ReadFile(dir / (name + ".out")).value_or("");
  };
  const std::string running_help = help("help");
  EXPECT_NE(running_help.find("Authorization: Bearer " + token), std::string::npos);
  EXPECT_NE(running_help.find("http://127.0.0.1:" + std::to_string(mcp_port) + "/mcp"), std::string::npos)
      << running_help;
  EXPECT_EQ(running_help.find("isn't running"), std::string::npos) << running_help;
  kill(host, SIGINT);
  // The host must be gone before the next help runs, or that could still find it running.
  EXPECT_EQ(testing::Wait(host, 10s), 0);
  const std::string stopped_help = help("stopped-help");
  EXPECT_NE(stopped_help.find("http://127.0.0.1:1/mcp"), std::string::npos) << stopped_help;
  EXPECT_NE(stopped_help.find("Quillmere isn't running here now"), std::string::npos) << stopped_help;
  // Opening the file again empties it, so only request 6 remains, and the temporary stream closes
  // at the end of this statement, before the bridge reads it.
  std::ofstream(input) << Call(6, "list_phones", "{}") << "\n";
  ASSERT_EQ(testing::Wait(testing::StartProgram(dir, {"-dir", data.string(), "mcp"}, "late", {}, input), 10s), 0);
  auto late = Answers(base::ReadFile(dir / "late.out").value_or(""));
  EXPECT_TRUE(late[6]["result"]["content"][0]["text"].get<std::string>().starts_with("Quillmere isn't running on this computer."));
}

// The log says the bridge reaches the host only when the call socket was made: here its place holds a folder.
TEST(ProgramMcp, TheLogNamesTheBridgeOnlyWhenItsSocketWasMade) {
  const base::TempDir temp("qm-program-mcp-no-socket");
  const fs::path dir = temp.path();
  const fs::path data = dir / "data";
  // The inner folder keeps mcp.sock from being empty, so a plain remove can't clear the way for
  // the socket.
  fs::create_directories(data / "mcp.sock" / "in the way");
  const int port = testing::FreePort(), mcp_port = testing::FreePort();
  const pid_t host = testing::StartHost(dir, data, port, {.mcp_port = mcp_port});
  testing::Reaped reaped{host};
  const std::string reach = base::Sprintf("mcp: AI assistants reach this host at http://127.0.0.1:%d/mcp", mcp_port);
  ASSERT_TRUE(testing::HostLogged(dir, reach, 20s));
  // The log is read once, after the address line appeared, so the warning about the bridge has to
  // be written before that line.
  const std::string log = testing::HostLog(dir);
  EXPECT_NE(log.find("mcp: `quillmere-host mcp` won't reach this host: "), std::string::npos) << log;
  // The added line end is the point: the address line must stop right after /mcp, with nothing
  // about the bridge following it.
  EXPECT_NE(log.find(reach + "\n"), std::string::npos) << log;
  kill(host, SIGINT);
  EXPECT_EQ(testing::Wait(host, 20s), 0);
  // The host has already been waited for, so its pid may be given to another process; the guard
  // must no longer hold it.
  reaped.pid = 0;
}

}  // namespace
}  // namespace quillmere::cmd
