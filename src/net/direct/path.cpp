/*
 * Carries length-prefixed frames over one QUIC stream between two peers. Open sets up the socket,
 * the identity and the transport; ChooseDialed or ChooseAccepted then makes a connection, swaps
 * empty hello frames and hands connection and stream to Choose, after which ReadFrame and
 * WriteFrame work. mu_ guards the choice and the closing state, while rmu_ and wmu_ keep frames
 * whole, so a waiting read doesn't hold mu_ against Shut. Shut marks the path closed and cancels
 * its context; CloseWith also tears down the transport and socket.
 */
#include "net/direct/path.h"

#include <algorithm>

#include "core/base/format.h"
#include "net/direct/bbr/bbr_sender.h"

namespace quillmere::direct {

using namespace std::chrono_literals;

std::string RoleText(Role role) { return role == kHost ? "host" : "client"; }

// The sentinels are allocated and never freed, so the references stay valid while other statics
// are destroyed at exit.
const base::Error& ErrOtherSideClosed() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("direct: the other side closed the path"));
  return e;
}
const base::Error& ErrOtherSideGaveUp() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("direct: the other side gave up on the link"));
  return e;
}
const base::Error& ErrNothingCame() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("direct: nothing came for the idle timeout"));
  return e;
}
const base::Error& ErrNoProgress() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("direct: a write made no progress"));
  return e;
}
const base::Error& ErrNotChosen() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("direct: no path chosen yet"));
  return e;
}

namespace {

constexpr size_t kOneWrite = 16384;  // frames up to this go out with their head in one write
constexpr size_t kPiece = 32768;

// Fills in a timing left at zero; a negative one counts as unset too.
template <class D>
void Default(D& d, D value) {
  if (d <= D::zero()) d = value;
}

}  // namespace

Path::Path(Options options) : o_(std::move(options)), t_(o_.timing) {
  Default(t_.attempt, std::chrono::nanoseconds(10s));
  Default(t_.resolve, std::chrono::nanoseconds(1s));
  Default(t_.stun_wait, std::chrono::nanoseconds(1500ms));
  Default(t_.stun_grace, std::chrono::nanoseconds(250ms));
  Default(t_.stun_resend, std::chrono::nanoseconds(300ms));
  Default(t_.handshake_idle, std::chrono::nanoseconds(5s));
  Default(t_.idle, std::chrono::nanoseconds(15s));
  Default(t_.keep_alive, std::chrono::nanoseconds(5s));
  Default(t_.write, std::chrono::nanoseconds(10s));
}

Path::~Path() { (void)Close(); }

base::Result<std::unique_ptr<Path>> Path::Open(Options options) {
  std::unique_ptr<UdpSocket> socket = std::move(options.conn);
  std::unique_ptr<Path> p(new Path(std::move(options)));
  if (!socket) {
    auto opened = UdpSocket::Open(p->t_.loopback);
    if (!opened) return base::Fail(opened.error());
    socket = std::move(*opened);
  }
  auto id = NewIdentity();
  if (!id) {
    // The path doesn't own the socket yet, so its destructor would not close it.
    socket->Close();
    return base::Fail(id.error());
  }
  p->conn_ = std::move(socket);
  p->id_ = std::move(*id);
  TransportTesting testing;
  testing.drop_sent = p->t_.drop_sent;
  testing.mute = p->t_.mute;
  Path* raw = p.get();
  // STUN answers and punches, on the transport's loop; the transport is
  // closed before the path goes.
  p->tr_ = std::move(*Transport::Start(*p->conn_, testing, [raw](std::span<const uint8_t> d, const Endpoint& from) {
    raw->OnDatagram(d, from);
  }));
  p->port_ = p->conn_->LocalPort();
  return p;
}

void Path::Logf(std::string_view line) const {
  if (o_.logf) o_.logf(std::string("direct: ") + std::string(line));
}

base::Status Path::Close() { return CloseWith(kCloseClosed); }

