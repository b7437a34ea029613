#pragma once
// One attempt at a direct path on one side: its own UDP socket, a fresh
// self-signed identity, a QUIC transport on the socket, and, once a
// connection is chosen, a Framer over that connection's one stream. Its
// frames are read and written on the transport's loop when asked
// asynchronously, so a chosen path costs no thread of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/loop.h"
#include "net/direct/description.h"
#include "net/direct/gather.h"
#include "net/direct/identity.h"
#include "net/direct/quic.h"
#include "core/base/tasks.h"
#include "net/direct/udp_socket.h"
#include "core/netif/netif.h"
#include "net/stun/stun.h"
#include "net/wire/framer.h"

namespace quillmere::direct {

// 1 is the host (it listens and accepts one stream), anything else the client.
using Role = int;
inline constexpr Role kClient = 0;
inline constexpr Role kHost = 1;
std::string RoleText(Role role);

// Sentinels of the framer; also testable when wrapped.
const base::Error& ErrOtherSideClosed();   // "direct: the other side closed the path"
const base::Error& ErrOtherSideGaveUp();   // "direct: the other side gave up on the link"
const base::Error& ErrNothingCame();       // "direct: nothing came for the idle timeout"
const base::Error& ErrNoProgress();        // "direct: a write made no progress"
const base::Error& ErrNotChosen();         // "direct: no path chosen yet"

// Close codes of the path's QUIC connections.
inline constexpr uint64_t kCloseClosed = 0;
inline constexpr uint64_t kCloseLostRace = 1;
inline constexpr uint64_t kCloseNoProgress = 2;
inline constexpr uint64_t kCloseGaveUp = 3;

inline constexpr int64_t kMaxFrame = 33'554'432;

// The path's timings; zero or less takes the default. Set only inside the
// component.
struct Timing {
  std::chrono::nanoseconds attempt{}, resolve{}, stun_wait{}, stun_grace{}, stun_resend{};
  std::chrono::nanoseconds handshake_idle{}, idle{}, keep_alive{}, write{};
  bool reno = false;  // the transport's own controller instead of BBR
  // Tests only: bind 127.0.0.1 (the path itself never offers loopback), and
  // drop this share of sent QUIC datagrams.
  bool loopback = false;
  double drop_sent = 0;
  std::shared_ptr<std::atomic<bool>> mute;
  // Tests only: the interfaces gathering lists (nullopt: they cannot be listed).
  std::function<std::optional<std::vector<netif::Interface>>()> interfaces;
};

// A hole-punch datagram starts with these four bytes.
inline constexpr uint8_t kPunchMagic[4] = {'*', 'Q', 'M', 'P'};
// Punches go this often in an attempt's first second, then this often.
inline constexpr std::chrono::milliseconds kPunchFast{100}, kPunchSlow{250};

struct Options {
  Role role = kClient;
  // Gets every log line, "direct: " first; absent: the path logs nothing.
  std::function<void(std::string_view line)> logf;
  std::optional<std::vector<Endpoint>> local_addrs;
  std::optional<std::vector<std::string>> stun;
  std::unique_ptr<UdpSocket> conn;
  Timing timing;
};

struct Stats {
  std::chrono::nanoseconds rtt{0};
  uint64_t sent = 0, recv = 0, packets = 0, lost = 0;
  bool v6 = false;
  std::string local, remote;
};

class Path final : public wire::Framer, public wire::ClosesWithCode, public wire::CountsReceived, public wire::Async {
 public:
  static base::Result<std::unique_ptr<Path>> Open(Options options);
  ~Path() override;

  // Close with code 0.
  base::Status Close() override;
  // The first call closes, with reason "closed" for 0 and "gave up" else.
  base::Status CloseWith(uint64_t code) override;
  uint64_t Received() override { return recv_.load(); }
  Stats GetStats();

  base::Result<base::Bytes> ReadFrame() override;
  base::Status WriteFrame(std::span<const uint8_t> body) override;
  base::Status SetReadDeadline(base::Clock::time_point t) override;
  void SetMaxFrame(int64_t n) override;
  wire::ClosesWithCode* AsClosesWithCode() override { return this; }
  wire::CountsReceived* AsCountsReceived() override { return this; }
  wire::Async* AsAsync() override { return this; }

  // Their completions run in order on a strand of the shared loop, never on
  // the transport's. A write that fails closes the path, as WriteFrame does.
  void ReadFrameAsync(base::Duration within, ReadDone done) override;
  void WriteFrameAsync(base::Bytes body, WriteDone done) override;
  size_t Queued() override { return queued_.load(); }

  // This side's description: its fingerprint, candidates and NAT kind. Once.
  base::Result<std::string> Gather(const base::Context& wait);
  // Punches and races connections to the other side's candidates until one
  // connection and its stream are chosen. Once, after Gather.
  base::Status Connect(const base::Context& wait, std::span<const uint8_t> description);

  const Fingerprint& fp() const { return id_->fp(); }
  uint16_t port() const { return port_; }

  // One connection straight to a known address of the other side (client),
  // or the next one from it (host), made the chosen path after both sides'
  // path hello. Connect does this per candidate; alone it is the loopback
  // test mode.
  base::Status ChooseDialed(const Endpoint& to, const Fingerprint& pin, const base::Context& ctx);
  base::Status ChooseAccepted(const Fingerprint& pin, const base::Context& ctx);

