#pragma once
// The state and steps behind a Link, on its strand of the shared loop,
// shared with the parts that act on it from inside: the direct-path upgrade
// and the after-move watch.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/service.h"
#include "viewer/after_move.h"
#include "viewer/link.h"
#include "viewer/race.h"
#include "viewer/store.h"
#include "viewer/upgrade.h"

namespace quillmere::viewer {

// The host information a link or a pairing takes into the host's entry.
void ApplyHostInfo(const HostInfoFields& info, Host& entry);
// Whether a carrier's end was an orderly close rather than a failure.
bool IsCleanClose(const base::Error& err);

class LinkCore {
 public:
  LinkCore(std::string host_id, Store& store, LinkHandler& handler, LinkOptions options);
  ~LinkCore();

  void Start();
  void Stop(bool polite);
  base::Status Send(uint8_t kind, std::span<const uint8_t> payload);
  Link::Counts Readout();
  bool OnP2P();
  void CloseLink();
  void Moved(const std::string& path);
  uint64_t Micros() const;
  std::optional<base::Duration> RelayRTT();
  void StartWatch(const std::shared_ptr<DirectPath>& path, const std::string& key);
  PathMemory* Memory() { return &store.PathMemory(); }
  bool CanUpgrade() const { return path_setting != PathSetting::kRelayOnly && bool(open_direct); }

  const std::string host_id;
  Store& store;
  LinkHandler& h;
  const LinkOptions o;
  const PathSetting path_setting;
  const std::shared_ptr<relayaddr::List> relays;
  const NearbyEndpoints nearby;
  const OpenDirect open_direct;
  const base::Clock::time_point clock = base::Clock::now();
  const base::Context ctx = base::Context::Background().Child();

  // Queue under the write lock, for a record that must leave before a change
  // of carrier (which then comes under the same lock).
  base::Status QueueLocked(uint8_t kind, std::span<const uint8_t> payload, wire::Async::WriteDone done);

  // The write lock: the carrier and the sealer, so sealing order is sending order.
  std::mutex wmu;
  std::shared_ptr<wire::Framer> f;
  std::optional<wire::Record> tx;

 private:
  struct Carried;

  // The link's steps, on the strand: an attempt races the ways to the host
  // on a task, its winner is served, and after it the next attempt waits on
  // a timer.
  void Attempt();
  void Raced(const std::string& name, base::Result<Won> won);
  void Serve(Won won);
  void AfterServed(const Carried& c);
  void Wake();
  void Finish();
  // The served carrier's reads, records, timers and end.
  void ReadNext(const std::shared_ptr<Carried>& c);
  void Got(const std::shared_ptr<Carried>& c, base::Result<base::Bytes> frame);
  bool Dispatch(const std::shared_ptr<Carried>& c, uint8_t kind, std::span<const uint8_t> payload);
  void Ping(const std::shared_ptr<Carried>& c);
  void Listen(const std::shared_ptr<Carried>& c);
  void Tick(const std::shared_ptr<Carried>& c);
  void Probe(const std::shared_ptr<Carried>& c);
  void Probed(const std::shared_ptr<Carried>& c, base::Result<Won> won);
  void End(const std::shared_ptr<Carried>& c, std::optional<base::Error> err, std::string goodbye = {});
  void Left(const std::shared_ptr<Carried>& c);
  // Seals and queues one record; done (optional) hears how its write went.
  base::Status Queue(uint8_t kind, std::span<const uint8_t> payload, wire::Async::WriteDone done);
  void Report(LinkState s) { h.LinkState(s); }
  std::vector<std::string> Candidates(const Host& entry);
  std::function<base::Result<ClientHandshake>()> HandshakeFor(const Host& entry);
  bool HostInfo(std::span<const uint8_t> payload);
  void Pong(std::span<const uint8_t> payload);
  void Heard();
  void Framed();
  void EverySecond();
  void Watched(const std::shared_ptr<AfterMove>& a, const std::string& verdict);
  void LeftDirect(bool unplanned, const std::optional<base::Error>& err);

  // The state lock.
  std::mutex smu;
  std::shared_ptr<wire::Framer> live;
  std::string path;
  double rtt_ms = 0;
  int pongs = 0;
  std::deque<base::Duration> relay_rtts;
  bool takeover = false;
  std::shared_ptr<AfterMove> after;
  std::shared_ptr<FrameRate> fps;
  std::shared_ptr<DirectLink> direct;

  std::atomic<uint64_t> rx_bytes{0};

  std::mutex done_mu;
  std::condition_variable done_cv;
  bool started = false, done = false;

  // Races and probes: joined when the link goes.
  base::TaskGroup tasks;

  // The link's state between attempts and the served carrier, on the strand.
  int attempts = 0, refusals = 0;
  bool was_up = false;
  std::deque<base::Clock::time_point> shorts;
  std::shared_ptr<Carried> current;

  // Everything the link does runs on this strand of the shared loop; a
  // task exists only while a race, a close, or a direct path's gathering or
  // connect may block.
  base::Service service;
  base::Timer relink_timer{service}, ping_timer{service}, hearing_timer{service}, second_timer{service},
      probe_timer{service};
};

}  // namespace quillmere::viewer
