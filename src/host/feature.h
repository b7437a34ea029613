#pragma once
// How a feature of the computer (clipboard, files, sound, apps, agents, the
// deck) plugs into the host: it registers once with the records it handles,
// its capability words and what it does when a link starts and ends, and is
// never reached by editing the host.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quillmere::host {

class Link;

class Feature {
 public:
  virtual ~Feature() = default;
  // Words added to HELLO's capabilities, after the host's own.
  virtual std::vector<std::string> Caps() const { return {}; }
  // A record of the link; true when the feature took it, so nothing else sees it.
  virtual bool Received(const std::shared_ptr<Link>& link, uint8_t kind, std::span<const uint8_t> payload) = 0;
  // The link is established and on the roster.
  virtual void Linked(const std::shared_ptr<Link>& /*link*/) {}
  // The link has ended; the feature lets go of it.
  virtual void Unlinked(const std::shared_ptr<Link>& /*link*/) {}
};

}  // namespace quillmere::host
