/*
 * Runs QUIC connections, each carrying one stream, over a single UDP socket with ngtcp2 and
 * GnuTLS, and admits a peer by the fingerprint of its certificate. Pump, on the loop, reads
 * datagrams, routes them by connection ID to a ConnState, handles expired timers and writes
 * packets into a burst that it sends after releasing the lock. Stream calls copy bytes to and from
 * the connection's buffers under that same lock and poke the pump when there is work for it.
 * Callbacks from ngtcp2 run inside these locked calls, record the news and stir waiting callers. A
 * connection leaves through End, which keeps its first error.
 */
#include "net/direct/quic.h"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/format.h"
#include "core/base/loop.h"
#include "net/direct/quic_congestion.h"
#include "net/wire/framer.h"

namespace quillmere::direct {

bbr::Time MonotonicNow() {
  // The origin lies an hour before the first call, so the clock starts near 3,600,000,000,000 ns
  // and code that subtracts a short span from an early time doesn't fall below zero.
  static const auto origin = std::chrono::steady_clock::now() - std::chrono::hours(1);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - origin).count();
}

const base::Error& ErrIdleTimeout() {
  // Allocated once and not freed, so the reference stays valid even while other static objects are
  // being destroyed. The other two sentinels do the same.
  static const base::Error& e = *new base::Error(base::Error::Sentinel("timeout: no recent network activity"));
  return e;
}
const base::Error& ErrHandshakeTimeout() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("timeout: handshake did not complete in time"));
  return e;
}
const base::Error& ErrPinMismatch() {
  static const base::Error& e = *new base::Error(
      base::Error::Sentinel("direct: the other side's certificate isn't the one its description named"));
  return e;
}

namespace {

// Short-header packets carry no length for their connection ID, so OnDatagram has to assume this
// one. IDs handed to the other side must therefore have this length.
constexpr size_t kCidLen = 16;
// The receive window, 16 MiB, for the stream and the whole connection alike. It also bounds how
// much unread data can pile up, because ReadNow gives window back only for bytes the caller took.
constexpr uint64_t kWindow = 16 << 20;
constexpr size_t kSendBuffer = 16 << 20;  // queued and unacknowledged stream bytes
// Flush finds a chunk by dividing a stream offset by this size, so each chunk but the last must be
// full.
constexpr size_t kChunk = 64 << 10;
// The room set aside for each packet; a burst of 64 takes 96000 bytes.
constexpr size_t kMaxPacket = 1500;
// Packets written in one burst and handed to the socket together.
constexpr size_t kBurst = 64;
// Read at once: a burst of about as many packets, so that acknowledgements
// go out while a longer one is still arriving.
constexpr size_t kReadBuffer = 128 << 10;
// The longest this side holds back an acknowledgement, as the other side is
// told. It is part of the other side's probe timeout: a sender whose window
// is full and whose last acknowledgement was lost waits that long before it
// probes, so under loss the library's 25 ms stalled the path every few
// hundred packets (5 ms still cost about 8% of the time at 5% loss). The
// library acknowledges within an eighth of a round trip when that is sooner;
// a packet sent anyway carries the acknowledgement with it.
constexpr ngtcp2_duration kMaxAckDelay = 1 * NGTCP2_MILLISECONDS;

// A piece of the send queue: offset is the stream position of its first byte, len how much is
// filled. ngtcp2 keeps pointers into data for retransmission instead of copying it, so the storage
// must neither move nor be reused before its bytes are acknowledged.
struct Chunk {
  uint64_t offset = 0;
  size_t len = 0;
  std::unique_ptr<uint8_t[]> data;
};

ngtcp2_sockaddr_in6 SockAddr(const Endpoint& e) {
  ngtcp2_sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  // Swaps the port into network byte order: 443 is 0x01bb and becomes 0xbb01, which a
  // little-endian machine stores as 01 bb.
  sa.sin6_port = uint16_t((e.port >> 8) | (e.port << 8));
  std::memcpy(&sa.sin6_addr, e.ip.data(), 16);
  return sa;
}

}  // namespace

// One connection; every field is guarded by the transport's lock.
struct ConnState {
  TransportCore* core = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  // The TLS session holds a pointer to this member, so a ConnState must stay at its address; it is
  // created by make_shared and not moved.
  ngtcp2_crypto_conn_ref ref{};
  ConnectionConfig config;
  std::unique_ptr<CongestionHook> hook;
  bool server = false;
  Endpoint remote;
  ngtcp2_sockaddr_in6 local_sa{}, remote_sa{};
  // Points into the two addresses above, which must live as long as it does.
  ngtcp2_path path{};
  std::vector<std::string> cids;  // routed to this connection

  bool handshake_done = false;
  // Set by VerifyPeer so that ReadPacket can report a pin mismatch, which the library's error code
  // alone would not tell apart from other TLS failures.
  bool pin_failed = false;
  bool closed = false;
  base::Error error;  // why it closed
  uint64_t packets_sent = 0;

  // The one stream.
  int64_t stream_id = -1;
  // Whether a Stream for it was already handed out; AcceptStream gives it out once.
  bool stream_taken = false;
  base::Bytes recv;
  // The bytes of recv before this position were read already, those from it on are still to be
  // read.
  size_t recv_pos = 0;
  bool fin = false, reset = false;
  std::deque<Chunk> chunks;
  std::vector<std::unique_ptr<uint8_t[]>> spare;  // chunks' storage for reuse
  uint64_t unannounced = 0;  // bytes read since the pump last looked
  // Stream offsets with acked <= sent <= end. From acked to sent the bytes are in flight, from
  // sent to end they wait for Flush, and end - acked is what fills the send buffer.
  uint64_t acked = 0, sent = 0, end = 0;
  // The default time point stands for no deadline.
  base::Clock::time_point read_deadline{}, write_deadline{};
  // Callers of TryRead and TryWrite waiting for news.
  std::function<void()> read_waiter, write_waiter;

