// The features' order: records, capability words and link fan-outs.

#include <algorithm>
#include <array>

#include "host/feature.h"
#include "host/kinds.h"

namespace quillmere::host {

namespace {

// The capability words phones know, in the order HELLO lists them.
constexpr std::array<std::string_view, 24> kCapOrder = {
    "buttons",     "release",       "keyRepeat",  "takeover",   "fling",        "deck",
    "controlWhilePaused", "direct", "displays",   "windows",    "agentSessions", "agentWatch",
    "agentDisk",   "midi",          "agentLimits", "agentLimitsEdit", "awayAlerts", "keepAwake",
    "agentGuard",  "agentStop",     "deckSync",   "notify",     "unlock",       "ctrlAltDel"};

size_t CapRank(std::string_view word) {
  const auto it = std::find(kCapOrder.begin(), kCapOrder.end(), word);
  return size_t(it - kCapOrder.begin());  // unknown words rank after every known one
}

// The order in which the features hear that a link has gone.
int GoneRank(Stage s) {
  constexpr std::array<Stage, 11> kGone = {Stage::kLooks,    Stage::kFiles, Stage::kApps,   Stage::kAgents,
                                           Stage::kWorkKind, Stage::kSessions, Stage::kDisk, Stage::kMidi,
                                           Stage::kLimits,   Stage::kSound, Stage::kDeck};
  const auto it = std::find(kGone.begin(), kGone.end(), s);
  return it != kGone.end() ? int(it - kGone.begin()) : int(kGone.size()) + int(s);
}

}  // namespace

void FeatureSet::Add(std::shared_ptr<Feature> feature) {
  const auto at = std::upper_bound(features_.begin(), features_.end(), feature->stage(),
                                   [](Stage s, const std::shared_ptr<Feature>& f) { return s < f->stage(); });
  features_.insert(at, std::move(feature));
}

std::vector<std::string> FeatureSet::Caps(std::vector<std::string> own) const {
  for (const auto& f : features_) {
    for (auto& c : f->Caps()) {
      if (std::find(own.begin(), own.end(), c) == own.end()) own.push_back(std::move(c));
    }
  }
  std::stable_sort(own.begin(), own.end(),
                   [](const std::string& a, const std::string& b) { return CapRank(a) < CapRank(b); });
  return own;
}

std::optional<Stage> FeatureSet::TakenBy(uint8_t kind) {
  if (kind >= kFilesFirst && kind <= kFilesLast) return Stage::kFiles;
  switch (kind) {
    case kMidiIn:
      return Stage::kMidi;
    case kDeckLayout:
    case kNoticeAck:
      return Stage::kDeck;
    case kAgentRequest:
      return Stage::kSessions;
    case kAgentWatch:
      return Stage::kDisk;
    case kLimitsWatch:
    case kLimitsAck:
    case kContinueEdit:
      return Stage::kLimits;
    case kAwaySetting:
      return Stage::kAway;
    case kPhoneClipboard:
      return Stage::kClipboard;
    default:
      return std::nullopt;
  }
}

bool FeatureSet::Received(const std::shared_ptr<Link>& link, uint8_t kind, std::span<const uint8_t> payload) const {
  const std::optional<Stage> taken = TakenBy(kind);
  for (const auto& f : features_) {
    if (taken && f->stage() > *taken) return true;
    if (f->Received(link, kind, payload)) return true;
  }
  return taken.has_value();
}

void FeatureSet::Linked(const std::shared_ptr<Link>& link) const {
  // The deck's link table first, then the file centre, then the rest.
  auto first = [](Stage s) { return s == Stage::kDeck ? 0 : s == Stage::kFiles ? 1 : 2; };
  std::vector<Feature*> order;
  for (const auto& f : features_) order.push_back(f.get());
  std::stable_sort(order.begin(), order.end(),
                   [&](const Feature* a, const Feature* b) { return first(a->stage()) < first(b->stage()); });
  for (Feature* f : order) f->Linked(link);
}

void FeatureSet::Unlinked(const std::shared_ptr<Link>& link) const {
  std::vector<Feature*> order;
  for (const auto& f : features_) order.push_back(f.get());
  std::stable_sort(order.begin(), order.end(),
                   [](const Feature* a, const Feature* b) { return GoneRank(a->stage()) < GoneRank(b->stage()); });
  for (Feature* f : order) f->Unlinked(link);
}

}  // namespace quillmere::host
