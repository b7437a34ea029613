/*
 * Tests the address list, the helpers that compare and rewrite URLs, and the rules by which Try
 * moves from base to base. No test opens a connection: the calls given to Try are lambdas that
 * record what they receive and return a chosen result. Captured log lines show when Try moved on.
 * The built-in list is one object for the whole process, so the tests only read it, and those that
 * call Worked or Try make lists of their own.
 */
#include "net/relayaddr/relayaddr.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/base/log_capture.h"

namespace quillmere::relayaddr {
namespace {

using Logs = base::LogCapture;

// Holds the build's settings to their expected form, so a build with another key or another number
// of bases fails here.
TEST(RelayAddr, Settings) {
  EXPECT_EQ(AccessKey().size(), 28u);
  EXPECT_EQ(AccessKey().substr(0, 12), "ek-uwvih-o8-");
  // Must stop the test on failure: with two bases known to be in the text, the Parse below cannot
  // return nullptr.
  ASSERT_EQ(Builtin()->bases().size(), 2u);
  EXPECT_EQ(Parse(BuiltinText())->bases(), Builtin()->bases());
}

TEST(RelayAddr, Parse) {
  EXPECT_EQ(Parse(" , ,, "), nullptr);
  EXPECT_EQ(Parse(""), nullptr);
  auto two = Parse("  https://a.example/ ,https://b.example");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->bases(), (std::vector<std::string>{"https://a.example", "https://b.example"}));
  // Just one trailing slash is cut, so a doubled one leaves a slash behind.
  EXPECT_EQ(Parse("https://a.example//")->bases(), std::vector<std::string>{"https://a.example/"});
}

TEST(RelayAddr, OrderAndPrimary) {
  auto list = New({"A", "B", "C"});
  EXPECT_EQ(list->Order(), (std::vector<std::string>{"A", "B", "C"}));
  list->Worked("B");
  EXPECT_EQ(list->Order(), (std::vector<std::string>{"B", "A", "C"}));
  list->Worked("C");
  // The others keep the order they were given in, not the order in which they worked: B, first a
  // moment ago, falls back behind A.
  EXPECT_EQ(list->Order(), (std::vector<std::string>{"C", "A", "B"}));
  EXPECT_EQ(list->Primary(), "A");
  EXPECT_EQ(New({})->Primary(), "");
}

TEST(RelayAddr, For) {
  auto list = New({"https://relay.example:8443"});
  auto [same, path] = For(list, "wss://RELAY.Example:8443/v1/phone/room1");
  // Compares pointers: the very same list must come back, though the URL differs in scheme and
  // letter case.
  EXPECT_EQ(same, list);
  EXPECT_EQ(path, "/v1/phone/room1");

  auto other = New({"https://elsewhere.example"});
  auto [fresh, path2] = For(other, "wss://RELAY.Example:8443/v1/phone/room1");
  EXPECT_NE(fresh, other);
  // The new list keeps the URL's own spelling; the lowered https form serves for comparison only.
  EXPECT_EQ(fresh->bases(), std::vector<std::string>{"wss://RELAY.Example:8443"});
  EXPECT_EQ(path2, "/v1/phone/room1");

  auto [whole, empty] = For(other, "wss://relay.example");
  EXPECT_EQ(whole->bases(), std::vector<std::string>{"wss://relay.example"});
  EXPECT_EQ(empty, "");
  // Without a scheme the search for the path starts at the first character.
  auto [noscheme, p3] = For(other, "relay.example/x");
  EXPECT_EQ(noscheme->bases(), std::vector<std::string>{"relay.example"});
  EXPECT_EQ(p3, "/x");
}

TEST(RelayAddr, SchemesAndKeys) {
  struct Case {
    std::string in, http, ws;
  } cases[] = {
      {"wss://a/b", "https://a/b", "wss://a/b"},
      {"ws://a", "http://a", "ws://a"},
      {"https://a", "https://a", "wss://a"},
      {"http://a:1", "http://a:1", "ws://a:1"},
      {"WSS://a", "WSS://a", "WSS://a"},  // prefixes match in lower case only
      {"ftp://a", "ftp://a", "ftp://a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HTTP(c.in), c.http) << c.in;
    EXPECT_EQ(WS(c.in), c.ws) << c.in;
  }
  EXPECT_EQ(Key("WSS://Relay.Example/"), "https://relay.example");
  EXPECT_EQ(Key("ws://x"), Key("HTTP://X"));
}

TEST(RelayAddr, TryMovesOnOnlyWhenUnreachable) {
  Logs logs;
  auto list = New({"https://a.example", "https://b.example", "https://c.example"});
  std::vector<std::string> tried;
  auto status = list->Try(base::Context::Background(), [&](const base::Context&, const std::string& b) -> base::Status {
    tried.push_back(b);
    if (b == "https://a.example") return base::Fail(Unreachable(base::Error("dial tcp: refused")));
    // Carries no mark, so it counts as an answer: c.example is never tried, and b.example moves to
    // the front.
    return base::Fail("the relay answered 404 Not Found");
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "the relay answered 404 Not Found");
  EXPECT_EQ(tried, (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(list->Order().front(), "https://b.example");
  // One line for the one move from a to b, with the schemes left out; the final failure is
  // returned, not logged.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "relay: a.example unreachable (dial tcp: refused): trying b.example"});
}

TEST(RelayAddr, TryAllUnreachable) {
  Logs logs;
  auto list = New({"https://a", "https://b"});
  // A sentinel can be recognized by Is, which shows that the cause is still reachable under the
  // mark.
  const base::Error cause = base::Error::Sentinel("no route");
  auto status = list->Try(base::Context::Background(), [&](const base::Context&, const std::string&) -> base::Status {
    return base::Fail(Unreachable(cause));
  });
  ASSERT_FALSE(status);
  EXPECT_TRUE(IsUnreachable(status.error()));
  EXPECT_TRUE(status.error().Is(cause));
  EXPECT_EQ(status.error().message(), "no route");
  // Two bases make one move; after the last there is nothing to announce.
  EXPECT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(list->Order().front(), "https://a");  // nothing worked
  // The call would succeed, so the error proves that an empty list fails before calling it.
  EXPECT_EQ(New({})->Try(base::Context::Background(), [](auto&, auto&) { return base::Ok(); }).error().message(),
            "no relay address");
}

// Looks at the deadline the first base gets. A caller with 20 s and two bases would allow 10 s
// each, so the 6 s cap applies; with 8 s the share of 4 s is the smaller.
TEST(RelayAddr, TryTimeLimits) {
  using std::chrono::seconds;
  struct Case {
    size_t bases;
    std::optional<seconds> caller;
    std::optional<seconds> first_at_most, first_at_least;
  } cases[] = {
      {2, seconds(20), seconds(6), seconds(5)},
      {2, seconds(8), seconds(4), seconds(3)},
      {2, std::nullopt, seconds(6), seconds(5)},
      {1, seconds(100), seconds(100), seconds(99)},  // one base: the caller's limit alone
      {1, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> bases;
    for (size_t i = 0; i < c.bases; ++i) bases.push_back("https://b" + std::to_string(i));
    auto list = New(bases);
    base::Context caller = c.caller ? base::Context::Background().WithTimeout(*c.caller) : base::Context::Background();
    std::optional<base::Clock::time_point> first;
    bool seen = false;
    (void)list->Try(caller, [&](const base::Context& ctx, const std::string&) -> base::Status {
      if (!seen) first = ctx.deadline();
      seen = true;
      // Success ends Try at the first base, so the deadline seen is that base's.
      return base::Ok();
    });
    // With a single base and no caller limit, the context is passed on as it is, without a
    // deadline.
    if (!c.first_at_most) {
      EXPECT_FALSE(first);
      continue;
    }
    ASSERT_TRUE(first);
    const auto left = *first - base::Clock::now();
    // Time has passed since the limit was set, so what is left cannot exceed it. The lower bound
    // allows one second for that: a 4 s limit must still have more than 3 s left.
    EXPECT_LE(left, *c.first_at_most);
    EXPECT_GT(left, *c.first_at_least);
  }
}

TEST(RelayAddr, Stamped) {
  const std::string builtin = Builtin()->bases().front();
  // An ordinary 200 without the stamp, such as a network's login page might give.
  const Answer portal{200, "OK", ""};
  auto err = Stamped(builtin, portal);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsUnreachable(*err));
  EXPECT_EQ(err->message(), "something on this network answered for " + std::string(Bare(builtin)) +
                                " (200 OK), not the relay");
  EXPECT_TRUE(Stamped(WS(builtin) + "/", portal));  // compared by key
  // The same answer from a base outside the built-in list is accepted.
  EXPECT_FALSE(Stamped("https://own.example", portal));
  // A 101 passes even without a stamp, and a stamped 403 is the relay's own refusal; neither may
  // send Try to the next base.
  EXPECT_FALSE(Stamped(builtin, Answer{101, "Switching Protocols", ""}));
  EXPECT_FALSE(Stamped(builtin, Answer{403, "Forbidden", "1"}));
  // No answer at all gives Stamped nothing to judge.
  EXPECT_FALSE(Stamped(builtin, std::nullopt));
}

// The rows cover both plain schemes, loopback in IPv4 and bracketed IPv6, localhost by name,
// capital letters, and a name that merely begins like a loopback address.
TEST(RelayAddr, PlainAndRemote) {
  struct Case {
    std::string base;
    bool refused;
  } cases[] = {
      {"https://relay.example", false}, {"wss://relay.example", false}, {"http://relay.example", true},
      {"ws://10.0.0.1:80", true},       {"http://127.0.0.1:9", false},  {"ws://[::1]:80", false},
      {"http://localhost:1", false},    {"HTTP://Relay.Example", true}, {"http://127.0.0.1.example", true},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainAndRemote(c.base), c.refused) << c.base;
}

}  // namespace
}  // namespace quillmere::relayaddr
