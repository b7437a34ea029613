/*
 * Drives the MCP server through its public entry points and checks the answers as parsed JSON.
 * Requests go in as raw text through the Handled, Served and ServeRemote helpers, and tool calls
 * end in a recording caller whose list shows which client, tool and argument text got through. The
 * tests cover the session protocol, the JSON-RPC error codes, stateless HTTP statuses, the bounds
 * on batches, and the narrower catalog offered to remote clients. Each test owns its list and
 * server, so no state passes between tests.
 */
#include "features/mcp/server.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/format.h"
#include "features/mcp/answered_testing.h"

#include "features/mcp/remote_server.h"

namespace quillmere::mcp {
namespace {

struct Seen {
  std::string client, tool, arguments;
};

// A caller that records each call and answers with its arguments.
Caller Recording(std::vector<Seen>& seen) {
  // The list is captured by reference, so it must outlive every server built on this caller. The
  // arguments come as a view and are copied into a string, because the tests read them after the
  // call has ended.
  return CallerOf([&seen](const std::string& client, const std::string& tool, std::string_view arguments) {
    seen.push_back({client, tool, std::string(arguments)});
    return OK("Done.", {{"ok", true}});
  });
}

// For messages that must be answered. A missing answer is recorded as a failure but doesn't stop
// the test, which goes on with a default Json value; a message that needs no answer has to go
// through Handled directly.
base::Json Ask(const Server& s, Server::Session& session, const std::string& message) {
  auto answer = Handled(s, message, session);
  EXPECT_TRUE(answer) << message;
  return answer ? base::Json::parse(*answer) : base::Json();
}

TEST(ServerTest, InitializesListsAndCallsWithTheClientsNameAndRawArguments) {
  std::vector<Seen> seen;
  const Server s = NewServer("1.2.3", Recording(seen));
  Server::Session session;
  const auto init = Ask(s, session,
                        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
                        R"("capabilities":{},"clientInfo":{"name":"claude-code","version":"2"}}})");
  EXPECT_EQ(init["id"], 1);
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "quillmere");
  EXPECT_EQ(init["result"]["serverInfo"]["title"], "Quillmere");
  EXPECT_EQ(init["result"]["serverInfo"]["version"], "1.2.3");
  EXPECT_TRUE(init["result"]["capabilities"].contains("tools"));
  EXPECT_FALSE(init["result"]["instructions"].get<std::string>().empty());
  // Without an id this is a notification, so having no answer at all is the right outcome.
  EXPECT_FALSE(Handled(s, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session));

  const auto list = Ask(s, session, R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})");
  // The count of the whole catalog; adding or removing a tool changes it, and perhaps the remote
  // count further down.
  ASSERT_EQ(list["result"]["tools"].size(), 17u);

  // The arguments reach the tool as the client wrote them, numbers and order included.
  const auto call = Ask(s, session,
                        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_apps",)"
                        R"("arguments":{"limit":1e2,"search":"a\u0026b","z":1.50}}})");
  EXPECT_EQ(call["result"]["structuredContent"]["ok"], true);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].client, "claude-code");
  EXPECT_EQ(seen[0].tool, "list_apps");
  // Parsing and writing the arguments again would normally turn the escape into a plain ampersand
  // and 1.50 into 1.5, so this equality holds only when the client's own text is passed on.
  EXPECT_EQ(seen[0].arguments, R"({"limit":1e2,"search":"a\u0026b","z":1.50})");

  Server::Session anonymous;
  Ask(s, anonymous, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_phones"}})");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].client, "a client");
  EXPECT_EQ(seen[1].arguments, "");
}

