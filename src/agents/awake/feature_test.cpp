/*
 * Checks Feature through Received, with a scripted power system and a peer that records what is
 * sent, so no real power request or link is involved. The tests cover an accepted, an incomplete
 * and an outdated battery request, the look-only refusal, and a feature with no keeper. Answers
 * are compared as whole strings, so the order of the JSON keys counts too.
 */
#include "agents/awake/feature.h"

#include <gtest/gtest.h>

#include "agents/awake/fake_system.h"
#include "core/base/bytes.h"
#include "core/base/temp_dir_testing.h"
#include "core/protocol/kinds.h"

namespace quillmere::agents::awake {
namespace {

// A link as the feature sees it, keeping what is sent to it.
class NotedPeer : public host::Peer {
 public:
  // The parts are joined, so a test sees one payload however the sender split it.
  base::Status Send(uint8_t kind, std::initializer_list<std::span<const uint8_t>> parts) override {
    std::string payload;
    for (auto p : parts) payload += base::AsText(p);
    sent.emplace_back(kind, payload);
    return base::Ok();
  }
  std::string DeviceId() const override { return "0123456789abcdef0123456789abcdef"; }
  std::string Who() const override { return "phone"; }
  std::string Name() const override { return "phone"; }
  std::string DeviceName() const override { return "phone"; }
  std::string ClientKind() const override { return ""; }
  bool Ended() const override { return false; }

  std::vector<std::pair<uint8_t, std::string>> sent;
};

bool Offer(Feature& f, const std::shared_ptr<NotedPeer>& peer, uint8_t kind, const std::string& payload) {
  return f.Received(peer, kind, base::AsBytes(payload));
}

TEST(AwakeFeatureTest, AnswersTheBatteryRequest) {
  base::TempDir dir("qm-awake-feature");
  auto keeper = std::make_shared<Keeper>(dir.path(), std::make_shared<FakeSystem>());
  // The fixed clock equals the first case's stamp, so that word is accepted and stored as the time
  // of the last change.
  keeper->now = [] { return int64_t{1'767'960'000'000}; };
  Feature f(keeper);
  auto peer = std::make_shared<NotedPeer>();
  struct Case {
    std::string payload, answer;
  } cases[] = {
      {R"({"op":"awake","id":"r1","battery":true,"at":1767960000000})", R"({"id":"r1","ok":true,"op":"awake"})"},
      {R"({"op":"awake"})", R"({"id":"","message":"Say whether it stays awake on battery.","ok":false,"op":"awake"})"},
      {R"({"op":"awake","battery":false,"at":1767950000000})",
       R"({"id":"","message":"It was changed on this computer since.","ok":false,"op":"awake"})"},
  };
  // The cases share one keeper and run in order: the third is stamped 10,000 s before the first,
  // and is refused because the first was taken.
  for (const Case& c : cases) {
    peer->sent.clear();
    ASSERT_TRUE(Offer(f, peer, protocol::kAgentRequest, c.payload)) << c.payload;
    ASSERT_EQ(peer->sent.size(), 1u) << c.payload;
    EXPECT_EQ(peer->sent[0].first, protocol::kAgentResult);
    EXPECT_EQ(peer->sent[0].second, c.answer) << c.payload;
  }
  EXPECT_TRUE(keeper->OnBattery());
  // Other requests pass on untouched.
  EXPECT_FALSE(Offer(f, peer, protocol::kAgentRequest, R"({"op":"guardSet"})"));
  EXPECT_FALSE(Offer(f, peer, protocol::kAgentRequest, "not json"));
  EXPECT_EQ(f.Caps(), std::vector<std::string>{"keepAwake"});
}

TEST(AwakeFeatureTest, LookOnlyLinksMayNotChangeIt) {
  // With an empty folder the keeper has no file, so it neither reads nor writes one.
  Feature f(std::make_shared<Keeper>(std::filesystem::path(), std::make_shared<FakeSystem>()));
  auto peer = std::make_shared<NotedPeer>();
  EXPECT_FALSE(Offer(f, peer, protocol::kLimitsWatch, R"({"on":true,"look":true})"));  // the limits still take it
  EXPECT_FALSE(Offer(f, peer, protocol::kLimitsWatch, R"({"on":true,"look":false})"));
  EXPECT_TRUE(f.LooksOnly(*peer));
  ASSERT_TRUE(Offer(f, peer, protocol::kAgentRequest, R"({"op":"awake","battery":true})"));
  EXPECT_EQ(peer->sent.at(0).second, R"({"id":"","message":"Change it from the phone's Settings.","ok":false,"op":"awake"})");
  // Unlinking takes the mark away, so a new link has to say it again.
  f.Unlinked(peer);
  EXPECT_FALSE(f.LooksOnly(*peer));
}

TEST(AwakeFeatureTest, WithoutAKeeper) {
  Feature f(nullptr);
  auto peer = std::make_shared<NotedPeer>();
  // A refusal still counts as handled: Received returns true, and the peer gets the reason.
  ASSERT_TRUE(Offer(f, peer, protocol::kAgentRequest, R"({"op":"awake","battery":true})"));
  EXPECT_EQ(peer->sent.at(0).second,
            R"({"id":"","message":"This computer isn't kept awake for its AI.","ok":false,"op":"awake"})");
  EXPECT_TRUE(f.Caps().empty());
  // With no keeper there is nothing to tell or close, and the call must return without touching
  // the null pointer.
  f.Quitting();
}

}  // namespace
}  // namespace quillmere::agents::awake