  ~ConnState() {
    // The body runs before the members are destroyed, so the congestion hook and the chunks that
    // conn points to outlive it.
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
};

// Packets waiting for the socket, laid end to end, all to one peer; the
// connection writes each straight into its place.
struct Outgoing {
  Endpoint to;
  std::unique_ptr<uint8_t[]> buf{new uint8_t[kBurst * kMaxPacket]};
  size_t used = 0;
  std::vector<uint16_t> sizes;

  bool Full() const { return sizes.size() >= kBurst; }
  // Needs a burst that isn't full: with 63 packets at most 94500 bytes are used, which leaves just
  // enough for one more.
  std::span<uint8_t> Room() { return {buf.get() + used, kMaxPacket}; }
  std::span<const uint8_t> Packed() const { return {buf.get(), used}; }
  void Clear() {
    used = 0;
    sizes.clear();
  }
};

// The transport's state, under mu, and its work on the loop (Pump), which
// makes the socket's calls and the handlers' outside the lock, so that
// readers and writers of the streams never wait on the system.
struct TransportCore {
  UdpSocket* socket = nullptr;
  TransportTesting testing;
  Transport::DatagramHandler on_datagram;
  std::mt19937_64 drop_rng{std::random_device{}()};
  std::mutex mu;
  // Shared by dialers, accepters, readers and writers of every connection, so it is notified with
  // notify_all and each waiter checks its own condition again.
  std::condition_variable_any cv;
  bool closed = false;
  // One connection has several entries, one for each ID the other side may address it by.
  std::map<std::string, std::shared_ptr<ConnState>> by_cid;
  std::vector<std::shared_ptr<ConnState>> conns;
  bool listening = false;
  ConnectionConfig listen_config;
  // Server connections whose handshake is done, waiting for Accept.
  std::deque<std::shared_ptr<ConnState>> accepted;
  Outgoing out;  // written under the lock, sent by the pump outside it
  bool stirred = false;  // a stream's reader or writer has something new
  bool pumping = false;  // the pump holds the lock: what is written now it sends itself
  std::vector<std::function<void()>> due;  // waiters to call once the lock is let go

  // The loop's own.
  boost::asio::steady_timer timer{TransportLoop()};  // the connections' next expiry
  ngtcp2_tstamp timer_at = UINT64_MAX;                // when it fires; none set
  bool watching = false, socket_failed = false;
  // The entries of got are positions in this buffer, so both hold only until the next ReceiveMany.
  // Only the pump uses them.
  base::Bytes buf = base::Bytes(kReadBuffer);
  std::vector<UdpSocket::Received> got;
  // Swapped with out under the lock, so that the loop can send it while other tasks fill the other
  // one.
  Outgoing sending;

  std::atomic<bool> poked{false};
  base::Lifetime life;  // of the handlers on the loop

  // Wakes the waiters of c's stream (and blocked callers) for news.
  void Stir(ConnState& c);
  // A pump soon, from any task.
  void Poke();
  void Pump();
  void OnDatagram(std::span<const uint8_t> data, const Endpoint& from, ngtcp2_tstamp now);
  void ReadPacket(ConnState& c, std::span<const uint8_t> data, const Endpoint& from, ngtcp2_tstamp now);
  // Writes what the connection may send now; true when a full burst waits
  // and the connection has more.
  bool Flush(ConnState& c, ngtcp2_tstamp now);
  // Room for the connection's next packet in the burst, which Commit then
  // counts in (or drops, as tests ask).
  std::span<uint8_t> Room(ConnState& c);
  void Commit(ConnState& c, size_t n);
  void SendPacket(ConnState& c, std::span<const uint8_t> pkt);
  // Sends nothing itself; CloseLocally first writes the packet that tells the other side and then
  // comes here.
  void End(ConnState& c, base::Error why);
  void CloseLocally(ConnState& c, const ngtcp2_connection_close_error& ccerr, base::Error why, ngtcp2_tstamp now);
  void Route(ConnState& c, const uint8_t* cid, size_t len);
  void Unroute(const uint8_t* cid, size_t len);
  base::Result<std::shared_ptr<ConnState>> NewConn(bool server, const Endpoint& remote, const ConnectionConfig& config,
                                                   const ngtcp2_pkt_hd* hd, ngtcp2_tstamp now);
};

namespace {

// The pointer given to ngtcp2 when the connection was made. The callbacks below run inside ngtcp2
// calls made with the lock held, so they touch the state directly and must not lock mu again.
ConnState* Of(void* user) { return static_cast<ConnState*>(user); }

ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn; }

void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { base::SecureRandom({dest, len}); }

int GetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  base::SecureRandom({cid->data, cidlen});
  cid->datalen = cidlen;
  base::SecureRandom({token, NGTCP2_STATELESS_RESET_TOKENLEN});
  ConnState* c = Of(user);
  // Routed before the other side hears of the ID, so the first packet that uses it already finds
  // the connection.
  c->core->Route(*c, cid->data, cid->datalen);
  return 0;
}

int RemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  // The key stays in the connection's own list; End looks each one up again and passes over those
  // that are gone.
  Of(user)->core->Unroute(cid->data, cid->datalen);
  return 0;
}

int HandshakeCompleted(ngtcp2_conn*, void* user) {
  // Just a flag: OnDatagram compares it before and after reading the packet and then queues the
  // connection or wakes the dialer.
  Of(user)->handshake_done = true;
  return 0;
}

int StreamOpen(ngtcp2_conn*, int64_t stream_id, void* user) {
  ConnState* c = Of(user);
  // The first bidirectional stream the other side opens becomes the path's; later ones are left
  // aside.
  if (c->stream_id < 0 && ngtcp2_is_bidi_stream(stream_id)) {
    c->stream_id = stream_id;
    c->core->Stir(*c);
  }
  return 0;
}

int RecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                   size_t datalen, void* user, void*) {
  ConnState* c = Of(user);
  if (stream_id != c->stream_id) {
    // Not the path's stream: let its data count against nothing.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
  }
  // What was read goes once all of it was read, or once it is much.
  if (c->recv_pos == c->recv.size()) {
    c->recv.clear();
    c->recv_pos = 0;
  } else if (c->recv_pos >= kChunk * 16) {
    // The remainder has to be moved to the front, so this waits until 1 MiB was read instead of
    // moving it for each small read.
    c->recv.erase(c->recv.begin(), c->recv.begin() + ptrdiff_t(c->recv_pos));
    c->recv_pos = 0;
  }
  // data is valid only during the callback, so it is copied.
  c->recv.insert(c->recv.end(), data, data + datalen);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) c->fin = true;
  c->core->Stir(*c);
  return 0;
}

int AckedStreamDataOffset(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen, void* user, void*) {
  ConnState* c = Of(user);
  if (stream_id != c->stream_id) return 0;
  c->acked = std::max(c->acked, offset + datalen);
  c->core->Stir(*c);
  // A chunk goes once it is full and wholly acknowledged. With acked at 70000 the chunk at 0 goes,
  // since 65536 <= 70000, and the one at 65536 stays. A partly filled last chunk stays even when
  // acknowledged, because WriteNow appends to it.
  while (!c->chunks.empty() && c->chunks.front().offset + kChunk <= c->acked &&
         c->chunks.front().len == kChunk) {
    // Up to 8 buffers, 512 KiB, are kept for WriteNow; beyond that they are freed.
    if (c->spare.size() < 8) c->spare.push_back(std::move(c->chunks.front().data));
    c->chunks.pop_front();
  }
  return 0;
}

int StreamClose(ngtcp2_conn*, uint32_t, int64_t stream_id, uint64_t, void* user, void*) {
  ConnState* c = Of(user);
  // A stream that closes without its end having been seen was cut short, so readers get an error
  // and not a normal end.
  if (stream_id == c->stream_id && !c->fin) c->reset = true;
  c->core->Stir(*c);
  return 0;
}

int StreamReset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t, void* user, void*) {
  ConnState* c = Of(user);
  if (stream_id == c->stream_id) c->reset = true;
  c->core->Stir(*c);
  return 0;
}

// The pin: the other side's first certificate must hash to it. Nothing else
// of the certificate is looked at.
int VerifyPeer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ConnState* c = static_cast<ConnState*>(ref->user_data);
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  // Entry 0 is the peer's own certificate. A missing certificate is refused just as a wrong one
  // is.
  if (certs == nullptr || n == 0 || !MatchesPin({certs[0].data, certs[0].size}, c->config.pin)) {
    c->pin_failed = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

base::Error LibError(const char* what, int rv) {
  return base::Error(base::Sprintf("direct: %s: %s", what, ngtcp2_strerror(rv)));
}

// Turns a close into the error callers see. An application close carries its code as a detail for
// As<ApplicationClose>: code 1 from the other side with the reason "gave up" reads "Application
// error 0x1 (remote): gave up".
base::Error CloseError(const ngtcp2_connection_close_error& e, bool remote) {
  const std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  const char* side = remote ? "remote" : "local";
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    return base::Error(base::Sprintf("Application error 0x%x (%s): %s", e.error_code, side, reason))
        .WithDetail(std::make_shared<ApplicationClose>(e.error_code, remote));
  }
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) return ErrIdleTimeout();
  if (reason.empty()) return base::Error(base::Sprintf("transport error 0x%x (%s)", e.error_code, side));
  return base::Error(base::Sprintf("transport error 0x%x (%s): %s", e.error_code, side, reason));
}

}  // namespace

void TransportCore::Route(ConnState& c, const uint8_t* cid, size_t len) {
  std::string key(reinterpret_cast<const char*>(cid), len);
  // by_cid needs a shared_ptr, and the one in conns is looked up by address. A connection that
  // isn't in conns gets no route, so NewConn adds it there first.
  for (auto& conn : conns) {
    if (conn.get() == &c) {
      by_cid[key] = conn;
      c.cids.push_back(key);
      return;
    }
  }
}

void TransportCore::Unroute(const uint8_t* cid, size_t len) {
  by_cid.erase(std::string(reinterpret_cast<const char*>(cid), len));
}

