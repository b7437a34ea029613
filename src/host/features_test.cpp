// The features' order: capability words, record dispatch and link fan-outs.

#include <gtest/gtest.h>

#include "host/feature.h"
#include "host/kinds.h"

namespace quillmere::host {
namespace {

// A feature at a stage that notes what it sees and takes the kinds it is told to.
class Stub : public Feature {
 public:
  Stub(Stage s, std::vector<std::string> caps, std::vector<std::string>* seen, std::string name,
       std::vector<uint8_t> takes = {})
      : stage_(s), caps_(std::move(caps)), seen_(seen), name_(std::move(name)), takes_(std::move(takes)) {}
  Stage stage() const override { return stage_; }
  std::vector<std::string> Caps() const override { return caps_; }
  bool Received(const std::shared_ptr<Link>&, uint8_t kind, std::span<const uint8_t>) override {
    seen_->push_back(name_);
    return std::find(takes_.begin(), takes_.end(), kind) != takes_.end();
  }
  void Linked(const std::shared_ptr<Link>&) override { seen_->push_back("+" + name_); }
  void Unlinked(const std::shared_ptr<Link>&) override { seen_->push_back("-" + name_); }

 private:
  Stage stage_;
  std::vector<std::string> caps_;
  std::vector<std::string>* seen_;
  std::string name_;
  std::vector<uint8_t> takes_;
};

const std::vector<std::string> kFixed = {"buttons", "release", "keyRepeat", "takeover",
                                         "fling",   "deck",    "controlWhilePaused"};

std::vector<std::string> With(std::vector<std::string> tail) {
  auto all = kFixed;
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

TEST(FeatureSet, CapabilityWordsComeInTheirFixedOrderWhateverOrderFeaturesJoinIn) {
  struct Case {
    const char* name;
    std::vector<std::string> own;  // the host's words after the fixed ones
    std::vector<std::pair<Stage, std::vector<std::string>>> features;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no services", {"direct", "displays", "unlock", "ctrlAltDel"}, {}, {"direct", "displays", "unlock", "ctrlAltDel"}},
      {"a lockable screen lists unlock after the assistant's words",
       {"unlock"},
       {{Stage::kDeck, {"deckSync", "notify"}}, {Stage::kMidi, {"midi"}}},
       {"midi", "deckSync", "notify", "unlock"}},
      {"every service, joined backwards",
       {"displays", "unlock", "ctrlAltDel"},
       {{Stage::kDeck, {"deckSync", "notify"}},
        {Stage::kGuard, {"agentGuard", "agentStop"}},
        {Stage::kAwake, {"keepAwake"}},
        {Stage::kAway, {"awayAlerts"}},
        {Stage::kLimits, {"agentLimits", "agentLimitsEdit"}},
        {Stage::kMidi, {"midi"}},
        {Stage::kDisk, {"agentDisk"}},
        {Stage::kSessions, {"agentSessions", "agentWatch"}},
        {Stage::kApps, {"windows"}}},
       {"displays", "windows", "agentSessions", "agentWatch", "agentDisk", "midi", "agentLimits", "agentLimitsEdit",
        "awayAlerts", "keepAwake", "agentGuard", "agentStop", "deckSync", "notify", "unlock", "ctrlAltDel"}},
      {"words the host does not know go last, in the features' order, once",
       {"displays"},
       {{Stage::kOther, {"echo"}}, {Stage::kApps, {"windows", "zoom"}}, {Stage::kOther, {"echo"}}},
       {"displays", "windows", "zoom", "echo"}},
  };
  for (const auto& c : cases) {
    FeatureSet set;
    std::vector<std::string> seen;
    for (const auto& [stage, caps] : c.features) set.Add(std::make_shared<Stub>(stage, caps, &seen, ""));
    EXPECT_EQ(set.Caps(With(c.own)), With(c.want)) << c.name;
  }
}

TEST(FeatureSet, RecordsGoThroughTheStagesInTheirOrderAndSomeKindsAreAlwaysTaken) {
  struct Case {
    const char* name;
    uint8_t kind;
    std::vector<std::string> seen;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"CLIENT_INFO is read by MIDI, sound, the agent wishes and the work kind, then reaches the link",
       kClientInfo,
       {"looks", "apps", "midi", "awake", "sessions", "disk", "limits", "clip", "sound", "agents", "work", "other"},
       false},
      {"FILES_IN is taken without a file centre", 0x7A, {"looks"}, true},
      {"APPS_IN goes to the app service, which takes it", 0x8E, {"looks", "apps"}, true},
      {"MIDI_IN is taken at MIDI's stage", kMidiIn, {"looks", "apps", "midi"}, true},
      {"AGENT_REQUEST: keep-awake, then the sessions; the disk never sees it",
       kAgentRequest,
       {"looks", "apps", "midi", "awake", "sessions"},
       true},
      {"LIMITS_WATCH reaches the look set before the limits",
       kLimitsWatch,
       {"looks", "apps", "midi", "awake", "sessions", "disk", "limits"},
       true},
      {"PHONE_CLIPBOARD is taken at the clipboard's stage",
       kPhoneClipboard,
       {"looks", "apps", "midi", "awake", "sessions", "disk", "limits", "clip"},
       true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    FeatureSet set;
    // Joined out of order on purpose.
    set.Add(std::make_shared<Stub>(Stage::kOther, std::vector<std::string>{}, &seen, "other"));
    set.Add(std::make_shared<Stub>(Stage::kWorkKind, std::vector<std::string>{}, &seen, "work"));
    set.Add(std::make_shared<Stub>(Stage::kClipboard, std::vector<std::string>{}, &seen, "clip"));
    set.Add(std::make_shared<Stub>(Stage::kSound, std::vector<std::string>{}, &seen, "sound"));
    set.Add(std::make_shared<Stub>(Stage::kAgents, std::vector<std::string>{}, &seen, "agents"));
    set.Add(std::make_shared<Stub>(Stage::kLimits, std::vector<std::string>{}, &seen, "limits"));
    set.Add(std::make_shared<Stub>(Stage::kDisk, std::vector<std::string>{}, &seen, "disk"));
    set.Add(std::make_shared<Stub>(Stage::kSessions, std::vector<std::string>{}, &seen, "sessions"));
    set.Add(std::make_shared<Stub>(Stage::kAwake, std::vector<std::string>{}, &seen, "awake"));
    set.Add(std::make_shared<Stub>(Stage::kMidi, std::vector<std::string>{}, &seen, "midi"));
    set.Add(std::make_shared<Stub>(Stage::kApps, std::vector<std::string>{}, &seen, "apps",
                                   std::vector<uint8_t>{0x80, 0x8E}));
    set.Add(std::make_shared<Stub>(Stage::kLooks, std::vector<std::string>{}, &seen, "looks"));
    EXPECT_EQ(set.Received(nullptr, c.kind, {}), c.taken) << c.name;
    EXPECT_EQ(seen, c.seen) << c.name;
  }
}

TEST(FeatureSet, WithoutServicesTheirKindsAreStillTakenAndOthersReachTheLink) {
  FeatureSet none;
  for (uint8_t kind : {uint8_t{0x70}, uint8_t{0x7F}, kMidiIn, kDeckLayout, kNoticeAck, kAgentRequest, kAgentWatch,
                       kLimitsWatch, kLimitsAck, kContinueEdit, kAwaySetting, kPhoneClipboard}) {
    EXPECT_TRUE(none.Received(nullptr, kind, {})) << int(kind);
  }
  for (uint8_t kind : {kPasteText, kClientInfo, kSettings, kStopPicture, uint8_t{0x80}, uint8_t{0x8E}, kKey}) {
    EXPECT_FALSE(none.Received(nullptr, kind, {})) << int(kind);
  }
}

TEST(FeatureSet, LinksComeUpDeckFirstAndGoInTheOrderOfTheirServices) {
  std::vector<std::string> seen;
  FeatureSet set;
  for (auto [stage, name] : std::vector<std::pair<Stage, std::string>>{{Stage::kDeck, "deck"},
                                                                        {Stage::kSound, "sound"},
                                                                        {Stage::kMidi, "midi"},
                                                                        {Stage::kSessions, "sessions"},
                                                                        {Stage::kFiles, "files"},
                                                                        {Stage::kLooks, "looks"}}) {
    set.Add(std::make_shared<Stub>(stage, std::vector<std::string>{}, &seen, name));
  }
  set.Linked(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"+deck", "+files", "+looks", "+midi", "+sessions", "+sound"}));
  seen.clear();
  set.Unlinked(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"-looks", "-files", "-sessions", "-midi", "-sound", "-deck"}));
}

}  // namespace
}  // namespace quillmere::host
