/*
 * Drives a real Client against a FakeRelay and checks the requests that arrive, the results and
 * the waits between tries. Tests that need a relay build a Fixture, set the answers through Queue
 * or setup_answer, call the client and read back what Requests and waits recorded. The sleep hook
 * is replaced, so the retry tests spend no time waiting.
 */
#include "net/setupcode/client.h"

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "net/relay/fake_relay_test.h"

namespace quillmere::setupcode {
namespace {

using namespace std::chrono_literals;
using relay::testing::Answer;

// Members are initialised in the order declared, and relay takes cert, so cert has to stay above
// it. The sleep hook captures this, so a Fixture must not be copied or moved.
struct Fixture {
  web::testing::TestCert cert = web::testing::TestCert::Make();
  relay::testing::FakeRelay relay{std::string(64, 'a'), std::string(64, 'b'), cert};
  std::vector<base::Duration> waits;
  Client client;

  Fixture() {
    client.relay = relayaddr::New({relayaddr::WS(relay.base()) + "/"});
    client.os = "linux";
    client.http = std::make_shared<web::Client>(web::testing::TestOptions(cert));
    client.agent = "quillmere-host/1.2.3";
    // Returns true for the whole wait having passed, so the retry loop goes on at once and waits
    // holds the exact durations it asked for.
    client.sleep = [this](const base::Context&, base::Duration d) {
      waits.push_back(d);
      return true;
    };
  }
  void Queue(std::vector<Answer> answers) {
    std::lock_guard lock(relay.mu);
    relay.setup_answers.insert(relay.setup_answers.end(), answers.begin(), answers.end());
  }
  std::vector<web::testing::Request> Requests() {
    std::lock_guard lock(relay.mu);
    return relay.setup_requests;
  }
};

Answer Status(int status, std::string body = "", std::string retry_after = "") {
  Answer a{status, "X", {}, std::move(body)};
  if (!retry_after.empty()) a.headers.emplace_back("Retry-After", retry_after);
  return a;
}

TEST(SetupClient, Addresses) {
  EXPECT_EQ(Endpoint("wss://relay.example/", "ABCDEFGHJ6", "claim"), "https://relay.example/v1/setup/ABC/claim");
  // A code of two characters has no locator, which leaves an empty part in the path.
  EXPECT_EQ(Endpoint("ws://h:1", "AB", "step"), "http://h:1/v1/setup//step");
}

TEST(SetupClient, StepClaimAndWithdrawSendTheirBodies) {
  Fixture f;
  // One answer serves all three calls: Step takes only left from it, Claim takes both members and
  // Withdraw neither.
  f.relay.setup_answer = R"({"left":90,"n":2})";
  auto left = f.client.Step(base::Context::Background(), "ABCDEFGHJ6", "started");
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_EQ(*left, 90s);
  auto claimed = f.client.Claim(base::Context::Background(), "ABCDEFGHJ6", "id=1&m=2");
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_EQ(claimed->n, 2);
  EXPECT_EQ(claimed->left, 90s);
  ASSERT_TRUE(f.client.Withdraw(base::Context::Background(), "ABCDEFGHJ6", "0123456789abcdef"));

  const auto reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/v1/setup/ABC/step");
  EXPECT_EQ(reqs[0].body, R"({"os":"linux","step":"started"})");
  EXPECT_EQ(reqs[1].target, "/v1/setup/ABC/claim");
  EXPECT_EQ(reqs[1].body, R"({"link":"id=1\u0026m=2","os":"linux"})");
  EXPECT_EQ(reqs[2].body, R"({"withdraw":"0123456789abcdef"})");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "quillmere-host/1.2.3");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Pemberlock-Key"), relayaddr::AccessKey());
}

TEST(SetupClient, HoldsATimeLeftNoClockCouldHold) {
  // 2^40, the largest int64_t and a float far beyond it each have to end at the cap of 2^31
  // seconds instead of overflowing.
  for (const char* left : {"1099511627776", "9223372036854775807", "1e300"}) {
    Fixture f;
    f.relay.setup_answer = std::string(R"({"left":)") + left + "}";
    auto far = f.client.Step(base::Context::Background(), "ABCDEFGHJ6", "started");
    ASSERT_TRUE(far) << far.error().message();
    EXPECT_EQ(*far, std::chrono::seconds(int64_t(1) << 31)) << left;
  }
}

TEST(SetupClient, AnswersByStatus) {
  struct Case {
    Answer answer;
    std::string message;  // empty: success
    bool retry;
    base::Duration after;
    int n;
  };
  // The edges: a left of -5 rises to 0, a 5000-byte body is cut to 4096, 99999 is trimmed of its
  // spaces and capped at 3600 s, and a date or 0 still makes a retryable error, but with no wait.
  const Case cases[] = {
      {Status(200, R"({"left":-5})"), "", false, 0s, 0},
      {Status(200, "not json"), "", false, 0s, 0},
      {Status(404), "the code has run out", false, 0s, 0},
      {Status(409), "the code was claimed too many times", false, 0s, 0},
      {Status(201, "  made \n"), "the relay refused it (201: made)", false, 0s, 0},
      {Status(400, std::string(5000, 'x')), "the relay refused it (400: " + std::string(4096, 'x') + ")", false, 0s, 0},
      {Status(429, "", "7"), "the relay answered 429", true, 7s, 0},
      {Status(503, "", " 99999 "), "the relay answered 503", true, 3600s, 0},
      {Status(500, "", "Wed, 21 Oct 2015 07:28:00 GMT"), "the relay answered 500", true, 0s, 0},
      {Status(502, "", "0"), "the relay answered 502", true, 0s, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.status);
    Fixture f;
    f.Queue({c.answer});
    auto claimed = f.client.Claim(base::Context::Background(), "ABCDEFGHJ6", "l");
    if (c.message.empty()) {
      ASSERT_TRUE(claimed) << claimed.error().message();
      EXPECT_EQ(claimed->n, c.n);
      EXPECT_EQ(claimed->left, 0s);
      continue;
    }
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().message(), c.message);
    EXPECT_EQ(Retryable(claimed.error()), c.retry);
    EXPECT_EQ(RetryAfter(claimed.error()), c.after);
  }
}