// Makes a connection with its TLS session, under the lock. hd is the header of the client's first
// packet and is read only for a server; a dialer passes null. Nothing is sent here: the first
// packet is written by a later Flush or in answer to the packet being read.
base::Result<std::shared_ptr<ConnState>> TransportCore::NewConn(bool server, const Endpoint& remote,
                                                                const ConnectionConfig& config,
                                                                const ngtcp2_pkt_hd* hd, ngtcp2_tstamp now) {
  auto c = std::make_shared<ConnState>();
  c->core = this;
  c->config = config;
  c->server = server;
  c->remote = remote;
  Endpoint local;
  local.port = socket->LocalPort();
  c->local_sa = SockAddr(local);
  c->remote_sa = SockAddr(remote);
  c->path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&c->local_sa), sizeof c->local_sa};
  c->path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&c->remote_sa), sizeof c->remote_sa};
  c->ref = {GetConn, c.get()};
  // Without a factory there is no hook, and Stats then reports 0 lost packets.
  if (config.new_congestion) c->hook = std::make_unique<CongestionHook>(config.new_congestion);

  ngtcp2_callbacks cb{};
  // The two ends start differently: the client derives the initial keys from the ID it made up,
  // the server from the client's first packet. Callbacks for the other role stay null.
  cb.client_initial = server ? nullptr : ngtcp2_crypto_client_initial_cb;
  cb.recv_client_initial = server ? ngtcp2_crypto_recv_client_initial_cb : nullptr;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = HandshakeCompleted;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = RecvStreamData;
  cb.acked_stream_data_offset = AckedStreamDataOffset;
  cb.stream_open = StreamOpen;
  cb.stream_close = StreamClose;
  cb.recv_retry = server ? nullptr : ngtcp2_crypto_recv_retry_cb;
  cb.rand = Rand;
  cb.get_new_connection_id = GetNewConnectionId;
  cb.remove_connection_id = RemoveConnectionId;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = StreamReset;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  // Used for the loss timers until a real round trip has been measured.
  settings.initial_rtt = 100 * NGTCP2_MILLISECONDS;
  settings.handshake_timeout = uint64_t(config.handshake_idle.count());
  // These cap the library's automatic window growth. The initial windows below already equal them,
  // so the windows keep their size.
  settings.max_window = kWindow;
  settings.max_stream_window = kWindow;
  settings.cc_algo = NGTCP2_CC_ALGO_RENO;
  settings.cc_hook = c->hook ? c->hook->hook() : nullptr;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kWindow;
  params.initial_max_stream_data_bidi_remote = kWindow;
  params.initial_max_data = kWindow;
  params.initial_max_streams_bidi = config.incoming_bidi_streams;
  // The other side may open no unidirectional streams.
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = uint64_t(config.idle.count());
  params.max_ack_delay = kMaxAckDelay;

  ngtcp2_cid scid, dcid;
  scid.datalen = kCidLen;
  base::SecureRandom({scid.data, kCidLen});
  // Added before the library calls so that Route can find it. The lock is held throughout, so it
  // is still the last entry when fail pops it.
  conns.push_back(c);
  int rv;
  if (server) {
    // QUIC has the server repeat the destination ID of the client's first packet, and the client
    // ends the handshake if it doesn't match.
    params.original_dcid = hd->dcid;
    params.stateless_reset_token_present = 1;
    base::SecureRandom(params.stateless_reset_token);
    rv = ngtcp2_conn_server_new(&c->conn, &hd->scid, &scid, &c->path, hd->version, &cb, &settings, &params,
                                nullptr, c.get());
  } else {
    // The client makes up the first destination ID; the server's reply names the one to use from
    // then on.
    dcid.datalen = 18;
    base::SecureRandom({dcid.data, dcid.datalen});
    rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &c->path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                nullptr, c.get());
  }
  // Undoes the registration. Once the last reference to c is dropped, its destructor frees
  // whichever of conn and tls was already made.
  auto fail = [&](base::Error e) -> base::Result<std::shared_ptr<ConnState>> {
    conns.pop_back();
    for (auto& k : c->cids) by_cid.erase(k);
    return base::Fail(std::move(e));
  };
  if (rv != 0) return fail(LibError("a QUIC connection", rv));
  ngtcp2_conn_set_keep_alive_timeout(c->conn, uint64_t(config.keep_alive.count()));

  // QUIC leaves out the EndOfEarlyData message of TLS 1.3, which the flag tells GnuTLS.
  const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&c->tls, flags) != 0) return fail(base::Error("direct: a TLS session"));
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                            unsigned(kAlpn.size())};
  // QUIC works with TLS 1.3 only and forbids its middlebox compatibility mode. With ALPN
  // mandatory, a peer that shares no protocol name fails the handshake.
  if (gnutls_priority_set_direct(c->tls, "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr) != 0 ||
      (server ? ngtcp2_crypto_gnutls_configure_server_session(c->tls)
              : ngtcp2_crypto_gnutls_configure_client_session(c->tls)) != 0 ||
      gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, config.identity->credentials()) != 0 ||
      gnutls_alpn_set_protocols(c->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) {
    return fail(base::Error("direct: a TLS session"));
  }
  // VerifyPeer and ngtcp2's TLS glue both find the connection through this pointer, so it is set
  // before any handshake data is processed.
  gnutls_session_set_ptr(c->tls, &c->ref);
  gnutls_session_set_verify_function(c->tls, VerifyPeer);
  if (server) {
    // A TLS client sends its certificate only when asked, and without it there would be nothing to
    // compare with the pin.
    gnutls_certificate_server_set_request(c->tls, GNUTLS_CERT_REQUIRE);
  } else {
    gnutls_server_name_set(c->tls, GNUTLS_NAME_DNS, "quillmere", 9);
  }
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);

  Route(*c, scid.data, scid.datalen);
  // Until the client has seen a reply, it keeps addressing the ID it made up. Its repeated first
  // packets must reach this connection instead of starting another.
  if (server) Route(*c, hd->dcid.data, hd->dcid.datalen);
  return c;
}

std::span<uint8_t> TransportCore::Room(ConnState& c) {
  if (!out.sizes.empty() && (out.to != c.remote || out.Full())) {
    // Another peer's packets, or a burst from outside the pump: they go first.
    (void)socket->SendMany(out.to, out.Packed(), out.sizes);
    out.Clear();
  }
  out.to = c.remote;
  // Nothing is counted yet: if the library then writes no packet, the room is simply offered
  // again.
  return out.Room();
}

void TransportCore::Commit(ConnState& c, size_t n) {
  // Counted before the test switches below, so a packet dropped on purpose counts as sent, as one
  // lost on the network would. A dropped packet leaves used alone, and the next one overwrites it.
  ++c.packets_sent;
  if (testing.drop_larger_than > 0 && n > testing.drop_larger_than) return;
  if (testing.mute && testing.mute->load()) return;
  if (testing.drop_sent > 0 && std::uniform_real_distribution<double>(0, 1)(drop_rng) < testing.drop_sent) return;
  out.used += n;
  out.sizes.push_back(uint16_t(n));
  // The pump sends what waits once it has let go of the lock.
  if (!pumping) Poke();
}

void TransportCore::SendPacket(ConnState& c, std::span<const uint8_t> pkt) {
  std::memcpy(Room(c).data(), pkt.data(), pkt.size());
  Commit(c, pkt.size());
}

