// The features' orders as the host builds them from their declarations:
// capability words, record dispatch and link fan-outs.

#include <gtest/gtest.h>

#include "host/feature.h"
#include "host/feature_testing.h"

namespace quillmere::host {
namespace {

using Stub = NotingFeature;

TEST(FeatureSet, CapabilityWordsComeByRankThenUnrankedOnceInTheFeaturesOrder) {
  std::vector<std::string> seen;
  FeatureSet set;
  // Joined backwards: the records' order puts "late" after "early".
  set.Add(std::make_shared<Stub>("late", Declared{.place = {.records = 20}, .words = {{"b", 25}}}, &seen,
                                 std::vector<uint8_t>{}, std::vector<std::string>{"b", "echo", "zoom"}));
  set.Add(std::make_shared<Stub>("early", Declared{.place = {.records = 10}, .words = {{"a", 15}, {"c", 45}}}, &seen,
                                 std::vector<uint8_t>{}, std::vector<std::string>{"c", "a", "echo"}));
  EXPECT_EQ(set.Caps({{"own", 10}, {"last", 50}, {"mid", 30}}),
            (std::vector<std::string>{"own", "a", "b", "mid", "c", "last", "echo", "zoom"}));
  // A word a feature declared but does not say now is left out.
  FeatureSet quiet;
  quiet.Add(std::make_shared<Stub>("q", Declared{.words = {{"windows", 100}}}, &seen));
  EXPECT_EQ(quiet.Caps({{"own", 10}}), std::vector<std::string>{"own"});
}

TEST(FeatureSet, RecordsGoByRankAndATakenKindStopsAtItsPlace) {
  struct Case {
    const char* name;
    uint8_t kind;
    std::vector<std::string> seen;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"a kind nobody takes reaches every feature, then the link", 0x40, {"a", "b1", "b2", "c", "any"}, false},
      {"a feature that takes a kind ends its way", 0x01, {"a", "b1"}, true},
      {"a kind taken at a place stops after it even when no feature there takes it", 0x02, {"a", "b1", "b2"}, true},
      {"a reserved place takes its kind with no feature there", 0x03, {"a", "b1", "b2", "c"}, true},
      {"a run of kinds is taken whole", 0x7F, {"a"}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    FeatureSet set;
    set.Add(std::make_shared<Stub>("any", Declared{}, &seen));
    set.Add(std::make_shared<Stub>("c", Declared{.place = {.records = 30}}, &seen));
    set.Add(std::make_shared<Stub>("b1", Declared{.place = {.records = 20}, .takes = {0x02}}, &seen,
                                   std::vector<uint8_t>{0x01}));
    set.Add(std::make_shared<Stub>("b2", Declared{.place = {.records = 20}}, &seen));  // after b1: same rank, later
    set.Add(std::make_shared<Stub>("a", Declared{.place = {.records = 10}, .takes = {{0x70, 0x7F}}}, &seen));
    set.Reserve({.place = {.records = 35}, .takes = {0x03}});
    EXPECT_EQ(set.Received(nullptr, c.kind, {}), c.taken) << c.name;
    EXPECT_EQ(seen, c.seen) << c.name;
  }
}

// A feature that keeps the buffer of the records it takes.
class KeepingFeature : public NotingFeature {
 public:
  using NotingFeature::NotingFeature;
  bool ReceivedIn(const std::shared_ptr<Peer>& peer, uint8_t kind, std::span<const uint8_t> payload,
                  base::Bytes& record) override {
    if (!Received(peer, kind, payload)) return false;
    payload_at = payload.data();
    kept = std::move(record);
    return true;
  }
  const uint8_t* payload_at = nullptr;
  base::Bytes kept;
};

TEST(FeatureSet, TheFeatureThatTakesARecordMayKeepItsBufferAndTheOnesBeforeSeeItsView) {
  std::vector<std::string> seen;
  FeatureSet set;
  auto keeper = std::make_shared<KeepingFeature>("keeper", Declared{.place = {.records = 20}}, &seen,
                                                 std::vector<uint8_t>{0x05});
  set.Add(keeper);
  set.Add(std::make_shared<Stub>("before", Declared{.place = {.records = 10}}, &seen));
  base::Bytes record = {0x05, 'a', 'b', 'c'};
  const uint8_t* const memory = record.data();
  EXPECT_TRUE(set.Received(nullptr, 0x05, std::span<const uint8_t>(record).subspan(1), &record));
  EXPECT_EQ(seen, (std::vector<std::string>{"before", "keeper"}));
  EXPECT_EQ(keeper->kept, (base::Bytes{0x05, 'a', 'b', 'c'}));
  EXPECT_EQ(keeper->kept.data(), memory);  // the same memory: nothing was copied
  EXPECT_EQ(keeper->payload_at, memory + 1);
  // A record it declines stays whole for the link's own handling.
  base::Bytes other = {0x06, 'x'};
  EXPECT_FALSE(set.Received(nullptr, 0x06, std::span<const uint8_t>(other).subspan(1), &other));
  EXPECT_EQ(other, (base::Bytes{0x06, 'x'}));
}

TEST(FeatureSet, LinksComeAndGoByTheirOwnRanksThenTheRecordsOrder) {
  std::vector<std::string> seen;
  FeatureSet set;
  set.Add(std::make_shared<Stub>("d", Declared{.place = {.records = 40, .linked = 10, .unlinked = 30}}, &seen));
  set.Add(std::make_shared<Stub>("c", Declared{.place = {.records = 30}}, &seen));
  set.Add(std::make_shared<Stub>("b", Declared{.place = {.records = 20, .unlinked = 10}}, &seen));
  set.Add(std::make_shared<Stub>("a", Declared{.place = {.records = 10, .linked = 20}}, &seen));
  set.Linked(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"+d", "+a", "+b", "+c"}));
  seen.clear();
  set.Unlinked(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"-b", "-d", "-a", "-c"}));
}

}  // namespace
}  // namespace quillmere::host
