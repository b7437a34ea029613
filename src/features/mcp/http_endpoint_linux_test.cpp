#include "features/mcp/http_endpoint.h"

#include <atomic>

#include <gtest/gtest.h>

#include "core/base/context.h"
#include "core/base/eventually_testing.h"
#include "core/base/format.h"
#include "core/base/log_capture.h"
#include "features/mcp/answered_testing.h"
#include "net/web/web.h"

namespace quillmere::mcp {
namespace {

// The endpoint over real loopback HTTP, as an assistant on this computer reaches it.
TEST(HttpEndpointTest, AnswersOnlyTheTokensHolderAtTheMcpPath) {
  const std::string token(64, 'c');
  std::vector<std::string> clients;
  const Caller caller = CallerOf([&](const std::string& client, const std::string& tool, std::string_view) {
    clients.push_back(client + " " + tool);
    return OK("Done.", {{"ok", true}});
  });
  // A free port first, then the endpoint on it: the Host check names the port.
  int port = 0;
  {
    auto probe = httpd::Server::Listen(0, {});
    ASSERT_TRUE(probe);
    port = (*probe)->port();
    (*probe)->Close();
  }
  auto endpoint = HttpEndpoint::Serve("1", caller, port, token);
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  // The probe's close is done on the server's loop after Close returns: the endpoint takes the port once it is
  // let go, and is asked nothing before.
  ASSERT_TRUE(base::Eventually([&] { return (*endpoint)->Listening(); }));

  web::Client http;
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const std::string call =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"list_phones","arguments":{}}})";
  const web::Headers ok = {{"Authorization", "Bearer " + token},
                           {"Content-Type", "application/json"},
                           {"Accept", "application/json, text/event-stream"}};
  auto answer = http.Do(base::Context::Background(), "POST", url + "/mcp", ok, call);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(base::Json::parse(answer->body)["result"]["structuredContent"]["ok"], true);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0], "a client list_phones");

  auto wrong_path = http.Do(base::Context::Background(), "POST", url + "/mcp/", ok, call);
  ASSERT_TRUE(wrong_path);
  EXPECT_EQ(wrong_path->status, 404);
  auto no_token = http.Do(base::Context::Background(), "POST", url + "/mcp", {{"Content-Type", "application/json"}}, call);
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 401);
  auto page = http.Do(base::Context::Background(), "POST", url + "/mcp",
                      {{"Authorization", "Bearer " + token}, {"Origin", "https://evil.example"}}, call);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
  EXPECT_EQ(clients.size(), 1u);
  (*endpoint)->Close();
}

// A host started again while its port is still held (the copy before it,
// ending) serves as soon as the port is free.
TEST(HttpEndpointTest, APortStillHeldIsServedOnceFree) {
  const std::string token(64, 'c');
  const Caller caller =
      CallerOf([](const std::string&, const std::string&, std::string_view) { return OK("Done.", {}); });
  auto holder = httpd::Server::Listen(0, {});
  ASSERT_TRUE(holder);
  const int port = (*holder)->port();
  base::LogCapture log;
  std::atomic<int> told{0};
  auto endpoint =
      HttpEndpoint::Serve("1", caller, port, token, std::chrono::milliseconds(5), [&told] { ++told; });
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  EXPECT_FALSE((*endpoint)->Listening());
  EXPECT_TRUE(log.Has(base::Sprintf("mcp: HTTP on 127.0.0.1:%d: listen tcp 127.0.0.1:%d: ", port, port)));
  EXPECT_EQ(told.load(), 0) << "told it listens while it still tries";
  // The port it tries for is the one `mcp --help` is told, as it is served the moment it is free.
  EXPECT_EQ(HttpEndpoint::Served(), port);
  (*holder)->Close();
  holder->reset();
  EXPECT_TRUE(base::Eventually([&] { return (*endpoint)->Listening(); }));
  EXPECT_EQ(told.load(), 1);
  web::Client http;
  auto answer = http.Do(base::Context::Background(), "POST", "http://127.0.0.1:" + std::to_string(port) + "/mcp",
                        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                        R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  (*endpoint)->Close();
  EXPECT_EQ(HttpEndpoint::Served(), 0);
}

}  // namespace
}  // namespace quillmere::mcp
