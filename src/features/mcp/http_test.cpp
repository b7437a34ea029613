/*
 * Feeds hand-built requests straight into HttpHandler::Serve and compares status, body and
 * headers, then makes, reads back and spoils the token file in a temporary folder. The handler
 * cases start from one good request and change only what is under test, so a different status can
 * be traced to that change. The token cases go through Token, which makes a new token when it
 * finds no valid one, and ReadToken, which gives an empty string then.
 */
#include "core/base/path_text.h"
#include "features/mcp/http.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/temp_dir_testing.h"

#include "core/base/files.h"
#include "features/mcp/token.h"
#include "features/mcp/answered_testing.h"

namespace quillmere::mcp {
namespace {

const std::string kToken(64, 'a');

// The order shows only when two checks would fail at once: the case with a foreign host and no
// token must give 403 for the host, not 401 for the token.
TEST(HttpHandlerTest, ChecksPathHostOriginAndTokenInThatOrder) {
  const Server server =
      NewServer("1", CallerOf([](const std::string&, const std::string&, std::string_view) { return OK("ok", {}); }));
  // This port is what Host and Origin are compared with, so the 52710 in the cases has to change
  // along with it.
  const HttpHandler h(server, 52710, kToken);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Builds a new good request on each call, so one case's change can't leak into the next, and
  // returns the answer that Serve passes to its callback.
  const auto with = [&](auto change) {
    HttpIn r{"POST", "/mcp", "127.0.0.1:52710", "", "Bearer " + kToken, "application/json", "", ping};
    change(r);
    return Await<Server::HttpAnswer>([&](auto done) { h.Serve(r, std::move(done)); });
  };
  const struct {
    const char* name;
    std::function<void(HttpIn&)> change;
    int status;
    // Null skips the comparison of the body; the 401 cases leave it null because the loop compares
    // their shared body.
    const char* body;
  } cases[] = {
      {"fine", [](HttpIn&) {}, 200, nullptr},
      {"trailing slash", [](HttpIn& r) { r.path = "/mcp/"; }, 404, "404 page not found\n"},
      {"root", [](HttpIn& r) { r.path = "/"; }, 404, "404 page not found\n"},
      {"wrong host before token",
       [](HttpIn& r) {
         r.host = "evil.example:52710";
         r.authorization = "";
       },
       403, "Forbidden: this endpoint answers only as 127.0.0.1:52710\n"},
      {"host without port", [](HttpIn& r) { r.host = "127.0.0.1"; }, 403, nullptr},
      {"host in capitals", [](HttpIn& r) { r.host = "LOCALHOST:52710"; }, 200, nullptr},
      {"own origin", [](HttpIn& r) { r.origin = "http://localhost:52710"; }, 200, nullptr},
      {"own origin in capitals", [](HttpIn& r) { r.origin = "HTTP://127.0.0.1:52710"; }, 200, nullptr},
      {"https origin", [](HttpIn& r) { r.origin = "https://localhost:52710"; }, 403,
       "Forbidden: requests from web pages aren't answered\n"},
      {"null origin", [](HttpIn& r) { r.origin = "null"; }, 403, nullptr},
      {"lower-case bearer", [](HttpIn& r) { r.authorization = "bearer " + kToken; }, 401, nullptr},
      {"token with trailing spaces", [](HttpIn& r) { r.authorization = "Bearer " + kToken + "  "; }, 200, nullptr},
      {"short token", [](HttpIn& r) { r.authorization = "Bearer aaaa"; }, 401, nullptr},
      {"other token", [](HttpIn& r) { r.authorization = "Bearer " + std::string(64, 'b'); }, 401, nullptr},
  };
  for (const auto& c : cases) {
    const auto a = with(c.change);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.body) {
      EXPECT_EQ(a.body, c.body) << c.name;
    }
    if (c.status == 401) {
      EXPECT_EQ(a.headers.at("WWW-Authenticate"), "Bearer realm=\"quillmere\"") << c.name;
      EXPECT_EQ(a.body, "Unauthorized: send the token Quillmere shows (quillmere-host mcp --help) as "
                        "Authorization: Bearer <token>\n");
    }
  }
}

class TokenTest : public ::testing::Test {
 protected:
  base::TempDir temp_{"qm-mcp-token"};
};

// The token lives in the data folder of any name, a user's past ASCII too,
// and no folder of another name appears beside it.
TEST_F(TokenTest, MakesOneOwnerOnlyTokenAndKeepsIt) {
  for (const char* name : {"data", "J\u00fcrgen", "\u5c71\u7530\u592a\u90ce"}) {
    const std::filesystem::path dir = temp_.path() / base::PathFromText(name);
    // The folder isn't there yet at this point, and reading gives an empty token, not a failure.
    EXPECT_EQ(ReadToken(dir), "") << name;
    const TokenResult first = Token(dir);
    ASSERT_TRUE(first.written) << first.written.error().message();
    EXPECT_EQ(first.token.size(), 64u);
    EXPECT_EQ(first.token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "mcp-token")) << name;
#ifndef _WIN32
    // Masked to the permission bits, the mode must be exactly 0600: a bit for group or others
    // fails the test just as a missing owner bit does.
    EXPECT_EQ(std::filesystem::status(TokenPath(dir)).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    EXPECT_EQ(Token(dir).token, first.token);
    EXPECT_EQ(ReadToken(dir), first.token);

    // A token in capitals is not one: a new one is written over it.
    std::string upper = first.token;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(base::WriteFileAtomic(TokenPath(dir), upper + "\n"));
    EXPECT_EQ(ReadToken(dir), "");
    const TokenResult again = Token(dir);
    EXPECT_NE(again.token, upper);
    EXPECT_EQ(ReadToken(dir), again.token);
  }
  // One entry for each of the three names: a folder made under a wrongly converted name would
  // raise the count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp_.path()), std::filesystem::directory_iterator()), 3);
}

}  // namespace
}  // namespace quillmere::mcp
