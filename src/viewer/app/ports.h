#pragma once
// What the viewer's App and its sessions need of the viewer's link side: the
// stored hosts, one link per session, nearby discovery, pairing and the relay
// presence query. Each is a small interface so the App can be driven by fakes
// in tests and by the real link, store and discovery in the program.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace quillmere::viewer {

// A link's state as its owner passes it on to the page.
struct LinkStatus {
  std::string phase;  // "connecting", "online", "relinking", "failed", "ended"
  std::string message;
  std::string path;  // with "online": "direct", "relay" or "p2p"
  bool repair = false;
  bool operator==(const LinkStatus&) const = default;
};

// What a link's owner hears, on the link's own tasks.
class LinkEvents {
 public:
  virtual ~LinkEvents() = default;
  virtual void LinkState(const LinkStatus& state) = 0;
  virtual void LinkOnline(const std::string& path) = 0;
  virtual void LinkMoved(const std::string& path) = 0;
  virtual void LinkOffline() = 0;
  virtual void LinkRecord(uint8_t kind, std::string_view payload) = 0;
};

// The link's counters for the picture's telemetry.
struct LinkReadout {
  uint64_t bytes = 0;  // received since the previous readout
  std::string path;
  double rtt_ms = 0;
};

// One link to one paired host; made not started.
class SessionLink {
 public:
  virtual ~SessionLink() = default;
  virtual void Start() = 0;
  // Ends the link (saying goodbye to the picture first when polite); once it
  // returns, the owner hears nothing more.
  virtual void Stop(bool polite) = 0;
  virtual base::Status Send(uint8_t kind, std::string_view payload) = 0;
  virtual LinkReadout Readout() = 0;
};

// The viewer store's host entries as their stored JSON objects ("id", "name",
// "os", "desktop", "model", "port", "addresses", "lastAddress", "relayUrl",
// "key", "pairedAt", "lastLinked").
class HostStore {
 public:
  virtual ~HostStore() = default;
  // Most recently linked first.
  virtual std::vector<base::Json> Hosts() = 0;
  virtual std::optional<base::Json> Host(const std::string& id) = 0;
  virtual void Forget(const std::string& id) = 0;
};

// A computer heard on this network.
struct NearbyHost {
  std::string id, name, os;
  std::vector<std::string> addresses;
  int port = 52701;
  bool cpace = false;
  base::Json ToJson() const;  // without the CPace flag, which the page never sees
};

class NearbyHosts {
 public:
  virtual ~NearbyHosts() = default;
  // One browse; calls the change callback when the membership changed.
  virtual void Refresh() = 0;
  // Sorted by name.
  virtual std::vector<NearbyHost> List() = 0;
  virtual void OnChange(std::function<void()> fn) = 0;
};

// What pairing knows of a host before it starts.
struct PairTarget {
  std::string id, name;
  std::vector<std::string> addresses;
  int port = 52701;
  std::string code, room, os;
  bool cpace = false;
};

class Pairing {
 public:
  virtual ~Pairing() = default;
  // A pairing link or an address typed by the user; the error is a sentence for the page.
  virtual base::Result<PairTarget> ParseInput(std::string_view input) = 0;
  // Pairs and saves the host; gives its stored entry.
  virtual base::Result<base::Json> Pair(const base::Context& ctx, const std::string& code,
                                        const base::Json& identity, const PairTarget& target) = 0;
};

struct Backend {
  std::shared_ptr<HostStore> store;
  std::shared_ptr<NearbyHosts> nearby;
  std::shared_ptr<Pairing> pairing;
  std::function<std::unique_ptr<SessionLink>(const std::string& host_id, LinkEvents& events)> make_link;
  // The relay's answer for a host's relay phone URL: online or not; none when it could not be asked.
  std::function<std::optional<bool>(const base::Context& ctx, const std::string& relay_url)> presence;
};

}  // namespace quillmere::viewer
