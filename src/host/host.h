#pragma once
// The one object of a process that serves phones: the pairing store, the
// screen, the roster of live links and the picture, which at any time goes to
// at most one link, the watcher.

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/tasks.h"
#include "host/asks.h"
#include "host/config.h"
#include "host/records.h"
#include "input/scroll.h"
#include "screen/screen.h"
#include "store/store.h"
#include "video/video.h"
#include "wire/framer.h"
#include "wire/record.h"
#include "wire/socket.h"

namespace quillmere::host {

class Host;

// Whether a pairing source (an address, or "relay") is this computer itself.
bool FromHere(std::string_view source);

// How a link travels.
enum class Path : int { kPort = 0, kRelay = 1, kDirect = 2 };

// One authenticated, sealed session with one phone, deck or viewer. Its Send
// is the only way anything sends a record to the peer.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(Host& host, std::unique_ptr<wire::Framer> framer, std::string remote, bool relayed);
  ~Link();

  // Seals and writes one record; refuses payloads over the protocol's limit.
  base::Status Send(uint8_t kind, std::span<const uint8_t> payload);
  base::Status Send(uint8_t kind, std::string_view payload) { return Send(kind, base::AsBytes(payload)); }
  // Sends STATUS with the message (or the picture's wait) and the caller's keys; failures are not reported.
  void StatusWith(const std::optional<std::string>& message, const base::Json& extra = base::Json::object());

  // The peer's name and address for logs.
  std::string Who();
  // What pairing attempts are counted against: "relay", or the remote host.
  std::string PairingSource() const;
  const std::string& remote() const { return remote_; }
  std::string Name();
  // The paired device's id as hex; empty before the handshake.
  std::string DeviceId() const;
  bool Ended() const { return life_.Done(); }
  Path path() const { return static_cast<Path>(path_.load()); }
  bool RelayLimited() const;

  // Lets go of every key and button this link holds down.
  void ReleaseAll();
  // Closes the carrier; the serve loop then ends the link.
  void CloseFramer();

 private:
  friend class Host;
  struct SentAt {
    uint32_t number = 0;
    base::Clock::time_point at{};
    bool used = false;
  };

  void Serve();
  base::Status Handshake();
  base::Status Refuse(uint8_t code, const std::string& reason);
  void Received(uint8_t kind, std::span<const uint8_t> payload);
  void ClientInfo(std::span<const uint8_t> payload);
  void Settings(std::span<const uint8_t> payload);
  void SayPaused();
  void ReplacedBy(const std::shared_ptr<Link>& next);
  base::Result<base::Bytes> ReadWithin(base::Duration silence);

  // Input from the controlling link (input.cpp).
  void Input(uint8_t kind, std::span<const uint8_t> payload);
  void Button(uint8_t button, bool down);
  void Key(uint16_t mac, uint8_t state, uint32_t flags);
  void Scroll(uint8_t phase, uint8_t momentum, float dx, float dy);
  void Action(uint8_t action);
  void TypeText(std::string_view text);
  void Tap(const std::vector<uint32_t>& codes);
  bool ClicksElsewhere(uint8_t button, bool down);
  // The scroll smoother's output: steps quantised with carry_, then Scroll on the input.
  void AxisOut(bool end, double x, double y);
  std::unique_ptr<input::ScrollSmoother> NewScroller();

  // The lock screen (lock.cpp).
  void Unlock(std::string text);

  // Statistics and telemetry (stats.cpp).
  void Telemetry(std::span<const uint8_t> payload);

  // The picture's frame window.
  base::Status SendFrame(int fallback_w, int fallback_h, const video::Frame& frame);
  base::Status TakeSlot();
  int Window();
  void ResetVideo();
  void Acked(uint32_t number);
  void FrameAck(uint32_t number);
  Asks Asked();

  Host& h_;
  std::unique_ptr<wire::Framer> f_;
  const std::string remote_;
  base::Context life_;  // done once the link has ended
  std::atomic<int> path_{0};
  std::atomic<bool> lifted_{false};
  bool pairing_ = false;
  std::list<std::shared_ptr<Link>>::iterator hs_at_;  // in the host's handshaking_, under hs_mu_
  bool in_handshake_ = false;

