#pragma once
// One authenticated, sealed session with one phone, deck or viewer: its
// carrier, its keys, what the peer said of itself and asked of the picture,
// its frame window and the input it holds. Send is the only way anything
// sends a record to the peer.

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/context.h"
#include "core/base/event.h"
#include "core/base/json.h"
#include "core/base/loop.h"
#include "host/asks.h"
#include "host/bridge.h"
#include "host/link_input.h"
#include "host/peer.h"
#include "host/perf.h"
#include "host/records.h"
#include "host/screen/screen.h"
#include "host/video/video.h"
#include "host/window.h"
#include "net/store/store.h"
#include "net/wire/framer.h"
#include "net/wire/handshake.h"
#include "net/wire/moving.h"
#include "net/wire/record.h"

namespace quillmere::host {

// How a link travels.
enum class Path : int { kPort = 0, kRelay = 1, kDirect = 2 };

// The host part of a remote address ("host:port", "[v6]:port"): where a
// peer comes from, for what is counted per source.
std::string SourceOf(const std::string& remote);

class Link final : public Peer, public std::enable_shared_from_this<Link> {
 public:
  // What a link asks of the host around it.
  struct Env {
    base::Loop& loop;
    InputTarget& input;
    // STATUS's facts for this link (the picture's size and wait, the lock).
    std::function<StatusFacts(const Link&)> facts;
    // Told once when the link has ended, whatever ended it.
    std::function<void(Link&)> ended;
    // Told when the link object goes.
    std::function<void()> gone;
  };

  // The carrier's asynchronous ability is used when it has one; otherwise it
  // is wrapped so that it has.
  Link(Env env, std::unique_ptr<wire::Framer> framer, std::string remote, bool relayed);
  ~Link() override;

  // Seals and queues one record; refuses payloads over the protocol's
  // limit. A record that cannot be written ends the link.
  // The payload given in parts, one after another, copied once into the record.
  base::Status Send(uint8_t kind, std::initializer_list<std::span<const uint8_t>> parts) override;
  using Peer::Send;
  // Sends STATUS with the message (or the picture's wait) and the caller's keys; failures are not reported.
  void StatusWith(const std::optional<std::string>& message, const base::Json& extra = base::Json::object());
  // A raw frame before the keys exist (the handshake's hellos).
  void SendRaw(base::Bytes frame);
  // The next frame from the peer; fails when nothing arrives for `within`.
  void Read(base::Duration within, wire::Async::ReadDone done);
  void SetMaxFrame(int64_t n) { framer_->SetMaxFrame(n); }
  // The handshake's keys: records sealed from now on.
  void Established(const wire::Keys& keys, store::Device device);
  base::Result<wire::Opened> Open(base::Bytes frame);

  // Closes the carrier; the link then ends as its read fails.
  void Close();
  // Ends the link at once: closes the carrier (with code 3 for a failure,
  // where the carrier takes codes) and tells the host, once.
  void End(bool failed = false);
  // Ends the link after `after`, giving records already queued time to leave.
  void EndAfter(base::Duration after);
  bool Ended() const override { return life_.Done(); }
  const base::Context& life() const { return life_; }
  base::Loop::Strand& strand() { return strand_; }

  // The peer's name and address for logs.
  std::string Who() const override;
  // What pairing attempts are counted against: "relay", or the remote host.
  std::string PairingSource() const;
  const std::string& remote() const { return remote_; }
  std::string Name() const override;
  // The paired device's id as hex; empty before the handshake.
  std::string DeviceId() const override;
  std::string DeviceName() const override;
  // The peer's kind from CLIENT_INFO: "mac", "linux", or "" for a phone.
  std::string Kind() const;
  Path path() const { return static_cast<Path>(path_.load()); }
  bool RelayLimited() const;

  // The direct-path upgrade's hold on the link.
  // The relay carrier that can move to a direct path; null for other links.
  wire::Moving* moving() const { return moving_; }
  void MovedToDirect() { path_.store(static_cast<int>(Path::kDirect)); }
  void LiftLimits() { lifted_.store(true); }
  // Seals and writes the record and waits for the write; once it is
  // written runs `then`. The records sent meanwhile are sealed in order but
  // held, and leave after `then`: a send never waits for this write.
  base::Status SendThen(uint8_t kind, std::span<const uint8_t> payload, const std::function<void()>& then);
  // The handshake was a pairing (a code or CPace).
  std::atomic<bool> pairing{false};

