#pragma once
// What the viewer's App and its sessions need of the viewer's link side
// beyond the store: one link per session, nearby discovery, pairing and the
// relay presence query, each behind a small interface or function so the App
// runs over fakes in tests and over the real link side in the program.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "viewer/link.h"
#include "viewer/nearby.h"
#include "viewer/pair.h"
#include "viewer/store.h"

namespace quillmere::viewer::app {

// One link to one paired host, made not started: the operations of Link the
// sessions use.
class SessionLink {
 public:
  virtual ~SessionLink() = default;
  virtual void Start() = 0;
  // Ends the link (saying goodbye to the picture first when polite); once it
  // returns, the owner hears nothing more. Any number of times.
  virtual void Stop(bool polite) = 0;
  virtual base::Status Send(uint8_t kind, std::string_view payload) = 0;
  virtual Link::Counts Readout() = 0;
};

// Nearby discovery's cache.
class NearbyHosts {
 public:
  virtual ~NearbyHosts() = default;
  // One browse; calls the change callback when who is listed changed.
  virtual void Refresh() = 0;
  // Sorted by name.
  virtual std::vector<Nearby> List() = 0;
  virtual void OnChange(std::function<void()> fn) = 0;
};

struct Backend {
  std::function<std::unique_ptr<SessionLink>(const std::string& host_id, Store& store, LinkHandler& handler)>
      make_link;
  std::shared_ptr<NearbyHosts> nearby;
  std::function<base::Result<PairTarget>(std::string_view input)> parse_pair_input;
  std::function<base::Result<Host>(const base::Context& ctx, Store& store, std::string_view code,
                                   const Identity& identity, const PairTarget& target)>
      pair;
  // The relay's answer for a host's relay phone URL: online or not; none when it could not be asked.
  std::function<std::optional<bool>(const base::Context& ctx, const std::string& relay_url)> presence;
};

// The link side of this program: the real Link, discovery and pairing.
Backend RealBackend();
// The real Link as a session's link; the options default to the program's.
std::unique_ptr<SessionLink> NewSessionLink(const std::string& host_id, Store& store, LinkHandler& handler,
                                            LinkOptions options = {});

}  // namespace quillmere::viewer::app
