/*
 * Exercises the call socket from both ends: ServeRequest called directly, the bridge from Forward
 * talking to a real CallServer, and RunStdio on top of a Server. Most tests use a tool caller that
 * echoes what it was given, so the answer shows what survived the trip. Tests that need a
 * listening socket skip themselves where proc::local reports something lacking. The tests with a
 * socket each use a temporary folder of their own, so hosts do not meet on one path.
 */
#include "core/base/path_text.h"
#include "features/mcp/call_socket.h"

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "core/base/temp_dir_testing.h"
#include "features/mcp/answered_testing.h"

#include "features/mcp/server.h"
#include "features/mcp/stdio.h"
#include "core/base/log_capture.h"
#include "features/mcp/call_server.h"
#include "features/mcp/start_words.h"
#include "core/proc/local_testing.h"

namespace quillmere::mcp {
namespace {

// Puts the client, the tool and the raw argument text into the structured answer, where a test can
// compare them with what was sent.
const Caller Echo = CallerOf([](const std::string& client, const std::string& tool, std::string_view args) {
  return OK("called", {{"client", client}, {"tool", tool}, {"args", std::string(args)}});
});

// Turns the done callback into a return value; an empty optional stands for a connection closed
// unanswered.
std::optional<std::string> Serve(std::string_view request, const Admin& admin) {
  return Await<std::optional<std::string>>([&](auto done) { ServeRequest(request, Echo, admin, std::move(done)); });
}

TEST(CallSocketTest, ServesToolCallsAndAdministration) {
  // Fails for "approve" alone but returns text every time, which lets the test see that a failure
  // keeps its text beside it.
  const Admin admin = [](const std::string& command, const std::string& code) {
    return std::pair<std::string, base::Status>{"did " + command + " " + code + "\n",
                                                command == "approve" ? base::Fail("no such code") : base::Ok()};
  };
  // An unanswered request becomes a JSON null here, so the comparisons below fail on it instead of
  // reading an empty optional.
  const auto answer = [](std::string_view request, const Admin& a) {
    auto line = Serve(request, a);
    return line ? base::Json::parse(*line) : base::Json();
  };
  // 1e2 must come back as 1e2: reading it into a number and writing it again would change the
  // spelling, and the tool could no longer refuse it as written.
  const auto call = answer(R"({"name":"list_apps","arguments":{"limit":1e2},"client":"claude"})", admin);
  EXPECT_EQ(call["structuredContent"]["args"], R"({"limit":1e2})");
  EXPECT_EQ(call["structuredContent"]["client"], "claude");
  // A request with both a tool and a remote command is the command.
  EXPECT_EQ(answer(R"({"name":"list_apps","remote":"status"})", admin).dump(), R"({"text":"did status \n"})");
  EXPECT_EQ(answer(R"({"remote":"approve","code":"7Q4K2P"})", admin).dump(),
            R"({"text":"did approve 7Q4K2P\n","error":"no such code"})");
  // nullptr makes an empty Admin, which ServeRequest answers with an error line; it does not close
  // the connection silently.
  EXPECT_EQ(answer(R"({"remote":"on"})", nullptr).dump(),
            R"({"text":"","error":"this host doesn't take remote commands"})");
  // Three ways to get no answer: text that is not JSON, JSON that is not an object, and a request
  // one byte over the limit, which is turned away by size before it is parsed.
  EXPECT_FALSE(Serve("not json", admin));
  EXPECT_FALSE(Serve("[1]", admin));
  EXPECT_FALSE(Serve(std::string(kMaxCallBytes + 1, ' '), admin));
}

TEST(CallSocketTest, TheBridgeSaysWhenTheHostIsNotRunningAndCarriesCallsWhenItIs) {
  const base::TempDir temp("qm-mcp-sock");
  const std::filesystem::path dir = temp.path();
  // Forward connects only when a call is made, so the same Caller serves both before and after the
  // host starts.
  const Caller through = Forward(SocketPath(dir));
  const auto forward = [&](const std::string& client, const std::string& tool, std::string_view args) {
    return Await<Result>([&](Answer done) { through(client, tool, args, std::move(done)); });
  };
  EXPECT_EQ(forward("c", "list_apps", "{}").Words(),
            std::string("Quillmere isn't running on this computer. Start it (") + kStartIt + "), then try again.");
  // RemoteCommand keeps the error itself, so it can be compared with ErrNotRunning, while the
  // bridge turns the same failure into a sentence.
  EXPECT_TRUE(RemoteCommand(SocketPath(dir), "status", "", std::chrono::seconds(1)).second.error().Is(ErrNotRunning()));

  // The checks above need no listener, so they run even where the rest is skipped.
  if (const std::string lacking = proc::local::Lacking(temp / "probe"); !lacking.empty()) GTEST_SKIP() << lacking;
  auto server = CallServer::Listen(base::Loop::Shared(), SocketPath(dir), Echo, nullptr);
  ASSERT_TRUE(server) << server.error().message();
  // Each call has a connection of its own, the next made while one is served.
  for (const std::string limit : {"1.50", "2", "3"}) {
    // The space after the colon is dropped on the way, but 1.50 keeps its final zero: the
    // arguments are rewritten compactly with their numbers as text.
    const Result r = forward("claude", "list_apps", R"({"limit": )" + limit + "}");
    EXPECT_FALSE(r.is_error) << r.Words();
    EXPECT_EQ((*r.structured)["args"], R"({"limit":)" + limit + "}");
  }
  const auto [text, status] = RemoteCommand(SocketPath(dir), "status", "", std::chrono::seconds(5));
  EXPECT_EQ(status.error().message(), "this host doesn't take remote commands");
#ifndef _WIN32
  // A request that never ends its line is dropped unanswered once the limit passes.
  EXPECT_EQ(proc::local::AskAs(0, SocketPath(dir), std::string(kMaxCallBytes + 10, 'x')), 0);
  // Only root can act as another user, so the check is left out for ordinary accounts.
  if (::geteuid() == 0) {
    // Let the stranger reach the socket, so that only the peer check stands in its way.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    // Connecting needs search permission on the folder and write permission on the socket, so both
    // are opened.
    std::filesystem::permissions(base::PathFromText(SocketPath(dir)), std::filesystem::perms::all);
    base::LogCapture log;
    EXPECT_EQ(proc::local::AskAs(65534, SocketPath(dir), R"({"name":"list_apps"})" "\n"), 0);
    // A count of 0 also comes from a request dropped for its size, as above; the log line shows
    // that this one was refused for its user.
    EXPECT_TRUE(log.WaitFor("mcp: a call from another user's process was refused"));
  }
#endif
  (*server)->Close();
}

#ifndef _WIN32
// The connection made ahead for the next call may belong to a host that has
// ended since: the call goes to the host there now.
TEST(CallSocketTest, TheBridgeReachesAHostStartedAgain) {
  const base::TempDir temp("qm-mcp-again");
  const std::string path = SocketPath(temp.path());
  if (const std::string lacking = proc::local::Lacking(temp / "probe"); !lacking.empty()) GTEST_SKIP() << lacking;
  const Caller through = Forward(path);
  const auto forward = [&] {
    return Await<Result>([&](Answer done) { through("c", "list_apps", "{}", std::move(done)); });
  };
  // A host that ends during a call: it reads the request, then closes that
  // connection and the one made ahead, and its socket goes.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the thread does, so the bridge can connect even if accept has not been
  // reached yet.
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread ending([&] {
    // The first connection carries the call, the second is the one the bridge dials ahead. The
    // first is read before it closes so that the bridge's write succeeds and only the answer fails
    // to come; a failed write would give a different message.
    for (int i = 0; i < 2; ++i) {
      const int c = ::accept(listener, nullptr, nullptr);
      char buf[4096];
      if (i == 0) (void)::read(c, buf, sizeof buf);
      ::close(c);
    }
    ::close(listener);
    ::unlink(path.c_str());
  });
  EXPECT_EQ(forward().Words(), "the running Quillmere didn't answer (it may have stopped)");
  // The thread ends after it has accepted the second connection and removed the socket file.
  // Without this wait, its unlink could take away the new host's socket.
  ending.join();
  auto server = CallServer::Listen(base::Loop::Shared(), path, Echo, nullptr);
  ASSERT_TRUE(server) << server.error().message();
  // The first round finds the closed connection kept from before, fails to write on it and dials
  // again; the second can use the connection dialed after the first.
  for (int i = 0; i < 2; ++i) {
    const Result r = forward();
    EXPECT_FALSE(r.is_error) << i << ": " << r.Words();
  }
}
#endif

// A tool that waits holds none of the messages behind it: the bridge reads
// on while the host answers that call later.
TEST(StdioTest, ASlowToolHoldsNoMessageBehindIt) {
  const base::TempDir temp("qm-mcp-slow");
  const std::string path = SocketPath(temp.path());
  if (const std::string lacking = proc::local::Lacking(temp / "probe"); !lacking.empty()) GTEST_SKIP() << lacking;
  // list_apps waits until the next call reaches the host.
  std::mutex mu;
  // Holds the answer to list_apps, unsent, until another tool call arrives.
  std::optional<Answer> held;
  const Caller host = [&](const std::string&, const std::string& tool, std::string_view, Answer answer) {
    std::optional<Answer> waited;
    {
      std::lock_guard lock(mu);
      if (tool == "list_apps") return void(held = std::move(answer));
      // Taken out under the lock but called after it is released, so no answer runs while mu is
      // held.
      waited = std::exchange(held, std::nullopt);
    }
    if (waited) (*waited)(OK("waited", base::Json::object()));
    answer(OK("at once", base::Json::object()));
  };
  auto calls = CallServer::Listen(base::Loop::Shared(), path, host, nullptr);
  ASSERT_TRUE(calls) << calls.error().message();
  // With the default wait of 10 milliseconds the first call moves to a task and reading goes on.
  // If the bridge stayed on that call, list_phones would not be read and nothing would release it.
  const Server server = NewServer("1", Forward(path));
  std::istringstream in(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_apps"}})"
                        "\n"
                        R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                        "\n"
                        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_phones"}})"
                        "\n");
  std::ostringstream out;
  // The late answer must be in out by the time this returns: server is still alive, so the
  // bridge's destructor cannot have done the waiting.
  RunStdio(server, in, out);
  std::istringstream lines(out.str());
  std::vector<int> order;
  for (std::string l; std::getline(lines, l);) {
    const base::Json answer = base::Json::parse(l);
    EXPECT_FALSE(answer.contains("error")) << l;
    EXPECT_NE(answer.value("result", base::Json::object()).value("isError", false), true) << l;
    order.push_back(answer["id"].get<int>());
  }
  ASSERT_EQ(order.size(), 3u) << out.str();
  EXPECT_EQ(order[0], 2);  // the ping, read while the first call waited
  // Answers 1 and 3 are released together and written from different paths, so their order is left
  // open. The size check above keeps this from reading past the three expected ids.
  EXPECT_TRUE(std::is_permutation(order.begin(), order.end(), std::vector<int>{1, 2, 3}.begin()));
}

TEST(StdioTest, AnswersEachLineAndRunsToolsWithTheSessionsName) {
  const Server server = NewServer("1", Echo);
  // Five lines go in and three answers come out: the blank line and the notification get none. The
  // last line has no newline and must still be served.
  std::istringstream in(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"codex"}}})"
      "\n\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n" +
      std::string(Server::kMaxBody + 10, 'x') + "\n" +
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_phones","arguments":{}}})");
  std::ostringstream out;
  RunStdio(server, in, out);
  std::istringstream lines(out.str());
  std::vector<base::Json> answers;
  for (std::string l; std::getline(lines, l);) answers.push_back(base::Json::parse(l));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["id"], 1);
  // -32700 is JSON-RPC's parse error; the over-long line gets it and the session carries on to the
  // next line.
  EXPECT_EQ(answers[1]["error"]["code"], -32700);
  // The tool call names no client itself; "codex" is remembered from initialize.
  EXPECT_EQ(answers[2]["result"]["structuredContent"]["client"], "codex");
}

}  // namespace
}  // namespace quillmere::mcp