// Shut and the teardown have a flag each, because WriteFailed runs Shut first and the teardown
// must still follow. A second caller returns without waiting for the first.
base::Status Path::CloseWith(uint64_t code) {
  Shut(code);
  {
    std::lock_guard lock(mu_);
    if (torn_down_) return base::Ok();
    torn_down_ = true;
  }
  // The transport runs on the socket, so it is closed first. Both are null when Open failed early.
  if (tr_) tr_->Close();
  if (conn_) conn_->Close();
  life_.End();
  // What still waits is answered now, with the path's end.
  ContinueRead();
  ContinueWrites();
  tasks_.Wait();
  return base::Ok();
}

void Path::Shut(uint64_t code) {
  std::shared_ptr<Connection> chosen;
  {
    // The first code wins: once a failed write has shut the path with kCloseGaveUp, a later Close
    // changes nothing here. The connection is copied out so that it is closed without holding mu_.
    std::lock_guard lock(mu_);
    if (close_once_) return;
    close_once_ = true;
    closed_ = true;
    chosen = chosen_;
  }
  ctx_.Cancel();
  if (chosen) chosen->CloseWith(code, code == kCloseClosed ? "closed" : "gave up");
}

Stats Path::GetStats() {
  std::shared_ptr<Connection> chosen;
  std::string kinds[2];
  {
    std::lock_guard lock(mu_);
    chosen = chosen_;
    kinds[0] = kinds_[0];
    kinds[1] = kinds_[1];
  }
  Stats s;
  if (!chosen) return s;
  const ConnectionStats cs = chosen->Stats();
  s.rtt = cs.rtt;
  // ReadFrame and WriteFrame count the head with the body, so a 300-byte body adds 304; the hellos
  // are left out.
  s.sent = sent_.load();
  s.recv = recv_.load();
  s.packets = cs.packets_sent;
  s.lost = cs.packets_lost;
  s.v6 = !chosen->Remote().IsV4();
  s.local = kinds[0];
  s.remote = kinds[1];
  return s;
}

ConnectionConfig Path::QuicConfig(const Fingerprint& pin) const {
  ConnectionConfig c;
  c.identity = id_;
  c.pin = pin;
  c.handshake_idle = t_.handshake_idle;
  c.idle = t_.idle;
  c.keep_alive = t_.keep_alive;
  if (!t_.reno) c.new_congestion = bbr::New;
  c.incoming_bidi_streams = o_.role == kHost ? 1 : 0;
  return c;
}

namespace {

// The path hello: an empty frame, the first thing each side sends.
base::Status WriteHello(Stream& s, std::chrono::nanoseconds write) {
  if (auto st = s.SetWriteDeadline(base::Clock::now() + write); !st) return st;
  const uint8_t hello[4] = {};
  return s.Write(hello);
}

base::Status ReadHello(Stream& s, const base::Context& ctx, std::chrono::nanoseconds limit) {
  const auto deadline = ctx.deadline().value_or(base::Clock::now() + limit);
  if (auto st = s.SetReadDeadline(deadline); !st) return st;
  uint8_t head[4];
  size_t n = 0;
  while (n < 4) {
    auto r = s.Read(std::span(head).subspan(n));
    if (!r) return base::Fail(r.error());
    n += *r;
  }
  if (head[0] | head[1] | head[2] | head[3]) return base::Fail("direct: the other side's hello isn't an empty frame");
  // The hello's deadline must not outlast the exchange; Choose then sets the one the caller asked
  // for.
  return s.SetReadDeadline(base::Clock::time_point{});
}

}  // namespace

base::Status Path::ChooseDialed(const Endpoint& to, const Fingerprint& pin, const base::Context& ctx) {
  auto conn = tr_->Dial(to, QuicConfig(pin), ctx);
  if (!conn) return base::Fail(conn.error());
  // The dialing side writes first: a QUIC stream is unknown to the peer until something arrives on
  // it, so AcceptStream on the other side waits for this hello. That is why ChooseAccepted reads
  // before it writes.
  auto stream = (*conn)->OpenStream(ctx);
  base::Status st = stream ? WriteHello(**stream, t_.write) : base::Fail(stream.error());
  if (st) st = ReadHello(**stream, ctx, t_.attempt);
  if (!st) {
    (*conn)->CloseWith(kCloseLostRace, "attempt over");
    return st;
  }
  return Choose(*conn, *stream, "host", "host");
}

