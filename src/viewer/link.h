#pragma once
// This computer's side of one link to one paired computer: it finds a way to
// the host (its TCP addresses raced against the relay), runs the handshake
// with the key stored at pairing, keeps the link alive with pings, hands
// every host record to its owner, and links again by itself when the link
// drops, until the owner stops it or the link ends for good. The picture and
// deck sessions each own one.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/format.h"
#include "core/base/json.h"
#include "core/base/tasks.h"
#include "net/relayaddr/relayaddr.h"
#include "net/wire/framer.h"
#include "net/wire/record.h"
#include "viewer/upgrade.h"

namespace quillmere::web {
class Client;
}  // namespace quillmere::web

namespace quillmere::viewer {

class Store;
class LinkCore;

// The carrier of one link: the viewer's TCP framer, the relay socket, or the
// relay's moving framer. The host's carrier interface serves as it is.
using Framer = wire::Framer;

// The link's phases as the page shows them.
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kRelinking = "relinking";
inline constexpr std::string_view kFailed = "failed";  // final
inline constexpr std::string_view kEnded = "ended";    // final

// The link's paths.
inline constexpr std::string_view kPathDirect = "direct";  // TCP to the host's link port
inline constexpr std::string_view kPathRelay = "relay";
inline constexpr std::string_view kPathP2P = "p2p";  // after a move to a peer-to-peer path

// What the owner is told, and passes on to the page.
struct LinkState {
  std::string phase;
  std::string message;  // a sentence for the user; may be empty
  std::string path;     // with "online"
  bool repair = false;  // the host must be paired again

  bool Final() const { return phase == kFailed || phase == kEnded; }
  // {"message", "path", "phase", "repair"} in sorted order, empty ones left out.
  base::Json ToJson() const;
  bool operator==(const LinkState&) const = default;
};

// What the owner of a link serves. The calls come one at a time from the
// link's strand on the shared loop, so none may block for long; none comes
// after Stop returned. Inside an owner's class the method
// LinkState hides the type of that name: write viewer::LinkState there.
class LinkHandler {
 public:
  virtual void LinkMoved(const std::string& path) = 0;
  virtual void LinkOffline() = 0;
  virtual void LinkOnline(const std::string& path) = 0;
  virtual void LinkRecord(uint8_t kind, std::span<const uint8_t> payload) = 0;
  virtual void LinkState(const viewer::LinkState& state) = 0;

 protected:
  ~LinkHandler() = default;
};

// The host's HELLO record as this side reads it.
struct HostInfoFields {
  std::string name, host_id, os, desktop, model, version;
  std::vector<std::string> caps;
  std::optional<std::string> relay_url, relay_room;  // "relay": {"url", "room"} when present

  // A payload that is not a JSON object gives empty fields.
  static HostInfoFields Parse(std::span<const uint8_t> payload);
  bool Has(std::string_view cap) const;
};

// QUILLMERE_VIEW_PATH: "relay" keeps every link on the relay, "direct" off it.
enum class PathSetting { kBoth, kRelayOnly, kDirectOnly };
PathSetting PathSettingFrom(std::string_view value);
// The setting of this process, read once from the environment.
PathSetting PathSettingOfProcess();

// Where nearby discovery saw a host ("address:port" texts); the App sets it
// to its discovery's lookup. Until then it gives none.
using NearbyEndpoints = std::function<std::vector<std::string>(const std::string& host_id)>;
void SetNearbyEndpoints(NearbyEndpoints lookup);

// Opens one direct path in the client role; none when the upgrade is off.
using OpenDirect = std::function<base::Result<std::unique_ptr<DirectPath>>()>;
// The real direct path (nullptr in a build without one).
OpenDirect RealOpenDirect();

// The durations a link waits on, with the values the link protocol fixes.
struct LinkTimings {
  base::Duration ping = std::chrono::seconds(1);
  base::Duration read_silence = std::chrono::seconds(8);  // the read loop's limit
  base::Duration silence = std::chrono::seconds(6);       // the hearing's limit
  base::Duration silence_check = std::chrono::milliseconds(250);
  base::Duration relay_delay = std::chrono::milliseconds(1500);
  base::Duration race_timeout = std::chrono::seconds(15);
  base::Duration handshake = std::chrono::seconds(6);
  base::Duration tcp_dial = std::chrono::seconds(5);  // each TCP address's connect in a race
  base::Duration probe_first = std::chrono::seconds(10);
  base::Duration probe_every = std::chrono::seconds(60);
  base::Duration probe_timeout = std::chrono::seconds(6);
  base::Duration short_link = std::chrono::seconds(5);
  base::Duration short_window = std::chrono::seconds(60);
  base::Duration long_link = std::chrono::seconds(10);
  base::Duration backoff_unit = std::chrono::milliseconds(250);
  base::Duration backoff_most = std::chrono::seconds(3);
  base::Duration goodbye = std::chrono::milliseconds(500);
  base::Duration after_goodbye = std::chrono::milliseconds(150);
  base::Duration second = std::chrono::seconds(1);  // the after-move watch's tick
  base::Duration watch_for = std::chrono::seconds(20);
  base::Duration lasted = std::chrono::minutes(2);
  UpgradeTimings upgrade;
};

struct LinkOptions {
  LinkTimings timings;
  std::optional<PathSetting> path;                 // PathSettingOfProcess() when unset
  std::shared_ptr<relayaddr::List> relays;         // the built-in list when unset
  NearbyEndpoints nearby;                          // the process's lookup when unset
  std::optional<OpenDirect> open_direct;           // RealOpenDirect() when unset
  std::shared_ptr<web::Client> web;                // for relay dials; the relay's own when unset
};

// The wait before attempt n: none for n of 1 or less, then 0.25 s doubling
// up to 3 s (with the default timings).
base::Duration Backoff(int n, const LinkTimings& t = {});

// "a record over the protocol's 32 MiB"
const base::Error& ErrRecordTooBig();
// "not linked"
const base::Error& ErrNotLinked();

class Link {
 public:
  // Nothing runs until Start. The store and the handler outlive the link.
  static std::unique_ptr<Link> New(std::string host_id, Store& store, LinkHandler& handler,
                                   LinkOptions options = {});
  ~Link();  // Stop(false)

  void Start();
  // Cancels the link; with polite, says goodbye to the picture first
  // (STOP_PICTURE). Returns once the link has ended and made its last call
  // to the owner; from one of those calls, at once.
  void Stop(bool polite);
  // Seals one record and queues it on the current carrier; fails only when
  // there is none or the record is too big.
  base::Status Send(uint8_t kind, std::span<const uint8_t> payload);
  base::Status Send(uint8_t kind, std::string_view payload) {
    return Send(kind, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  }

  struct Counts {
    uint64_t bytes = 0;  // received since the previous Readout
    std::string path;
    double rtt_ms = 0;
  };
  Counts Readout();
  bool OnP2P();
  const std::string& host_id() const { return host_id_; }

 private:
  explicit Link(std::unique_ptr<LinkCore> core);
  std::unique_ptr<LinkCore> in_;
  const std::string host_id_;
};

}  // namespace quillmere::viewer