TEST(ServerTest, AnswersProtocolErrorsAsJsonRpcErrors) {
  std::vector<Seen> seen;
  const Server s = NewServer("1", Recording(seen));
  Server::Session session;
  // The codes separate the stages at which a message fails: text that doesn't parse (-32700), JSON
  // that is no valid request, such as an empty batch or one without a method (-32600), an unknown
  // method (-32601), and a known method with an unknown tool or params that aren't an object
  // (-32602).
  const std::pair<const char*, int> cases[] = {
      {"{", -32700},
      {"[]", -32600},
      {"7", -32600},
      {R"({"jsonrpc":"2.0","id":1})", -32600},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", -32601},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"rm_rf"}})", -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[1]})", -32602},
  };
  for (const auto& [message, code] : cases) {
    const auto answer = Ask(s, session, message);
    EXPECT_EQ(answer["error"]["code"], code) << message;
  }
  // Two of the cases are tools/call requests, and both have to be turned down before the caller is
  // reached.
  EXPECT_TRUE(seen.empty());
  // A batch answers each request in it and nothing for its notifications.
  const auto batch = Ask(s, session, R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"x"}])");
  // Two messages went in and one answer comes out, still wrapped in an array because the request
  // was a batch.
  ASSERT_TRUE(batch.is_array());
  EXPECT_EQ(batch.size(), 1u);
}

TEST(ServerTest, ServesStatelessHttpWithJsonAnswers) {
  std::vector<Seen> seen;
  const Server s = NewServer("1", Recording(seen));
  const std::string call =
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"list_phones","arguments":{}}})";
  const auto ok = Served(s, {"POST", "application/json", "application/json, text/event-stream", call});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "application/json");
  EXPECT_EQ(base::Json::parse(ok.body)["id"], 9);
  // Every request is a session of its own: no name survives an initialize.
  Served(s, {"POST", "application/json", "", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)"
                                               R"({"clientInfo":{"name":"x"}}})"});
  // The caller has now seen two calls, the first one and this; the initialize between them is
  // answered by the server and adds nothing to the list.
  Served(s, {"POST", "application/json", "", call});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].client, "a client");

  // Each row breaks one thing, except the fourth, which shows that a charset parameter and a
  // wildcard Accept pass and that a lone notification gets 202. The last body is one byte over the
  // limit and made of spaces, so 413 rather than 400 means size is judged before the text is
  // parsed.
  const struct {
    Server::HttpRequest request;
    int status;
  } cases[] = {
      {{"GET", "", "text/event-stream", ""}, 405},
      {{"POST", "text/plain", "", call}, 415},
      {{"POST", "application/json", "text/html", call}, 406},
      {{"POST", "application/json; charset=utf-8", "*/*", R"({"jsonrpc":"2.0","method":"n"})"}, 202},
      {{"POST", "application/json", "", "{nope"}, 400},
      {{"POST", "application/json", "", std::string(Server::kMaxBody + 1, ' ')}, 413},
  };
  // Only the first 20 characters of a body go into the failure text, since one of them is over 4
  // MiB.
  for (const auto& c : cases) EXPECT_EQ(Served(s, c.request).status, c.status) << c.request.method << c.request.body.substr(0, 20);
}

// What a batch's answers cost is bounded: ten thousand tools/list in one
// request are answered in full up to the limit and with a short error for
// each request after it, and only the first calls run.
TEST(ServerTest, ABatchsAnswersAreBoundedInCountAndBytes) {
  std::vector<Seen> seen;
  const Server s = NewServer("1", Recording(seen));
  struct Case {
    std::string what;
    std::string one;  // a request, with %d for its id
    size_t full;      // answers given in full
  };
  const std::string list = R"({"jsonrpc":"2.0","id":%d,"method":"tools/list"})";
  const std::string call =
      R"({"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"list_phones","arguments":{}}})";
  const std::string ping = R"({"jsonrpc":"2.0","id":%d,"method":"ping"})";
  // One tools/list answer's size sets how many fit within the bytes.
  const size_t list_bytes = Served(s, {"POST", "application/json", "", base::Sprintf(list, 0)}).body.size();
  const std::vector<Case> cases = {
      {"tools/list", list, std::min(Server::kMostAnswered, Server::kMostAnswerBytes / list_bytes)},
      {"tools/call", call, Server::kMostAnswered},
      {"ping", ping, Server::kMostAnswered},
  };
  for (const auto& c : cases) {
    seen.clear();
    std::string batch = "[";
    // At roughly 100 bytes a request the longest batch stays near 1 MB, below kMaxBody; a larger
    // one would be refused with 413 before any limit on answers came into play.
    for (int i = 0; i < 10000; ++i) batch += (i ? "," : "") + base::Sprintf(c.one, i);
    batch += "]";
    const auto answer = Served(s, {"POST", "application/json", "", batch});
    ASSERT_EQ(answer.status, 200) << c.what;
    // Allows 160 bytes for each request's short error on top of the full answers: 4,194,304 +
    // 1,600,000 = 5,794,304 bytes.
    EXPECT_LE(answer.body.size(), Server::kMostAnswerBytes + 10000 * 160) << c.what;
    auto parsed = base::ParseJson(answer.body);
    ASSERT_TRUE(parsed && parsed->is_array()) << c.what;
    ASSERT_EQ(parsed->size(), 10000u) << c.what;
    size_t full = 0;
    for (size_t i = 0; i < parsed->size(); ++i) {
      const auto& a = (*parsed)[i];
      // Answers keep the order of the requests, and those past the limit still carry their own id.
      EXPECT_EQ(a["id"], i) << c.what;
      if (a.contains("result")) {
        ++full;
      } else {
        EXPECT_EQ(a["error"]["code"], -32600) << c.what;
      }
    }
    // One fewer than computed is accepted, because the size was measured with id 0 and longer ids,
    // along with the batch's own punctuation, use up a little of the bytes.
    EXPECT_GE(full + 1, c.full) << c.what;
    EXPECT_LE(full, c.full) << c.what;
    if (c.what == "tools/call") {
      // As many calls ran as were answered in full, so a request refused for the limit has had no
      // effect on the host.
      EXPECT_EQ(seen.size(), full);
    }
  }
}