void TransportCore::End(ConnState& c, base::Error why) {
  // The first reason stays; a later End changes nothing.
  if (c.closed) return;
  c.closed = true;
  c.error = std::move(why);
  for (auto& k : c.cids) {
    auto it = by_cid.find(k);
    // The ID may have been unrouted since, or now belong to another connection, so the entry goes
    // only if it still points here.
    if (it != by_cid.end() && it->second.get() == &c) by_cid.erase(it);
  }
  c.cids.clear();
  // This may drop the list's reference while c is used below, so callers hold a shared_ptr of
  // their own across the call, as Pump does with its copy of the list.
  std::erase_if(conns, [&](const std::shared_ptr<ConnState>& p) { return p.get() == &c; });
  Stir(c);
  cv.notify_all();
}

void TransportCore::Stir(ConnState& c) {
  stirred = true;
  // Waiters are called once and then forgotten. They are only moved to due here, because a waiter
  // may call TryRead or TryWrite, which take the lock that is held now.
  for (auto* w : {&c.read_waiter, &c.write_waiter}) {
    if (*w) due.push_back(std::move(*w));
    *w = nullptr;
  }
  if (!pumping && !due.empty()) Poke();
}

void TransportCore::Poke() {
  // The flag folds many pokes into one posted pass. Pump clears it before doing anything else, so
  // a poke during a pass brings another pass and no news is lost.
  if (!poked.exchange(true)) boost::asio::post(TransportLoop(), life.Guard([this] { Pump(); }));
}

void TransportCore::CloseLocally(ConnState& c, const ngtcp2_connection_close_error& ccerr, base::Error why,
                                 ngtcp2_tstamp now) {
  if (c.closed) return;
  // In the closing or draining period a close was already sent or received, so no second one is
  // written.
  if (!ngtcp2_conn_is_in_closing_period(c.conn) && !ngtcp2_conn_is_in_draining_period(c.conn)) {
    uint8_t pkt[kMaxPacket];
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(c.conn, nullptr, &pi, pkt, sizeof pkt, &ccerr, now);
    // If no packet could be written, the connection still ends below.
    if (n > 0) SendPacket(c, {pkt, size_t(n)});
  }
  End(c, std::move(why));
}

void TransportCore::ReadPacket(ConnState& c, std::span<const uint8_t> data, const Endpoint& from,
                               ngtcp2_tstamp now) {
  ngtcp2_sockaddr_in6 remote = SockAddr(from);
  ngtcp2_path path = c.path;
  // The packet's real sender goes into the path, so the library can notice that the peer's address
  // changed. The address lives on the stack, for this call only.
  path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof remote};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data.data(), data.size(), now);
  if (rv == 0) return;
  // The other side closed: its code and reason become this side's error, and nothing is sent in
  // answer.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(c.conn, &ccerr);
    End(c, CloseError(ccerr, true));
    return;
  }
  // The library asks for the connection to be dropped without a word to the other side.
  if (rv == NGTCP2_ERR_DROP_CONN) {
    End(c, LibError("the connection", rv));
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  base::Error why = c.pin_failed ? ErrPinMismatch() : LibError("the connection", rv);
  // A failed handshake is reported to the other side as the TLS alert GnuTLS raised, any other
  // failure as the QUIC code that fits rv.
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(c.conn), nullptr,
                                                                0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  CloseLocally(c, ccerr, std::move(why), now);
}

void TransportCore::OnDatagram(std::span<const uint8_t> data, const Endpoint& from, ngtcp2_tstamp now) {
  // QUIC version 1 packets have the bit 0x40 set in their first byte: short headers start at 0x40,
  // long ones at 0xc0. Anything lower is left for Pump to pass to on_datagram.
  if (data.empty() || data[0] < 0x40) return;
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen) != 0) return;
  auto it = by_cid.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  std::shared_ptr<ConnState> c;
  if (it != by_cid.end()) {
    c = it->second;
  } else {
    ngtcp2_pkt_hd hd;
    // An unknown ID makes a new connection only while listening, and only if the packet can open
    // one; the rest is ignored.
    if (!listening || ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
    auto made = NewConn(true, from, listen_config, &hd, now);
    if (!made) return;
    c = *made;
  }
  // The handshake finishes inside ReadPacket, so comparing before and after queues a server
  // connection exactly once. A dialed one isn't queued: Dial waits on the flag itself.
  const bool was_done = c->handshake_done;
  ReadPacket(*c, data, from, now);
  if (!was_done && c->handshake_done && !c->closed) {
    if (c->server) accepted.push_back(c);
    cv.notify_all();
  }
}

bool TransportCore::Flush(ConnState& c, ngtcp2_tstamp now) {
  // Once the library refuses stream data, the loop goes on without it, so acknowledgements and
  // other control frames still get out.
  bool stream_blocked = false;
  bool more = false;
  for (;;) {
    if (c.closed) return false;
    if (out.Full()) {
      more = true;  // the burst goes out before the next one is written
      break;
    }
    ngtcp2_vec v{};
    int64_t sid = -1;
    size_t vcnt = 0;
    if (c.stream_id >= 0 && !stream_blocked && c.sent < c.end) {
      const uint64_t base = c.chunks.front().offset;
      // The chunks lie end to end and are full except the last, so division finds the right one.
      // With the front at 65536 and sent at 200000, (200000 - 65536) / 65536 gives index 2, the
      // chunk at 196608, and at is 3392.
      Chunk& ch = c.chunks[size_t((c.sent - base) / kChunk)];
      const size_t at = size_t(c.sent - ch.offset);
      v.base = ch.data.get() + at;
      v.len = ch.len - at;
      sid = c.stream_id;
      vcnt = 1;
    }
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize ndatalen = -1;
    const std::span<uint8_t> pkt = Room(c);
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.conn, nullptr, &pi, pkt.data(), pkt.size(), &ndatalen,
                                                     NGTCP2_WRITE_STREAM_FLAG_NONE, sid, vcnt ? &v : nullptr, vcnt,
                                                     now);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        stream_blocked = true;
        continue;
      }
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, int(n), nullptr, 0);
      CloseLocally(c, ccerr, LibError("the connection", int(n)), now);
      return false;
    }
    // Counts each byte once. Lost data is sent again by the library from the chunks' memory, so
    // sent doesn't go back.
    if (ndatalen > 0) c.sent += uint64_t(ndatalen);
    // Nothing more may go now: either there is nothing to send or congestion control or pacing
    // holds it back. An acknowledgement or the connection's next expiry brings another try.
    if (n == 0) break;
    Commit(c, size_t(n));
  }
  // Tells the library that this round of writing is over, from which it works out when pacing
  // allows the next packet.
  ngtcp2_conn_update_pkt_tx_time(c.conn, now);
  return more;
}