base::Status Path::ChooseAccepted(const Fingerprint& pin, const base::Context& ctx) {
  tr_->Listen(QuicConfig(pin));
  auto conn = tr_->Accept(ctx);
  tr_->StopListening();
  if (!conn) return base::Fail(conn.error());
  auto stream = (*conn)->AcceptStream(ctx);
  base::Status st = stream ? ReadHello(**stream, ctx, t_.attempt) : base::Fail(stream.error());
  if (st) st = WriteHello(**stream, t_.write);
  if (!st) {
    (*conn)->CloseWith(kCloseLostRace, "attempt over");
    return st;
  }
  return Choose(*conn, *stream, "host", "host");
}

base::Status Path::Choose(std::shared_ptr<Connection> conn, std::shared_ptr<Stream> stream, const char* local,
                          const char* remote) {
  std::lock_guard lock(mu_);
  // Shut may have run during the handshake, when chosen_ was still null and it had no connection
  // to close, so this one is closed here. Check and assignment share one hold of mu_: either Shut
  // sees chosen_ or this sees closed_.
  if (closed_) {
    conn->CloseWith(kCloseLostRace, "not chosen");
    return base::Fail(ClosedError());
  }
  chosen_ = std::move(conn);
  stream_ = std::move(stream);
  kinds_[0] = local;
  kinds_[1] = remote;
  // SetReadDeadline may have been called before there was a stream; the value it kept is applied
  // now.
  return stream_->SetReadDeadline(deadline_);
}

base::Error Path::ClosedError() const { return base::Errorf("direct: path %w", base::ErrClosed()); }

base::Result<Path::Chosen> Path::PathStream() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ended_ ? *ended_ : ClosedError());
  if (!stream_) return base::Fail(ErrNotChosen());
  return Chosen{stream_, max_frame_};
}

// Later errors get the first recorded end back, so a reader and a writer report the same cause.
base::Error Path::End(base::Error e) {
  std::lock_guard lock(mu_);
  if (!ended_) ended_ = std::move(e);
  return *ended_;
}

// Tells an error that ends the path from one that doesn't. A close from the other side and the
// idle timeout are tested before closed_, so the real cause wins over a plain closed. No value, as
// for a read deadline on an open path, means the path can go on.
std::optional<base::Error> Path::EndOf(const base::Error& e) {
  if (const auto* a = e.As<ApplicationClose>(); a && a->remote) {
    // The sentinel is the cause; the close itself stays readable.
    const auto detail = std::make_shared<ApplicationClose>(*a);
    if (a->code == kCloseClosed) return base::Errorf("%w: %w", ErrOtherSideClosed(), e).WithDetail(detail);
    if (a->code == kCloseGaveUp) return base::Errorf("%w: %w", ErrOtherSideGaveUp(), e).WithDetail(detail);
  }
  if (e.Is(ErrIdleTimeout())) return base::Errorf("%w: %w", ErrNothingCame(), e);
  std::lock_guard lock(mu_);
  if (closed_) return ClosedError();
  return std::nullopt;
}

base::Error Path::StreamErr(const base::Error& e) {
  if (auto end = EndOf(e)) return End(*end);
  return e;
}

base::Result<base::Bytes> Path::ReadFrame() {
  auto ps = PathStream();
  if (!ps) return base::Fail(ps.error());
  std::lock_guard lock(rmu_);
  if (read_err_) return base::Fail(*read_err_);
  // Progress lives in the member, not on the stack: if a deadline strikes after 2 head bytes or
  // 100 of 300 body bytes, the next call goes on from there and the frame boundary isn't lost.
  PartialFrame& f = read_;
  while (f.head_n < 4) {
    auto r = ps->stream->Read(std::span(f.head).subspan(f.head_n));
    if (!r) return base::Fail(StreamErr(r.error()));
    f.head_n += *r;
    recv_ += *r;
  }
  if (!f.sized) {
    // The length is big-endian: 00 00 01 2c is 300.
    const uint32_t n = uint32_t(f.head[0]) << 24 | uint32_t(f.head[1]) << 16 | uint32_t(f.head[2]) << 8 | f.head[3];
    // The head stays in read_, so a repeated call meets the same length again instead of taking
    // body bytes for a head.
    if (int64_t(n) > ps->max_frame) return base::Failf("direct: frame of %d bytes", n);
    f.body.resize(n);
    f.sized = true;
  }
  while (f.body_n < f.body.size()) {
    auto r = ps->stream->Read(std::span(f.body).subspan(f.body_n));
    if (!r) return base::Fail(StreamErr(r.error()));
    f.body_n += *r;
    recv_ += *r;
  }
  base::Bytes body = std::move(f.body);
  f = PartialFrame{};
  return body;
}

