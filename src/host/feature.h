#pragma once
// How a feature of the computer (clipboard, files, sound, apps, agents, the
// deck) plugs into the host: it registers once with the records it handles,
// its capability words and what it does when a link starts and ends, and is
// never reached by editing the host.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/loop.h"

namespace quillmere::host {

class Link;

// Where a feature stands among the host's features. Records are offered in
// this order whatever order the features joined in, which keeps the readers
// of each kind in the order that kind needs: LIMITS_WATCH reaches the look
// set before the limits; AGENT_REQUEST the keep-awake setting, the guard,
// then the sessions; CLIENT_INFO the MIDI wish, sound, the agent wishes and
// the work kind, before the link's own handling.
enum class Stage : int {
  kLooks,
  kFiles,
  kApps,
  kMidi,
  kDeck,
  kAwake,
  kGuard,
  kSessions,
  kDisk,
  kLimits,
  kAway,
  kClipboard,  // PHONE_CLIPBOARD and PASTE_TEXT
  kSound,
  kAgents,
  kWorkKind,
  kOther,
};

// What a feature may ask of the host around it.
class FeatureHost {
 public:
  virtual ~FeatureHost() = default;
  // The link that gets the picture, if any.
  virtual std::shared_ptr<Link> Watcher() = 0;
  // Whether the link controls the computer: it is the watcher or a deck link.
  virtual bool Controls(const Link& link) = 0;
  // Presses the keys (evdev codes) in order and releases them in reverse on
  // the screen's input; fails when the desktop has no input.
  virtual base::Status TapKeys(const std::vector<uint32_t>& codes) = 0;
  // Types the text on the screen's input as characters, whatever the layout.
  virtual base::Status TypeText(std::string_view text) = 0;
  // The loop for a feature's timers, and the host's life that guards them:
  // it ends before anything of the host goes.
  virtual base::Loop& loop() = 0;
  virtual const base::Lifetime& life() = 0;
};

class Feature {
 public:
  virtual ~Feature() = default;
  virtual Stage stage() const { return Stage::kOther; }
  // Called once when the feature joins the host, before any link is served.
  virtual void Joined(FeatureHost& /*host*/) {}
  // Words added to HELLO's capabilities, evaluated at each handshake; the
  // host puts the words it knows in their fixed place among its own.
  virtual std::vector<std::string> Caps() const { return {}; }
  // A record of the link; true when the feature took it, so nothing else sees it.
  virtual bool Received(const std::shared_ptr<Link>& link, uint8_t kind, std::span<const uint8_t> payload) = 0;
  // The link is established and on the roster.
  virtual void Linked(const std::shared_ptr<Link>& /*link*/) {}
  // The link has ended; the feature lets go of it.
  virtual void Unlinked(const std::shared_ptr<Link>& /*link*/) {}
};

// The features of one host in their stages' order, with the host's part of
// the dispatch: the kinds that are taken even when no feature serves them.
class FeatureSet {
 public:
  void Add(std::shared_ptr<Feature> feature);
  // The capability words of HELLO: the host's own and the features', the
  // known words in their fixed order, then any others in the features' order.
  std::vector<std::string> Caps(std::vector<std::string> own) const;
  // True when the record was taken and the link's own handling must not see it.
  bool Received(const std::shared_ptr<Link>& link, uint8_t kind, std::span<const uint8_t> payload) const;
  void Linked(const std::shared_ptr<Link>& link) const;
  void Unlinked(const std::shared_ptr<Link>& link) const;

  // The stage by whose end a kind is taken whether or not a feature serves
  // it (file transfer, MIDI, the deck, agents, limits, away alerts and the
  // phone's clipboard); other kinds reach the link.
  static std::optional<Stage> TakenBy(uint8_t kind);

 private:
  std::vector<std::shared_ptr<Feature>> features_;  // by stage, then in joining order
};

}  // namespace quillmere::host