// One pass of the loop: receive without the lock, then under it feed packets in, run timers and
// write, then without it send and call handlers. It ends by asking for another pass or by arming
// the timer and the socket watch.
void TransportCore::Pump() {
  poked = false;
  got.clear();
  // A socket that failed (or was closed under the transport) is read no more.
  if (!socket_failed && !socket->ReceiveMany(buf, got)) socket_failed = true;
  ngtcp2_tstamp next = UINT64_MAX;
  bool more = false;
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    pumping = true;
    ngtcp2_tstamp now = ngtcp2_tstamp(MonotonicNow());
    for (const auto& g : got) OnDatagram({buf.data() + g.at, g.size}, g.from, now);
    // Read again because handling the datagrams took time, and the timers and pacing below should
    // see the present.
    now = ngtcp2_tstamp(MonotonicNow());
    const auto live = conns;  // End removes from conns
    for (auto& c : live) {
      if (c->closed) continue;
      if (ngtcp2_conn_get_expiry(c->conn) <= now) {
        const int rv = ngtcp2_conn_handle_expiry(c->conn, now);
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
          // An idle timeout ends the connection silently; no close packet is sent.
          End(*c, ErrIdleTimeout());
          continue;
        }
        if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
          End(*c, ErrHandshakeTimeout());
          continue;
        }
        if (rv != 0) {
          ngtcp2_connection_close_error ccerr;
          ngtcp2_connection_close_error_default(&ccerr);
          ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
          CloseLocally(*c, ccerr, LibError("the connection", rv), now);
          continue;
        }
      }
      if (Flush(*c, now)) more = true;
      // Asked after Flush, because writing packets moves the connection's timers.
      if (!c->closed) next = std::min(next, ngtcp2_conn_get_expiry(c->conn));
    }
    // Blocked readers and writers wake only for news, not for every pass.
    if (stirred) {
      stirred = false;
      cv.notify_all();
    }
    // sending was emptied by the previous pass, so others can fill a fresh burst as soon as the
    // lock is released, while this one is sent.
    std::swap(sending, out);
    waiters.swap(due);
    // Cleared before the lock is released: from here on Commit and Stir must poke for themselves.
    pumping = false;
  }
  if (!sending.sizes.empty()) {
    (void)socket->SendMany(sending.to, sending.Packed(), sending.sizes);
    sending.Clear();
  }
  if (on_datagram) {
    // Called without the lock, so the handler may call back into the transport. The spans point
    // into buf and hold only during the call.
    for (const auto& g : got) {
      if (g.size > 0 && buf[g.at] < 0x40) on_datagram({buf.data() + g.at, g.size}, g.from);
    }
  }
  for (auto& w : waiters) w();
  // More to write, or more may wait to be read: another pass, after what
  // else waits on the loop.
  if (more || !got.empty()) return Poke();
  // A timer set earlier stays: firing early costs one pass, setting it
  // again on every pass costs more.
  if (next < timer_at) {
    timer_at = next;
    const ngtcp2_tstamp now = ngtcp2_tstamp(MonotonicNow());
    // An expiry that has already passed gives a wait of 0. Setting a new time cancels the earlier
    // wait, whose handler then gets an error and returns.
    timer.expires_after(std::chrono::nanoseconds(next > now ? next - now : 0));
    timer.async_wait(life.Guard([this](const boost::system::error_code& ec) {
      if (ec) return;
      timer_at = UINT64_MAX;
      Pump();
    }));
  }
  // One watch at a time; it is armed again after it has fired.
  if (!watching && !socket_failed) {
    watching = true;
    socket->WhenReadable(life.Guard([this] {
      watching = false;
      Pump();
    }));
  }
}

// ---- Stream

namespace {

// Waits under lock until ready() or the deadline (read each time: it may move).
template <class Ready>
bool WaitWithDeadline(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                      const base::Clock::time_point& deadline, Ready ready) {
  // Readiness is checked before the deadline, so data that is already there is returned even when
  // the deadline has passed.
  while (!ready()) {
    if (deadline != base::Clock::time_point{}) {
      if (base::Clock::now() >= deadline) return false;
      cv.wait_until(lock, deadline);
    } else {
      cv.wait(lock);
    }
  }
  return true;
}

}  // namespace