  std::mutex nmu_;  // name_, kind_
  std::string name_;
  std::string kind_;

  std::mutex wmu_;  // writes, tx_, sent_params_, next_frame_
  std::optional<wire::Record> tx_;
  base::Bytes sent_params_;
  uint32_t next_frame_ = 0;
  std::optional<wire::Record> rx_;  // the serve task's only
  std::optional<store::Device> device_;

  std::mutex slot_mu_;  // frames in flight, and whether a place may have become free
  std::condition_variable_any slot_cv_;
  int slots_ = 0;
  bool freed_ = false;

  std::atomic<bool> introduced_{false};
  std::atomic<bool> super_command_{false};
  std::atomic<bool> by_place_{false};
  std::atomic<bool> video_off_{false};

  std::mutex amu_;
  Asks ask_;

  std::mutex smu_;  // round trips
  std::array<SentAt, 80> sent_at_{};
  double rtt_ = 0;
  double best_rtt_ = 0;
  int latency_ = 0;  // the phone's last reported latency, ms

  std::mutex imu_;  // held input
  std::map<uint16_t, std::vector<uint32_t>> keys_;
  std::set<uint32_t> buttons_;
  bool caps_on_ = false;
  std::set<uint8_t> dropped_;  // button bytes whose press was swallowed

  // Scrolling: the wheel fractions carried between steps (touched only from
  // the smoother's output, under its lock) and the smoother itself, last so
  // that its ticker stops before anything it calls into goes.
  std::array<double, 2> carry_{};
  std::unique_ptr<input::ScrollSmoother> scroller_ = NewScroller();
};

class Host {
 public:
  // Reasons why no picture is made.
  static constexpr const char* kNoDesktop = "no_desktop";
  static constexpr const char* kNoVideo = "no_video";
  static constexpr const char* kEncoder = "encoder";
  static constexpr const char* kUnavailable = "unavailable";

  // The screen is required; the store outlives the host.
  static std::unique_ptr<Host> NewOn(store::Store& store, std::shared_ptr<screen::Screen> scr, Config cfg);
  ~Host();

  // Listens for links on the address (":port" or "host:port") and serves each
  // connection on a task of its own.
  base::Status Listen(const std::string& address);
  // Runs one link on the framer until it ends, on the caller's task.
  void Serve(std::unique_ptr<wire::Framer> framer, const std::string& remote, bool relayed);

  // Names of the live links.
  std::vector<std::string> Linked();
  bool Streaming();
  // Ends every live link of the paired device.
  void Unlink(std::string_view device_id_hex);
  void SetPaused(bool on);
  bool Paused();
  // Ends all links (waiting at most 1 s for them) and stops the picture.
  void Close();

  // The port the first listener took (for tests that listen on port 0).
  int ListeningPort() const { return listen_port_.load(); }
  store::Store& Store() { return store_; }
  const Config& config() const { return cfg_; }

  // The largest number of links still in their handshake; a new one closes the oldest.
  static constexpr int kMaxHandshakes = 64;

 private:
  friend class Link;
  Host(store::Store& store, std::shared_ptr<screen::Screen> scr, Config cfg);

  void Spawn(std::function<void()> fn) { tasks_.Spawn(std::move(fn)); }
  std::optional<RelayInfo> Relay() const { return PhoneRelay(cfg_.relay, store_.Room()); }
  std::vector<std::string> Caps() const { return {}; }
  base::Duration Uptime() const { return base::Clock::now() - start_; }

  // Roster.
  enum class Admission { kAdded, kPaused, kClosing };
  Admission Add(const std::shared_ptr<Link>& link);
  void Remove(const Link* link);
  std::vector<std::shared_ptr<Link>> Matching(const std::function<bool(Link&)>& test = {});