 private:
  explicit Path(Options options);
  struct StunQueue;
  struct Attempt;
  struct ChosenPath;

  // Gathering (gather.cpp).
  Endpoint SocketAddr() const;
  std::vector<Endpoint> StunServers(const base::Context& wait, const std::vector<Endpoint>& addrs);
  std::vector<StunAnswer> AskStun(const base::Context& wait, const std::vector<Endpoint>& addrs);
  void OnDatagram(std::span<const uint8_t> datagram, const Endpoint& from);
  void OnStun(std::span<const uint8_t> datagram);
  // Connecting (connect.cpp).
  void OnPunch(const Endpoint& from);
  void Punch(const std::shared_ptr<Attempt>& a);
  void Dial(const std::shared_ptr<Attempt>& a, const Endpoint& to, const std::string& kind);
  void Learned(const std::shared_ptr<Attempt>& a, const Endpoint& from);
  void AcceptAll(const std::shared_ptr<Attempt>& a);
  void AwaitStream(const std::shared_ptr<Attempt>& a, std::shared_ptr<Connection> conn);
  bool Spawn(const std::shared_ptr<Attempt>& a, std::function<void()> fn);
  std::string LocalKindLocked(const Endpoint& other) const;

  ConnectionConfig QuicConfig(const Fingerprint& pin) const;
  base::Status Choose(std::shared_ptr<Connection> conn, std::shared_ptr<Stream> stream, const char* local,
                      const char* remote);
  struct Chosen {
    std::shared_ptr<Stream> stream;
    int64_t max_frame = 0;
  };
  base::Result<Chosen> PathStream();
  base::Error ClosedError() const;
  base::Status WritePieces(Stream& s, std::span<const uint8_t> data);
  base::Error StreamErr(const base::Error& e);
  std::optional<base::Error> EndOf(const base::Error& e);
  base::Error End(base::Error e);
  // The answer to a failed write; it closes the path with "gave up".
  base::Error WriteFailed(const base::Error& e);
  // The path's end without the wait for its tasks: closed, its chosen
  // connection closed with code. The first call stands.
  void Shut(uint64_t code);
  void Logf(std::string_view line) const;

  // The asynchronous reads and writes (path_async.cpp), on the transport's loop.
  void ContinueRead();
  void FinishRead(base::Result<base::Bytes> frame);
  void ArmReadTimer(uint64_t gen, base::Duration within);
  void ContinueWrites();
  void FailWrites(const base::Error& e);
  void ArmWriteTimer();

  Options o_;
  Timing t_;
  std::unique_ptr<UdpSocket> conn_;
  std::unique_ptr<Transport> tr_;
  std::shared_ptr<Identity> id_;
  uint16_t port_ = 0;
  base::Context ctx_ = base::Context::Background().Child();

  std::mutex stun_mu_;
  std::map<stun::TxID, std::shared_ptr<StunQueue>> stun_pending_;

  std::mutex mu_;
  bool closed_ = false, gathered_ = false, tried_ = false;
  std::vector<Candidate> local_;
  std::shared_ptr<Attempt> attempt_;
  std::shared_ptr<Connection> chosen_;
  std::shared_ptr<Stream> stream_;
  std::string kinds_[2];
  base::Clock::time_point deadline_{};
  int64_t max_frame_ = kMaxFrame;
  bool close_once_ = false, torn_down_ = false;
  std::optional<base::Error> ended_;

  std::mutex rmu_;
  struct PartialFrame {
    uint8_t head[4] = {};
    size_t head_n = 0;
    base::Bytes body;
    size_t body_n = 0;
    bool sized = false;
  } read_;
  std::optional<base::Error> read_err_;
  // The asynchronous read, under rmu_.
  struct PendingRead {
    uint64_t gen = 0;
    ReadDone done;
    base::Duration within{};
    uint64_t seen = 0;  // bytes received when the limit last began
  };
  std::optional<PendingRead> read_async_;
  uint64_t read_gen_ = 0;
  boost::asio::steady_timer read_timer_{TransportLoop()};
  std::mutex wmu_;
  // The asynchronous writes, under their own lock (a failed WriteFrame
  // closes the path under wmu_).
  std::mutex async_wmu_;
  struct PendingWrite {
    uint8_t head[4] = {};
    base::Bytes body;
    size_t at = 0;  // of head and body
    WriteDone done;
  };
  std::deque<PendingWrite> writes_;
  base::Clock::time_point progressed_{};  // the last byte the stream took
  uint64_t write_gen_ = 0;
  bool write_timer_armed_ = false;
  boost::asio::steady_timer write_timer_{TransportLoop()};
  std::atomic<size_t> queued_{0};
  const base::Loop::Strand done_on_ = base::Loop::Shared().NewStrand();
  std::atomic<uint64_t> sent_{0}, recv_{0};
  // The handlers of the asynchronous reads and writes.
  base::Lifetime life_;
  // The path's tasks: every task of an attempt. Last, so that they end
  // before anything they use goes.
  base::TaskGroup tasks_;
};

}  // namespace quillmere::direct