namespace {

// Under the lock: what a read answers now, or nullopt while it would wait.
std::optional<base::Result<size_t>> ReadNow(TransportCore& core, ConnState& c, std::span<uint8_t> out) {
  // Buffered bytes come before any error, so what arrived before a close can still be read after
  // it.
  if (c.recv_pos < c.recv.size()) {
    const size_t n = std::min(out.size(), c.recv.size() - c.recv_pos);
    std::memcpy(out.data(), c.recv.data() + c.recv_pos, n);
    c.recv_pos += n;
    if (!c.closed) {
      // Stream data counts against two windows, the stream's and the connection's, and both have
      // to be given back or the other side stalls on one of them.
      ngtcp2_conn_extend_max_stream_offset(c.conn, c.stream_id, n);
      ngtcp2_conn_extend_max_offset(c.conn, n);
      // The pump looks at the windows on its own while packets flow; it is
      // woken only when much of the window was given back.
      c.unannounced += n;
      // That is, after each 1 MiB read.
      if (c.unannounced >= kWindow / 16) {
        c.unannounced = 0;
        core.Poke();
      }
    }
    return n;
  }
  if (c.closed) return base::Fail(c.error);
  if (core.closed) return base::Fail(base::ErrClosed());
  if (c.fin) return base::Fail(wire::ErrEndOfStream());
  if (c.reset) return base::Fail("direct: the stream was reset");
  return std::nullopt;
}

// Under the lock: queues as much of data as the send buffer has room for.
base::Result<size_t> WriteNow(TransportCore& core, ConnState& c, std::span<const uint8_t> data) {
  if (c.closed) return base::Fail(c.error);
  if (core.closed) return base::Fail(base::ErrClosed());
  // 0 means the buffer is full, not an error: Write and TryWrite take it as a reason to wait.
  if (c.end - c.acked >= kSendBuffer) return size_t(0);
  size_t room = kSendBuffer - size_t(c.end - c.acked);
  size_t taken = 0;
  while (room > 0 && taken < data.size()) {
    // An unfinished last chunk is filled up before a new one is begun, which keeps the chunks full
    // for Flush's division. With 60000 bytes in it, a write of 10000 puts 5536 there and 4464 into
    // the next.
    if (c.chunks.empty() || c.chunks.back().len == kChunk) {
      Chunk ch;
      ch.offset = c.end;
      if (c.spare.empty()) {
        ch.data.reset(new uint8_t[kChunk]);
      } else {
        ch.data = std::move(c.spare.back());
        c.spare.pop_back();
      }
      c.chunks.push_back(std::move(ch));
    }
    Chunk& ch = c.chunks.back();
    const size_t n = std::min({room, data.size() - taken, kChunk - ch.len});
    std::memcpy(ch.data.get() + ch.len, data.data() + taken, n);
    ch.len += n;
    c.end += n;
    room -= n;
    taken += n;
  }
  if (taken > 0) core.Poke();
  return taken;
}

}  // namespace

base::Result<size_t> Stream::Read(std::span<uint8_t> out) {
  std::unique_lock lock(core_->mu);
  ConnState& c = *conn_;
  std::optional<base::Result<size_t>> answer;
  // The condition stores its answer as it checks, so the wait's own result isn't needed: no answer
  // means that the deadline passed.
  WaitWithDeadline(core_->cv, lock, c.read_deadline, [&] {
    answer = ReadNow(*core_, c, out);
    return answer.has_value();
  });
  if (answer) return std::move(*answer);
  return base::Fail(base::ErrTimeout());
}

base::Result<size_t> Stream::TryRead(std::span<uint8_t> out, std::function<void()> waiter) {
  std::lock_guard lock(core_->mu);
  auto answer = ReadNow(*core_, *conn_, out);
  if (answer) return std::move(*answer);
  // Stored under the same lock as the check, so no news can slip in between. There is one place
  // for a waiter, and a later call replaces an earlier one.
  conn_->read_waiter = std::move(waiter);
  return size_t(0);
}

// Returns once the bytes are queued, not once they are acknowledged. When it fails, part of data
// may already have been queued.
base::Status Stream::Write(std::span<const uint8_t> data) {
  std::unique_lock lock(core_->mu);
  ConnState& c = *conn_;
  while (!data.empty()) {
    WaitWithDeadline(core_->cv, lock, c.write_deadline,
                     [&] { return c.closed || core_->closed || c.end - c.acked < kSendBuffer; });
    auto n = WriteNow(*core_, c, data);
    if (!n) return base::Fail(n.error());
    // Still no room after the wait means that the write deadline passed.
    if (*n == 0) return base::Fail(base::ErrTimeout());
    data = data.subspan(*n);
  }
  return base::Ok();
}

base::Result<size_t> Stream::TryWrite(std::span<const uint8_t> data, std::function<void()> waiter) {
  std::lock_guard lock(core_->mu);
  auto n = WriteNow(*core_, *conn_, data);
  // The waiter is kept only when nothing was taken. After a partial write the caller has to call
  // again with the rest to have it registered.
  if (n && *n == 0 && !data.empty()) conn_->write_waiter = std::move(waiter);
  return n;
}

base::Status Stream::SetReadDeadline(base::Clock::time_point t) {
  std::lock_guard lock(core_->mu);
  conn_->read_deadline = t;
  // Wakes a blocked Read so that it looks at the new deadline.
  core_->cv.notify_all();
  return base::Ok();
}

base::Status Stream::SetWriteDeadline(base::Clock::time_point t) {
  std::lock_guard lock(core_->mu);
  conn_->write_deadline = t;
  core_->cv.notify_all();
  return base::Ok();
}

// ---- Connection

Connection::~Connection() = default;