RemoteAnswer ServeRemote(const std::string& version, const Caller& caller, const std::string& client,
                         const std::string& body, const std::map<std::string, std::string>& headers) {
  // Turns the callback into a return value. The mcp:: qualifier picks the function under test and
  // not this helper of the same name.
  return Await<RemoteAnswer>(
      [&](auto done) { mcp::ServeRemote(version, caller, client, body, headers, std::move(done)); });
}

TEST(RemoteServerTest, OffersTheReducedCatalogAndRefusesFiles) {
  std::vector<Seen> seen;
  const Caller caller = Recording(seen);
  const std::map<std::string, std::string> headers = {{"content-type", "application/json"},
                                                      {"Accept", "application/json, text/event-stream"}};
  const auto list = ServeRemote("1", caller, "ChatGPT (remote)", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                                headers);
  EXPECT_EQ(list.status, 200);
  // Two fewer than the 17 tools a local client is offered.
  EXPECT_EQ(base::Json::parse(list.body)["result"]["tools"].size(), 15u);
  const auto init = ServeRemote("1", caller, "c", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
                                headers);
  EXPECT_NE(base::Json::parse(init.body)["result"]["instructions"].get<std::string>().find("internet"),
            std::string::npos);

  // The mere presence of the files key is enough for a refusal: an empty list is refused, and so
  // is null beside a usable text.
  for (const char* files : {R"({"files":[]})", R"({"files":null,"text":"x"})"}) {
    const std::string body = std::string(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"send_to_phone","arguments":)") +
                             files + "}}";
    const auto refused = base::Json::parse(ServeRemote("1", caller, "c", body, headers).body);
    // The refusal is a tool result marked as an error, not a JSON-RPC error, so its text comes
    // back as the tool's own content.
    EXPECT_EQ(refused["result"]["isError"], true) << files;
    EXPECT_EQ(refused["result"]["content"][0]["text"],
              "Sending files works only from an assistant on this computer. From here, send text or a link.");
  }
  EXPECT_TRUE(seen.empty());
  // The same tool passes once files is absent. The client's name comes from the argument given to
  // ServeRemote, as no initialize was sent.
  ServeRemote("1", caller, "ChatGPT (remote)",
              R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"send_to_phone","arguments":{"text":"hi"}}})",
              headers);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].client, "ChatGPT (remote)");

  const auto bad = ServeRemote("1", caller, "c", "not json", headers);
  EXPECT_EQ(bad.status, 400);
  const auto error = base::Json::parse(bad.body);
  // Any negative code will do here; the exact parse error code is checked in the local server's
  // test.
  EXPECT_EQ(error["error"]["code"].get<int>() < 0, true);
  const auto wrong_type = ServeRemote("1", caller, "c", "{}", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(wrong_type.status, 415);
  EXPECT_EQ(base::Json::parse(wrong_type.body)["error"]["code"], -32600);
}

}  // namespace
}  // namespace quillmere::mcp
