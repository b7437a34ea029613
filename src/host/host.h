#pragma once
// The one object of a process that serves phones: a small core (the links'
// handshake and records, the roster, the serve loop) with services beside
// it, each owning its state: the screen adapter, the picture, the lock watch
// and the statistics. Features plug in through Feature. Everything waits on
// one event loop; an idle link costs no thread.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/loop.h"
#include "core/base/tasks.h"
#include "host/adapter.h"
#include "host/clip.h"
#include "host/config.h"
#include "host/feature.h"
#include "host/link.h"
#include "host/lock.h"
#include "host/picture.h"
#include "host/roster.h"
#include "host/screen/screen.h"
#include "host/stats.h"
#include "host/upgrade.h"
#include "net/store/store.h"
#include "net/wire/budget.h"
#include "net/wire/framer.h"
#include "net/wire/socket.h"

namespace quillmere::host {

// Whether a pairing source (an address, or "relay") is this computer itself.
bool FromHere(std::string_view source);

class Host : private InputTarget, private FeatureHost {
 public:
  // Reasons why no picture is made.
  static constexpr const char* kNoDesktop = Picture::kNoDesktop;
  static constexpr const char* kNoVideo = Picture::kNoVideo;
  static constexpr const char* kEncoder = Picture::kEncoder;
  static constexpr const char* kUnavailable = Picture::kUnavailable;
  static constexpr size_t kMaxHandshakes = Roster::kMaxHandshakes;

  // The screen is required; the store outlives the host.
  static std::unique_ptr<Host> NewOn(store::Store& store, std::shared_ptr<screen::Screen> scr, Config cfg);
  ~Host() override;

  // A feature joins before the host listens or serves; it is offered
  // records by its declared place, whatever the order features join in.
  void AddFeature(std::shared_ptr<Feature> feature);
  // A place whose kinds are taken with no feature there (one to come, or
  // one whose service this computer lacks).
  void Reserve(const Declared& declared) { features_.Reserve(declared); }
  // What each feature that joined declared, in the records' order.
  std::vector<Declared> Declarations() const { return features_.Declarations(); }

  // Listens for links on the address (":port" or "host:port") and serves each connection.
  base::Status Listen(const std::string& address);
  // Serves one link on the framer from now on and returns at once.
  std::shared_ptr<Link> Adopt(std::unique_ptr<wire::Framer> framer, const std::string& remote, bool relayed);
  // Serves one link on the framer; returns once it has ended.
  void Serve(std::unique_ptr<wire::Framer> framer, const std::string& remote, bool relayed);
  // A link on the framer, not yet served (for tests of what a link holds).
  std::shared_ptr<Link> NewLink(std::unique_ptr<wire::Framer> framer, const std::string& remote, bool relayed);

  // Names of the live links.
  std::vector<std::string> Linked();
  // How a peer is linked, as the assistant tools tell it: in the deck role,
  // as the picture's watcher, and over which path.
  struct PeerRole {
    bool deck = false, watcher = false;
    int path = 0;  // 0 the link port, 1 the relay, 2 the direct path
  };
  PeerRole RoleOf(const Peer& peer);
  // The screen's size in points, as the pointer knows it.
  std::pair<double, double> ScreenSize() { return DisplaySize(); }
  bool Streaming();
  // A link watches the picture or a deck link is open: restarts wait for it.
  bool InUse();
  // Ends every live link of the paired device.
  void Unlink(std::string_view device_id_hex);
  void SetPaused(bool on);
  bool Paused();
  // Ends all links (waiting a little for them) and stops the picture. Once it
  // returns no feature is called again, even by a link still ending.
  void Close();

  // The worker bridge. In the service's per-session host: serves one worker
  // over its pipe's two streams until the pipe ends, lending it every link.
  base::Status ServeWorker(std::unique_ptr<wire::Stream> r, std::unique_ptr<wire::Stream> w);
  // In the per-session host, before any link is served: the features its
  // worker runs, whose records the bridge carries (see CarriedFor).
  void LendKinds(std::span<const Declared> features);
  // In the user's worker: serves the links the per-session host lends until the pipe ends.
  base::Status Work(std::unique_ptr<wire::Stream> r, std::unique_ptr<wire::Stream> w);
  // In the worker: a feature's note for a phone's mailbox, carried to the
  // per-session host; done (if set) hears once whether it was left.
  void ForwardNote(workbridge::MailMsg note, std::function<void(bool)> done);

  // The port the first listener took (for tests that listen on port 0).
  int ListeningPort() const { return listen_port_.load(); }
  store::Store& Store() { return store_; }
  const Config& config() const { return cfg_; }
  // The link the picture goes to, when it asked for video (the one that hears the sound).
  std::shared_ptr<Peer> WatcherWithVideo() override;
  // The time the host started, from which records are stamped.
  base::Clock::time_point Started() const override { return start_; }

 private:
  Host(store::Store& store, std::shared_ptr<screen::Screen> scr, Config cfg);

  // The capability words of HELLO: the fixed ones, those of the abilities present, then the features'.
  std::vector<std::string> Caps() const;
  std::optional<RelayInfo> Relay() const;

  // Serving (serve.cpp): the handshake, then records until the link ends.
  void Start(const std::shared_ptr<Link>& link);
  struct Pairing;
  void Hello(const std::shared_ptr<Link>& link, base::Result<base::Bytes> frame);
  void Proof(const std::shared_ptr<Link>& link, const std::shared_ptr<Pairing>& pairing,
             base::Result<base::Bytes> frame);
  void Refuse(const std::shared_ptr<Link>& link, uint8_t code, const std::string& reason);
  void Admit(const std::shared_ptr<Link>& link);
  void ReadNext(const std::shared_ptr<Link>& link);
  void Ended(Link& link);
  // Calls into the features while the host is open; nothing once it has closed.
  template <class Fn>
  void ToFeatures(Fn fn) const {
    feature_calls_.Guard(std::move(fn))();
  }