base::Result<std::shared_ptr<Stream>> Connection::OpenStream(const base::Context& ctx) {
  std::unique_lock lock(core_->mu);
  ConnState& c = *conn_;
  for (;;) {
    if (c.closed) return base::Fail(c.error);
    if (core_->closed) return base::Fail(base::ErrClosed());
    // One stream for a connection, whichever side opened it.
    if (c.stream_id >= 0) return base::Fail("direct: the connection already has its stream");
    int64_t sid = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(c.conn, &sid, nullptr);
    // Opening tells the other side nothing by itself; it learns of the stream from the first bytes
    // written to it.
    if (rv == 0) {
      c.stream_id = sid;
      c.stream_taken = true;
      return std::make_shared<Stream>(core_, conn_);
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return base::Fail(LibError("a stream", rv));
    // No callback here reports that the other side allows more streams, so the opening is tried
    // again about every 50 ms until ctx ends.
    if (!ctx.WaitFor(core_->cv, lock, std::chrono::milliseconds(50), [] { return false; }) && ctx.Done()) {
      return base::Fail(ctx.Err().error());
    }
  }
}

base::Result<std::shared_ptr<Stream>> Connection::AcceptStream(const base::Context& ctx) {
  std::unique_lock lock(core_->mu);
  ConnState& c = *conn_;
  ctx.Wait(core_->cv, lock, [&] { return c.closed || core_->closed || (c.stream_id >= 0 && !c.stream_taken); });
  // Checked before closed, so a stream that arrived ahead of the close is still handed out and its
  // buffered bytes can be read.
  if (c.stream_id >= 0 && !c.stream_taken) {
    c.stream_taken = true;
    return std::make_shared<Stream>(core_, conn_);
  }
  if (c.closed) return base::Fail(c.error);
  if (core_->closed) return base::Fail(base::ErrClosed());
  return base::Fail(ctx.Err().error());
}

void Connection::CloseWith(uint64_t code, std::string_view reason) {
  std::lock_guard lock(core_->mu);
  ConnState& c = *conn_;
  if (c.closed) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // ccerr only points to the reason, which is copied into the packet and the error text before
  // this call returns.
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  const ngtcp2_connection_close_error shown = ccerr;
  core_->CloseLocally(c, ccerr, CloseError(shown, false), ngtcp2_tstamp(MonotonicNow()));
}

ConnectionStats Connection::Stats() const {
  std::lock_guard lock(core_->mu);
  ConnectionStats s;
  ngtcp2_conn_stat st;
  // Works after a close too: End leaves conn in place, and it is freed only with the ConnState.
  ngtcp2_conn_get_conn_stat(conn_->conn, &st);
  s.rtt = std::chrono::nanoseconds(st.smoothed_rtt);
  s.packets_sent = conn_->packets_sent;
  s.packets_lost = conn_->hook ? conn_->hook->lost_packets() : 0;
  return s;
}

Endpoint Connection::Remote() const { return conn_->remote; }

const bbr::Controller* Connection::controller() const {
  std::lock_guard lock(core_->mu);
  // The controller belongs to the hook, so the pointer lasts no longer than the connection's
  // state.
  return conn_->hook ? conn_->hook->controller() : nullptr;
}

// ---- Transport

base::Result<std::unique_ptr<Transport>> Transport::Start(UdpSocket& socket, TransportTesting testing,
                                                          DatagramHandler on_datagram) {
  auto core = std::make_shared<TransportCore>();
  // Kept as a plain pointer, so the socket must outlive the transport.
  core->socket = &socket;
  core->testing = testing;
  core->on_datagram = std::move(on_datagram);
  // The first pass arms the watch on the socket; without it arriving datagrams would go unnoticed
  // until something else poked the pump.
  core->Poke();
  return std::unique_ptr<Transport>(new Transport(std::move(core)));
}

Transport::~Transport() { Close(); }

base::Result<std::shared_ptr<Connection>> Transport::Dial(const Endpoint& to, const ConnectionConfig& config,
                                                         const base::Context& ctx) {
  std::unique_lock lock(core_->mu);
  if (core_->closed) return base::Fail(base::ErrClosed());
  auto made = core_->NewConn(false, to, config, nullptr, ngtcp2_tstamp(MonotonicNow()));
  if (!made) return base::Fail(made.error());
  std::shared_ptr<ConnState> c = *made;
  // The pump writes the client's first packet; NewConn has only prepared it.
  core_->Poke();
  ctx.Wait(core_->cv, lock, [&] { return c->handshake_done || c->closed || core_->closed; });
  if (c->closed) return base::Fail(c->error);
  if (core_->closed) return base::Fail(base::ErrClosed());
  if (!c->handshake_done) {
    // ctx ended before the handshake did. The half-made connection is taken out at once, so that
    // late replies find no route to it.
    core_->End(*c, ctx.Err().error());
    return base::Fail(ctx.Err().error());
  }
  return std::make_shared<Connection>(core_, c);
}

void Transport::Listen(const ConnectionConfig& config) {
  std::lock_guard lock(core_->mu);
  core_->listening = true;
  // Applies to connections made from now on; earlier ones keep their own copy.
  core_->listen_config = config;
}

void Transport::StopListening() {
  std::lock_guard lock(core_->mu);
  core_->listening = false;
  // Wakes callers of Accept. Connections already queued are still handed out, and after those
  // Accept answers ErrClosed.
  core_->cv.notify_all();
}

base::Result<std::shared_ptr<Connection>> Transport::Accept(const base::Context& ctx) {
  std::unique_lock lock(core_->mu);
  ctx.Wait(core_->cv, lock, [&] { return !core_->accepted.empty() || core_->closed || !core_->listening; });
  while (!core_->accepted.empty()) {
    auto c = core_->accepted.front();
    core_->accepted.pop_front();
    // A connection may have closed while it was queued; such ones are skipped.
    if (!c->closed) return std::make_shared<Connection>(core_, c);
  }
  if (core_->closed || !core_->listening) return base::Fail(base::ErrClosed());
  return base::Fail(ctx.Err().error());
}

// The receiving transport tells these datagrams from QUIC by their first byte, which must be below
// 0x40 to reach its on_datagram. The lock is let go before the system call.
base::Status Transport::SendDatagram(const Endpoint& to, std::span<const uint8_t> datagram) {
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return base::Fail(base::ErrClosed());
  }
  return core_->socket->SendTo(to, datagram);
}

void Transport::Close() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return;
    core_->closed = true;
    // A copy, because End removes from conns.
    const auto live = core_->conns;
    for (auto& c : live) core_->End(*c, base::ErrClosed());
    core_->accepted.clear();
    core_->cv.notify_all();
    // A pump that runs after this sees closed and returns before it would take these, so they are
    // called here at the end.
    waiters.swap(core_->due);
  }
  // Called with the lock free, so that a pump already waiting for mu can take it, see closed and
  // return.
  core_->life.End();
  {
    // The last words of connections closed with the transport.
    std::lock_guard lock(core_->mu);
    // A CloseWith just before this call may have left its packet in the burst with no pass run
    // since, and it would otherwise not be sent.
    if (!core_->out.sizes.empty()) (void)core_->socket->SendMany(core_->out.to, core_->out.Packed(), core_->out.sizes);
    core_->out.Clear();
  }
  for (auto& w : waiters) w();
}

}  // namespace quillmere::direct
