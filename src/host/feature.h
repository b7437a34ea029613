#pragma once
// How a feature of the computer (clipboard, files, sound, apps, agents, the
// deck) plugs into the host: it registers once, declaring the record kinds
// it takes, reads and sends, its capability words and its place in each of the host's
// orders, with what it does when a link starts and ends; it sees each link
// only as a Peer. The host holds the orders as data built from the
// declarations and knows no feature by name.

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/loop.h"
#include "host/peer.h"

namespace quillmere::host {

// Where a feature stands in each order the host keeps; lower goes first.
// A feature without a rank in an order comes after those with one, in the
// records' order. The ranks are spaced by ten so that a feature can come
// between two others without moving them.
struct Place {
  static constexpr int kAfter = INT_MAX;
  int records = kAfter;   // which feature is offered a record first
  int linked = kAfter;    // which hears first that a link has started
  int unlinked = kAfter;  // which hears first that a link has ended
};

// A run of record kinds, first to last.
struct Kinds {
  uint8_t first = 0;
  uint8_t last = 0;
  Kinds(uint8_t kind) : first(kind), last(kind) {}  // one kind is a run of one
  Kinds(uint8_t first_kind, uint8_t last_kind) : first(first_kind), last(last_kind) {}
};

// A capability word of HELLO and its rank in HELLO's list; the host's own
// words have ranks in the same list.
struct Word {
  std::string_view word;
  int rank = 0;
};

// What a feature declares when it joins.
struct Declared {
  Place place = {};
  // Kinds taken at this feature's place in the records' order whether or
  // not the feature, or its service, serves them: no feature after it and
  // not the link's own handling sees them.
  std::vector<Kinds> takes = {};
  // Kinds the feature reads and may leave: one it declines goes on to the
  // features after it and to the link's own handling.
  std::vector<Kinds> reads = {};
  // Kinds the feature sends to peers.
  std::vector<Kinds> sends = {};
  // The words the feature may add to HELLO, with their ranks; a word it
  // says without a rank comes after every ranked one.
  std::vector<Word> words = {};
};

// What a feature may ask of the host around it.
class FeatureHost {
 public:
  virtual ~FeatureHost() = default;
  // The peer that gets the picture, if any.
  virtual std::shared_ptr<Peer> Watcher() = 0;
  // The watcher when it asked for video: the one that hears the sound.
  virtual std::shared_ptr<Peer> WatcherWithVideo() = 0;
  // Whether the peer controls the computer: it is the watcher or a deck link.
  virtual bool Controls(const Peer& peer) = 0;
  // Presses the keys (evdev codes) in order and releases them in reverse on
  // the screen's input; fails when the desktop has no input.
  virtual base::Status TapKeys(const std::vector<uint32_t>& codes) = 0;
  // Types the text on the screen's input as characters, whatever the layout.
  virtual base::Status TypeText(std::string_view text) = 0;
  // Shows the peer the display that holds the window's frame (desktop
  // pixels), when the peer watches the picture and another display holds it.
  virtual void FollowWindow(const std::shared_ptr<Peer>& peer, int64_t x, int64_t y, int64_t w, int64_t h) = 0;
  // The loop for a feature's timers, and the host's life that guards them:
  // it ends before anything of the host goes.
  virtual base::Loop& loop() = 0;
  virtual const base::Lifetime& life() = 0;
  // The time the host started, from which records are stamped.
  virtual base::Clock::time_point Started() const = 0;
};

class Feature {
 public:
  virtual ~Feature() = default;
  // Read once, when the feature joins.
  virtual Declared declared() const { return {}; }
  // Called once when the feature joins the host, before any link is served.
  virtual void Joined(FeatureHost& /*host*/) {}
  // Words added to HELLO's capabilities, evaluated at each handshake.
  virtual std::vector<std::string> Caps() const { return {}; }
  // A record of the peer; true when the feature took it, so nothing else sees it.
  virtual bool Received(const std::shared_ptr<Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) = 0;
  // The same record with the buffer that holds it (the kind byte, then the
  // payload), when the host can hand it over: a feature that takes the record
  // may move the buffer out and keep the payload without copying it. Only
  // features that keep large payloads need more than the view.
  virtual bool ReceivedIn(const std::shared_ptr<Peer>& peer, uint8_t kind, std::span<const uint8_t> payload,
                          base::Bytes& /*record*/) {
    return Received(peer, kind, payload);
  }
  // The peer's link is established and on the roster.
  virtual void Linked(const std::shared_ptr<Peer>& /*peer*/) {}
  // The peer's link has ended; the feature lets go of it.
  virtual void Unlinked(const std::shared_ptr<Peer>& /*peer*/) {}
};

// The features of one host in the records' order, with the kinds taken at
// a place whether or not a feature serves them.
class FeatureSet {
 public:
  void Add(std::shared_ptr<Feature> feature);
  // A place that takes its kinds with no feature there (yet).
  void Reserve(const Declared& declared);
  // The capability words of HELLO: the host's own and the features', by
  // rank, the unranked ones last in the order they came.
  std::vector<std::string> Caps(const std::vector<Word>& own) const;
  // True when the record was taken and the link's own handling must not see it.
  // With the record's buffer (which holds payload), the feature that takes
  // the record may keep the buffer; it is then empty.
  bool Received(const std::shared_ptr<Peer>& peer, uint8_t kind, std::span<const uint8_t> payload,
                base::Bytes* record = nullptr) const;
  void Linked(const std::shared_ptr<Peer>& peer) const;
  void Unlinked(const std::shared_ptr<Peer>& peer) const;
  // What each feature declared when it joined, in the records' order.
  std::vector<Declared> Declarations() const;

 private:
  struct Joined {
    std::shared_ptr<Feature> feature;
    Declared declared;
  };
  void Take(const Declared& declared);
  std::vector<const Joined*> By(int Place::*order) const;

  std::vector<Joined> features_;                 // by records rank, then in joining order
  std::vector<std::optional<int>> taken_ = std::vector<std::optional<int>>(256);  // kind to the rank that takes it
};

}  // namespace quillmere::host