  // What the peer said in CLIENT_INFO and SETTINGS.
  struct Intro {
    std::string name;
    std::string kind;  // "mac", "linux" or ""
  };
  void Introduce(const Intro& intro);
  // The client word of CLIENT_INFO: "mac" or "linux" for a computer's viewer, empty for a phone.
  std::string ClientKind() const override;
  Asks Asked() const;
  void SetAsks(Asks asks);
  void SetAskedDisplay(const std::string& uuid);
  std::atomic<bool> introduced{false};
  // The host closed this link in its handshake to make room for others.
  std::atomic<bool> dropped{false};
  std::atomic<bool> video_off{false};

  // The picture's frame window (frames.cpp).
  // stall: a window full this long starts afresh.
  base::Status SendFrame(int fallback_w, int fallback_h, const video::Frame& frame, base::Clock::time_point epoch,
                         bool watched, base::Duration stall);
  void ResetVideo();
  void FrameAck(uint32_t number);
  // The phone's last latency and the frames' smoothed round trip, in milliseconds.
  std::pair<int, double> Times() const;
  void SetLatency(int ms);

  // The pointer as the phone sees it.
  void SendCursor(bool visible, float x, float y);
  void SendShape(const screen::Shape& shape);

  // Set once the host has finished with the link's end.
  base::Event done;

  // A link the per-session host lent to this worker: records travel
  // unsealed, and the link never takes the picture or performs input.
  void MakePlain(store::Device device);
  bool plain() const { return plain_.load(); }
  void SetPath(Path p) { path_.store(static_cast<int>(p)); }
  // The worker bridge's hold on the link, under the bridge lock.
  Lent lent;
  // Whether the PASTE_TEXT being handled goes to the worker (set per record).
  std::atomic<bool> paste_to_worker{false};

  LinkInput& input() { return input_; }
  LinkPerf& perf() { return perf_; }
  // When the roster took the link.
  void Added() { added_ = base::Clock::now(); }
  base::Clock::time_point added() const { return added_; }

 private:
  struct SentAt {
    uint32_t number = 0;
    base::Clock::time_point at{};
    bool used = false;
  };
  base::Status TakeSlot(bool watched, base::Duration stall);
  void Acked(uint32_t number);
  void Wrote(const base::Status& st);
  // The record of SendThen has been written (or not): then, and the held records.
  void Switched(const base::Status& st, const std::function<void()>& then);
  void WriteLocked(base::Bytes record);

  Env env_;
  base::Loop::Strand strand_;
  std::unique_ptr<wire::Framer> framer_;
  wire::Moving* moving_;
  wire::Async* io_;
  const std::string remote_;
  base::Context life_ = base::Context::Background().Child();  // done once the link has ended
  std::atomic<int> path_{0};
  std::atomic<bool> lifted_{false};
  std::atomic<bool> told_{false};
  std::atomic<bool> plain_{false};

  // Writes: sealing order is sending order.
  std::mutex write_mu_;
  std::optional<wire::Record> tx_;
  bool switching_ = false;        // a SendThen record is being written
  std::vector<base::Bytes> held_;  // sealed meanwhile, in order
  std::optional<wire::Record> rx_;  // the read path's only

  // The link's other state.
  mutable std::mutex mu_;
  std::condition_variable_any slot_cv_;
  std::optional<store::Device> device_;
  Intro intro_;
  Asks asks_;
  base::Bytes sent_params_;
  uint32_t next_frame_ = 0;
  int slots_ = 0;
  bool freed_ = false;
  std::array<SentAt, 80> sent_at_{};
  RoundTrips trips_;
  int latency_ = 0;
  std::array<float, 3> cursor_{};  // x, y, visible last sent
  bool cursor_sent_ = false;
  base::Clock::time_point added_{};

  LinkPerf perf_;
  // Last, so that its scroll ticks stop before anything they call into goes.
  LinkInput input_;
};

}  // namespace quillmere::host
