// The features' orders, built from what each declared: records, capability
// words and link fan-outs.

#include <algorithm>

#include "host/feature.h"

namespace quillmere::host {

void FeatureSet::Take(const Declared& declared) {
  for (const Kinds& k : declared.takes) {
    for (int kind = k.first; kind <= k.last; ++kind) {
      auto& at = taken_[size_t(kind)];
      if (!at || declared.place.records < *at) at = declared.place.records;
    }
  }
}

void FeatureSet::Add(std::shared_ptr<Feature> feature) {
  Declared declared = feature->declared();
  Take(declared);
  const auto at = std::upper_bound(features_.begin(), features_.end(), declared.place.records,
                                   [](int rank, const Joined& j) { return rank < j.declared.place.records; });
  features_.insert(at, Joined{std::move(feature), std::move(declared)});
}

void FeatureSet::Reserve(const Declared& declared) { Take(declared); }

std::vector<Declared> FeatureSet::Declarations() const {
  std::vector<Declared> out;
  out.reserve(features_.size());
  for (const Joined& j : features_) out.push_back(j.declared);
  return out;
}

std::vector<std::string> FeatureSet::Caps(const std::vector<Word>& own) const {
  struct Ranked {
    std::string word;
    int rank;
  };
  std::vector<Ranked> words;
  auto add = [&](std::string word, int rank) {
    if (std::none_of(words.begin(), words.end(), [&](const Ranked& r) { return r.word == word; })) {
      words.push_back({std::move(word), rank});
    }
  };
  for (const Word& w : own) add(std::string(w.word), w.rank);
  for (const Joined& j : features_) {
    for (auto& c : j.feature->Caps()) {
      const auto& declared = j.declared.words;
      const auto it = std::find_if(declared.begin(), declared.end(), [&](const Word& w) { return w.word == c; });
      add(std::move(c), it != declared.end() ? it->rank : Place::kAfter);
    }
  }
  std::stable_sort(words.begin(), words.end(), [](const Ranked& a, const Ranked& b) { return a.rank < b.rank; });
  std::vector<std::string> out;
  out.reserve(words.size());
  for (auto& w : words) out.push_back(std::move(w.word));
  return out;
}

bool FeatureSet::Received(const std::shared_ptr<Peer>& peer, uint8_t kind, std::span<const uint8_t> payload,
                          base::Bytes* record) const {
  const std::optional<int> taken = taken_[kind];
  for (const Joined& j : features_) {
    if (taken && j.declared.place.records > *taken) return true;
    if (record != nullptr ? j.feature->ReceivedIn(peer, kind, payload, *record)
                          : j.feature->Received(peer, kind, payload)) {
      return true;
    }
  }
  return taken.has_value();
}

std::vector<const FeatureSet::Joined*> FeatureSet::By(int Place::*order) const {
  std::vector<const Joined*> out;
  out.reserve(features_.size());
  for (const Joined& j : features_) out.push_back(&j);
  std::stable_sort(out.begin(), out.end(),
                   [order](const Joined* a, const Joined* b) { return a->declared.place.*order < b->declared.place.*order; });
  return out;
}

void FeatureSet::Linked(const std::shared_ptr<Peer>& peer) const {
  for (const Joined* j : By(&Place::linked)) j->feature->Linked(peer);
}

void FeatureSet::Unlinked(const std::shared_ptr<Peer>& peer) const {
  for (const Joined* j : By(&Place::unlinked)) j->feature->Unlinked(peer);
}

}  // namespace quillmere::host