  // The picture.
  std::shared_ptr<screen::Session> Session();
  bool Watching(const Link* link);
  bool StreamingTo(const Link* link);
  bool Current(int64_t gen);
  bool Controls(const Link* link);
  bool Watch(const std::shared_ptr<Link>& link);
  void NoPicture(std::unique_lock<std::mutex>& mu, const std::shared_ptr<Link>& link, const std::string& reason);
  void Pump(std::shared_ptr<Link> link, std::shared_ptr<video::Encoder> enc, int64_t gen);
  void FirstFrame(int64_t gen);
  void Keyframe(const std::shared_ptr<Link>& link);
  void Pause(const Link* link);
  void Unwatch(const Link* link);
  void StopEncoderLocked();
  void Replace(const std::shared_ptr<Link>& previous, const std::shared_ptr<Link>& next);
  void StepAside();
  std::string InUseBesides(const std::string& device_id);

  // What the phone is told of the picture's waits.
  void PictureWaits(const std::string& reason);
  void PictureStuck(const std::string& reason);
  void TellWaits();
  StatusFacts Facts(const Link* link);

  // Input: the pointer as the phone moves it (input.cpp).
  void PointTo(screen::Input& in, double x, double y);
  void PointBy(screen::Input& in, double dx, double dy);

  // The lock screen (lock.cpp): tells the watcher of each change.
  void LockLoop(screen::Locker& locker, bool locked);

  // Statistics (stats.cpp).
  void StatsRequest(Link* link, bool on);
  void SampleStats();
  base::Json StreamInfo(Link& link);

  // The pointer model: where the phone last put the pointer, and the screen's size.
  struct Pointer {
    std::mutex mu;
    double x = 0, y = 0;
    int w = 0, h = 0;
  };

  Config cfg_;
  store::Store& store_;
  std::shared_ptr<screen::Screen> scr_;
  const base::Clock::time_point start_;
  const base::Duration silence_ = std::chrono::seconds(8);
  const base::Duration retry_ = std::chrono::seconds(1);
  base::Context life_ = base::Context::Background().Child();
  Pointer ptr_;

  std::mutex rmu_;  // remote_, remote_err_
  std::shared_ptr<screen::Session> remote_;
  std::optional<base::Clock::time_point> remote_err_;

  std::mutex mu_;  // the picture lock
  std::shared_ptr<Link> watcher_;
  std::set<std::shared_ptr<Link>> decks_;
  std::shared_ptr<video::Encoder> enc_;
  int64_t gen_ = 0;
  base::Clock::time_point started_{};
  bool key_later_ = false;
  int failures_ = 0;
  int blank_ = 0;
  int64_t sent_gen_ = -1;
  int kbps_ = 0;

  std::mutex real_mu_;  // the picture's wait and stuck reasons
  std::string wait_;
  std::string stuck_;
  std::mutex telling_;

  // Statistics: the links that asked for SYSTEM_STATS, whether the sampling
  // task runs, and what the picture sent in the last second.
  struct StatsWatch {
    std::mutex mu;
    std::set<std::shared_ptr<Link>> watchers;
    bool running = false;
  };
  struct Meter {
    std::mutex mu;
    std::deque<std::pair<base::Clock::time_point, int64_t>> sent;  // oldest first
    void Add(int64_t bytes);
    // Frames and megabits of the last second.
    std::pair<int, double> Rate();
  };
  // Size and codec of the last frame sent, under mu_.
  struct PictureSent {
    int w = 0, h = 0;
    bool hevc = false;
  };
  StatsWatch stats_;
  Meter meter_;
  PictureSent picture_;

  std::mutex roster_mu_;
  std::set<std::shared_ptr<Link>> links_;
  bool paused_ = false;
  bool closing_ = false;  // set by Close: no link joins any more

  std::mutex life_mu_;
  bool closed_ = false;

  // Links still in their handshake, oldest first.
  std::mutex hs_mu_;
  std::list<std::shared_ptr<Link>> handshaking_;
  void EndHandshake(Link* link);
  std::atomic<int> listen_port_{0};
  std::mutex listeners_mu_;
  std::vector<std::shared_ptr<wire::TcpListener>> listeners_;

  base::TaskGroup tasks_;  // last: its destructor waits for every task before the fields above go
};

}  // namespace quillmere::host