TEST(SetupClient, ClaimsRetryAfterTheWaitsAndTheServicesAsk) {
  struct Case {
    std::vector<Answer> answers;
    std::vector<base::Duration> waits;
    std::string message;  // empty: success
  };
  // In the first case 7 s beats the minimum of 3 s, 2 s gives way to 10 s, and the unreadable date
  // leaves 30 s; the fourth try finds the queue used up and succeeds. In the second each 3600 s is
  // cut to 120 s, and the fourth failure is returned without a wait.
  const Case cases[] = {
      {{Status(429, "", "7"), Status(503, "", "2"), Status(503, "", "date")}, {7s, 10s, 30s}, ""},
      {{Status(503, "", "3600"), Status(503, "", "3600"), Status(503, "", "3600"), Status(503, "", "3600")},
       {120s, 120s, 120s},
       "the relay answered 503"},
      {{Status(429), Status(404)}, {3s}, "the code has run out"},
      {{Status(418)}, {}, "the relay refused it (418: )"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.Queue(c.answers);
    auto claimed = f.client.ClaimUntilAnswered(base::Context::Background(), "ABCDEFGHJ6", "l", nullptr);
    EXPECT_EQ(f.waits, c.waits);
    if (c.message.empty()) {
      EXPECT_TRUE(claimed) << claimed.error().message();
    } else {
      ASSERT_FALSE(claimed);
      EXPECT_EQ(claimed.error().message(), c.message);
    }
  }
}

TEST(SetupClient, AGoOnTestThatSaysNoStopsTheClaim) {
  Fixture f;
  f.Queue({Status(503)});
  int asked = 0;
  // go_on agrees to the first try and refuses the second, so the 503 is followed by a wait but by
  // no other request.
  auto claimed =
      f.client.ClaimUntilAnswered(base::Context::Background(), "ABCDEFGHJ6", "l", [&] { return ++asked == 1; });
  ASSERT_FALSE(claimed);
  EXPECT_TRUE(claimed.error().Is(base::ErrCanceled()));
  EXPECT_EQ(claimed.error().message(), "context canceled");
  EXPECT_EQ(f.Requests().size(), 1u);
}

TEST(SetupClient, LinkLimitNoRelayAndUnreachableBases) {
  Fixture f;
  // The limit is inclusive: 1024 bytes go out, 1025 do not, and the single request counted below
  // confirms it.
  EXPECT_TRUE(f.client.Claim(base::Context::Background(), "ABCDEFGHJ6", std::string(1024, 'a')));
  auto long_link = f.client.Claim(base::Context::Background(), "ABCDEFGHJ6", std::string(1025, 'a'));
  ASSERT_FALSE(long_link);
  EXPECT_EQ(long_link.error().message(), "the link is 1025 bytes (at most 1024)");
  EXPECT_EQ(f.Requests().size(), 1u);

  Client none;
  auto told = none.Step(base::Context::Background(), "ABCDEFGHJ6", "started");
  ASSERT_FALSE(told);
  EXPECT_EQ(told.error().message(), "no relay to tell");
  EXPECT_FALSE(Retryable(told.error()));

  Client gone = f.client;
  // An address expected to refuse the connection: the failure is retryable, with no wait since no
  // answer named one.
  gone.relay = relayaddr::New({"https://127.0.0.1:1"});
  auto unreachable = gone.Claim(base::Context::Background(), "ABCDEFGHJ6", "l");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(Retryable(unreachable.error()));
  EXPECT_EQ(RetryAfter(unreachable.error()), 0s);
}

}  // namespace
}  // namespace quillmere::setupcode