base::Status Path::WritePieces(Stream& s, std::span<const uint8_t> data) {
  while (!data.empty()) {
    // The deadline is renewed for each piece, so it limits a standstill and not the whole frame:
    // 70000 bytes go as 32768, 32768 and 4464, each with its own t_.write.
    if (auto st = s.SetWriteDeadline(base::Clock::now() + t_.write); !st) return st;
    const size_t n = std::min(kPiece, data.size());
    if (auto st = s.Write(data.first(n)); !st) return st;
    sent_ += n;
    data = data.subspan(n);
  }
  return base::Ok();
}

base::Status Path::WriteFrame(std::span<const uint8_t> body) {
  auto ps = PathStream();
  if (!ps) return base::Fail(ps.error());
  // Refused before anything is written, so the path stays usable.
  if (int64_t(body.size()) > kMaxFrame) {
    return base::Failf("direct: frame of %d bytes (at most %d)", body.size(), kMaxFrame);
  }
  const uint32_t n = uint32_t(body.size());
  const uint8_t head[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  std::lock_guard lock(wmu_);
  base::Status st;
  // A 16384-byte body still fits in joined and goes out as one 16388-byte write; from 16385 on the
  // head is written by itself and the body isn't copied.
  if (body.size() > kOneWrite) {
    st = WritePieces(*ps->stream, head);
    if (st) st = WritePieces(*ps->stream, body);
  } else {
    uint8_t joined[4 + kOneWrite];
    std::copy(head, head + 4, joined);
    std::copy(body.begin(), body.end(), joined + 4);
    st = WritePieces(*ps->stream, std::span(joined, 4 + body.size()));
  }
  if (st) return st;
  // A failed write may have left part of a frame on the stream, after which the other side
  // couldn't find the next head. So, unlike a read that timed out, it ends the path.
  base::Error answer = WriteFailed(st.error());
  (void)CloseWith(kCloseGaveUp);
  return base::Fail(std::move(answer));
}

base::Error Path::WriteFailed(const base::Error& e) {
  bool closed;
  std::shared_ptr<Connection> chosen;
  {
    std::lock_guard path_lock(mu_);
    closed = closed_;
    chosen = chosen_;
  }
  // The path was closed during the write, so the error is only given its cause; there is nothing
  // left to shut.
  if (closed) return StreamErr(e);
  base::Error answer;
  if (auto end = EndOf(e)) {
    answer = End(*end);
  } else if (e.Is(base::ErrTimeout())) {
    const std::string write = base::FormatDuration(t_.write);
    Logf(base::Sprintf("a write made no progress for %s: closing the path", write));
    answer = End(base::Errorf("%w for %s", ErrNoProgress(), write));
    chosen->CloseWith(kCloseNoProgress, "a write made no progress");
  } else {
    answer = e;
  }
  Shut(kCloseGaveUp);
  return answer;
}

base::Status Path::SetReadDeadline(base::Clock::time_point t) {
  std::lock_guard lock(mu_);
  deadline_ = t;
  if (stream_) return stream_->SetReadDeadline(t);
  return base::Ok();
}

void Path::SetMaxFrame(int64_t n) {
  std::lock_guard lock(mu_);
  // A value outside 1 to kMaxFrame, such as 0, means kMaxFrame. A ReadFrame already under way
  // keeps the limit it started with.
  max_frame_ = n >= 1 && n <= kMaxFrame ? n : kMaxFrame;
}

}  // namespace quillmere::direct