  // The worker bridge (bridge_host.cpp, bridge_worker.cpp).
  std::vector<std::string> WorkerCaps(Link* link);
  void Delegate(const std::shared_ptr<Link>& link);
  void Undelegate(Link& link);
  // What the link is lent as, read under the bridge's lock.
  Lent LentOf(Link& link);
  void Tee(Link& link, uint8_t kind, std::span<const uint8_t> payload);
  bool WorkerPastes(Link& link);
  void PathToWorker(Link& link);
  // Tells the worker the standing of each lent link whose standing changed since it was last told.
  void RolesToWorker();
  // In the worker: the standings of a lent link, as the per-session host told them.
  void TakeRole(const std::shared_ptr<Link>& link, const workbridge::RoleMsg& role);
  void DropRole(const Link* link);
  // In the worker: asks the per-session host, which holds the screen, to follow the window for the link's phone.
  void FollowToHost(Link& link, const workbridge::FollowMsg& frame);
  void Relink();
  void WorkerMail(const std::shared_ptr<JoinedWorker>& worker, uint32_t number, std::span<const uint8_t> payload);
  void Heard(uint32_t number, bool there);
  store::Device Known(const std::string& device_hex);
  void ServePlain(const std::shared_ptr<Link>& link);
  void ReadPlain(const std::shared_ptr<Link>& link);
  void Later(std::function<void()> fn);

  // The records (received.cpp): features first, then the link's own.
  // record, when given, is the buffer that holds payload, which a feature that takes the record may keep.
  void Received(const std::shared_ptr<Link>& link, uint8_t kind, std::span<const uint8_t> payload,
                base::Bytes* record = nullptr);
  void ClientInfo(const std::shared_ptr<Link>& link, std::span<const uint8_t> payload);
  // Notes a device's name and kind in the pairing store off the loop.
  void Touch(const std::string& id, const std::string& name, const std::string& kind);
  void Settings(const std::shared_ptr<Link>& link, std::span<const uint8_t> payload);
  // An input record of the controlling link, handled now or once the screen's session opened.
  void Input(const std::shared_ptr<Link>& link, uint8_t kind, std::span<const uint8_t> payload);
  void SayPaused(const std::shared_ptr<Link>& link);
  // The link's performance numbers, summed up when it ends.
  void Speed(Link& link);

  // What input needs of the host.
  std::shared_ptr<screen::Session> Session() override { return adapter_.Session(); }
  screen::Screen& Screen() override { return *scr_; }
  void PointTo(screen::Input& in, double x, double y) override { adapter_.PointTo(in, x, y); }
  void PointBy(screen::Input& in, double dx, double dy) override { adapter_.PointBy(in, dx, dy); }
  std::pair<double, double> DisplaySize() override;
  double Scale() override { return adapter_.Scale(); }
  bool PointerAway() override { return adapter_.pointer().IsAway(); }
  void PointerOntoScreen() override { adapter_.PointerOntoScreen(); }
  const std::map<uint8_t, std::vector<uint32_t>>& Actions() override { return cfg_.actions; }
  base::Duration Uptime() override { return base::Clock::now() - start_; }

  // What features need of the host.
  std::shared_ptr<screen::Session> FeatureSession();
  std::shared_ptr<Peer> Watcher() override;
  bool Controls(const Peer& peer) override;
  base::Status TapKeys(const std::vector<uint32_t>& codes) override;
  base::Status TypeText(std::string_view text) override;
  void FollowWindow(const std::shared_ptr<Peer>& peer, int64_t x, int64_t y, int64_t w, int64_t h) override;
  base::Loop& loop() override { return loop_; }
  const base::Lifetime& life() override { return life_; }

  const Config cfg_;
  store::Store& store_;
  const std::shared_ptr<screen::Screen> scr_;
  const base::Clock::time_point start_;
  base::Loop& loop_;
  FeatureSet features_;
  // Every call into the features passes here: Close ends it, waiting for a
  // call in progress, and no feature is called after that.
  base::Lifetime feature_calls_;

  // Devices whose name and kind wait to be saved (the latest of each), and
  // whether a task is saving them.
  std::mutex touch_mu_;
  std::map<std::string, std::pair<std::string, std::string>> touches_;
  bool touching_ = false;

  // Background tasks that block (the pumps, typing into the lock screen, the
  // accept loops); handlers on the loop end with life_. Both are waited for
  // before the services below go.
  base::TaskGroup tasks_;
  base::Lifetime life_;
  ScreenAdapter adapter_;
  Picture picture_;
  LockWatch lock_;
  StatsWatch stats_;
  Roster roster_;
  Upgrade upgrade_;
  Workers work_;

  // Links served and not yet ended.
  std::mutex serving_mu_;
  std::condition_variable serving_cv_;
  int serving_ = 0;
  // Link objects not yet gone; shared, so a link that outlives the host can still say so.
  struct Objects {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
  };
  const std::shared_ptr<Objects> objects_ = std::make_shared<Objects>();
  bool closed_ = false;

  const std::shared_ptr<wire::FrameBudget> frames_ = std::make_shared<wire::FrameBudget>(cfg_.frame_budget);
  std::atomic<int> listen_port_{0};
  std::mutex listeners_mu_;
  std::vector<std::shared_ptr<wire::TcpListener>> listeners_;
  base::Context stopping_ = base::Context::Background().Child();
};

}  // namespace quillmere::host
