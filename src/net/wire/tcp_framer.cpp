#include "net/wire/tcp_framer.h"

#include <array>
#include <optional>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/wire/tcp_core.h"

namespace quillmere::wire {

namespace asio = boost::asio;
using socket_internal::CheckBlocking;
using socket_internal::TcpCore;
using socket_internal::Waited;

// The frame being read, on the connection's strand: its header and body as
// far as they have come in, and the one read waiting for it.
struct TcpFramer::Reader : std::enable_shared_from_this<Reader> {
  Reader(std::shared_ptr<TcpCore> c, FrameLimits l)
      : core(std::move(c)), limits(std::move(l)), silence(core->loop().io()), rate(core->loop().io()) {}
  ~Reader() { Release(); }

  base::Clock::time_point Now() const { return limits.clock ? limits.clock->Now() : base::Clock::now(); }

  int64_t Max() const {
    const int64_t n = max.load(std::memory_order_relaxed);
    return n > 0 ? n : kDefaultMaxFrame;
  }

  // blocking: bounded by the connection's read deadline; otherwise by
  // `within` without a byte (zero or less: no limit).
  void Start(bool blocking_read, base::Duration limit, ReadDone then) {
    if (done) return then(base::Fail("wire: a frame read is already pending"));
    done = std::move(then);
    blocking = blocking_read;
    within = limit;
    const auto deadline = core->read_deadline();
    if (blocking && deadline != kNoDeadline && base::Clock::now() >= deadline) {
      return Finish(base::Fail(base::ErrTimeout()));
    }
    ArmSilence();
    Pump();
  }

  void Pump() {
    size_t got = 0;
    if (!in_body) {
      const size_t n = core->Take(std::span(header).subspan(have), true);  // a body follows
      have += n;
      got += n;
      if (have < header.size()) return Wait(got);
      have = 0;
      const uint32_t size = base::GetU32(header.data());
      if (int64_t(size) > Max()) return Finish(base::Failf("frame of %d bytes", size));
      awaited = size;
      in_body = true;
    }
    if (awaited > 0) {
      // The body's memory comes from the shared budget before it is read.
      if (limits.budget && !limits.budget->Take(limits.owner, awaited, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->core->Post([self] { self->Resume(); });
          })) {
        return;  // nothing is read meanwhile; the silence limit still runs
      }
      reserved = awaited;
      body = Bytes(awaited);
      awaited = 0;
      filled = 0;
      ArmRate();
    }
    const size_t n = core->Take(std::span(body).subspan(filled), body.size() - filled > core->Buffered());
    filled += n;
    got += n;
    window_bytes += n;
    if (filled < body.size()) return Wait(got);
    in_body = false;
    Release();
    Finish(std::move(body));
  }

  // Each window of a body being read must bring its share of bytes. The
  // timer is armed once and moved on lazily: re-arming it for every frame
  // costs the loop a cancellation and a wake-up each.
  void ArmRate() {
    if (limits.min_rate <= 0 || limits.rate_window <= base::Duration::zero()) return;
    measuring = true;
    window_bytes = 0;
    window_end = Now() + limits.rate_window;
    if (!rate.armed) ArmTimer(rate, window_end, &Reader::RateDue);
  }

  void RateDue() {
    if (!in_body || !measuring) return;
    if (Now() < window_end) return ArmTimer(rate, window_end, &Reader::RateDue);
    const double seconds = std::chrono::duration<double>(limits.rate_window).count();
    const auto least = static_cast<int64_t>(double(limits.min_rate) * seconds);
    if (int64_t(window_bytes) >= least) return ArmRate();
    const auto per_second = static_cast<int64_t>(double(window_bytes) / seconds);
    // The rest of the frame is never read: the carrier ends with it.
    in_body = false;
    body = Bytes();
    Release();
    core->StopWaiting();
    core->Close();
    if (done) Finish(base::Failf("a frame arriving at %d bytes/s, below the least of %d", per_second, limits.min_rate));
  }

  // One of the reader's timers. Only its latest arming counts: an earlier
  // one that still comes due finds a newer generation and does nothing.
  struct Alarm {
    explicit Alarm(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;  // on the steady clock
    bool armed = false;
    base::Clock::time_point at{};
    uint64_t generation = 0;
  };

  // Arms t for `at`; its handler runs due on the strand unless the reader has gone.
  void ArmTimer(Alarm& t, base::Clock::time_point at, void (Reader::*due)()) {
    t.armed = true;
    t.at = at;
    auto fire = [weak = weak_from_this(), &t, generation = ++t.generation, due] {
      auto self = weak.lock();
      if (!self || t.generation != generation) return;
      t.armed = false;
      ((*self).*due)();
    };
    if (limits.clock) {
      return limits.clock->At(at, [strand = core->strand(), fire = std::move(fire)] { asio::post(strand, fire); });
    }
    t.timer.expires_at(at);
    t.timer.async_wait(asio::bind_executor(core->strand(), [fire = std::move(fire)](auto ec) {
      if (!ec) fire();
    }));
  }

  // Budget was freed while this frame waited for some.
  void Resume() {
    if (done && in_body && awaited > 0) Pump();
  }

  void Release() {
    if (limits.budget && reserved > 0) limits.budget->Give(limits.owner, reserved);
    reserved = 0;
  }

  void Wait(size_t got) {
    if (got > 0) ArmSilence();
    core->WaitData(blocking, [self = shared_from_this()](base::Status st) {
      if (!st) return self->Failed(st.error());
      self->Pump();
    });
  }

  void Failed(const base::Error& e) {
    const bool inside = have > 0 || in_body;
    measuring = false;  // the carrier has ended: nothing more is measured
    Release();
    if (e.Is(ErrEndOfStream()) && inside) return Finish(base::Fail(ErrUnexpectedEnd()));
    Finish(base::Fail(e));
  }

  // As the rate's timer, the silence timer stays armed across frames and
  // is moved only when a read asks for less than it waits.
  void ArmSilence() {
    if (blocking || within <= base::Duration::zero()) return;
    quiet_until = Now() + within;
    if (!silence.armed || silence.at > quiet_until) ArmTimer(silence, quiet_until, &Reader::SilenceDue);
  }

  void SilenceDue() {
    if (!done || blocking || within <= base::Duration::zero()) return;
    if (Now() < quiet_until) return ArmTimer(silence, quiet_until, &Reader::SilenceDue);
    core->StopWaiting();
    Finish(base::Fail(base::ErrTimeout()));
  }

  void Finish(base::Result<Bytes> r) {
    auto then = std::move(done);
    done = nullptr;
    delivering = true;
    then(std::move(r));
    delivering = false;
    // A read asked for by the handler starts now, without another trip
    // through the loop; a few in a row, so that frames already buffered do
    // not nest without bound.
    if (!next) return;
    auto [limit, more] = std::move(*next);
    next.reset();
    if (depth < kInlineReads) {
      ++depth;
      Start(false, limit, std::move(more));
      --depth;
    } else {
      core->Post([self = shared_from_this(), limit = limit, more = std::move(more)]() mutable {
        self->Start(false, limit, std::move(more));
      });
    }
  }

  static constexpr int kInlineReads = 8;

  std::shared_ptr<TcpCore> core;
  const FrameLimits limits;
  int64_t awaited = 0;   // a body's size while its memory is not yet had
  int64_t reserved = 0;  // what the body being read holds of the budget
  std::atomic<int64_t> max{0};
  std::array<uint8_t, 4> header{};
  size_t have = 0;
  bool in_body = false;
  Bytes body;
  size_t filled = 0;
  ReadDone done;
  bool delivering = false;  // done runs
  std::optional<std::pair<base::Duration, ReadDone>> next;  // asked for while delivering
  int depth = 0;
  bool blocking = false;
  base::Duration within{};
  Alarm silence;
  base::Clock::time_point quiet_until{};
  Alarm rate;  // the body's rate, window by window
  bool measuring = false;  // the body being read
  base::Clock::time_point window_end{};
  size_t window_bytes = 0;
};

TcpFramer::TcpFramer(std::unique_ptr<TcpConn> conn, base::Duration write_limit, FrameLimits limits)
    : conn_(std::move(conn)),
      reader_(std::make_shared<Reader>(conn_->core(), std::move(limits))),
      write_limit_(write_limit) {}

TcpFramer::~TcpFramer() = default;

base::Status TcpFramer::Close() { return conn_->Close(); }

void TcpFramer::SetMaxFrame(int64_t n) { reader_->max.store(n, std::memory_order_relaxed); }

base::Status TcpFramer::SetReadDeadline(base::Clock::time_point t) { return conn_->SetReadDeadline(t); }

base::Result<Bytes> TcpFramer::ReadFrame() {
  const auto& core = conn_->core();
  if (auto st = CheckBlocking(core->loop()); !st) return base::Fail(st.error());
  if (core->closed()) return base::Fail(base::ErrClosed());
  auto got = std::make_shared<Waited<base::Result<Bytes>>>();
  core->Post([r = reader_, got] {
    r->Start(true, {}, [got](base::Result<Bytes> frame) { got->Set(std::move(frame)); });
  });
  return got->Get();
}

void TcpFramer::ReadFrameAsync(base::Duration within, ReadDone done) {
  const auto& core = conn_->core();
  if (core->strand().running_in_this_thread() && reader_->delivering && !reader_->next) {
    reader_->next.emplace(within, std::move(done));
    return;
  }
  core->Post([r = reader_, within, done = std::move(done)]() mutable {
    r->Start(false, within, std::move(done));
  });
}

namespace {

TcpCore::Write Frame(std::span<const uint8_t> body, base::Duration limit) {
  TcpCore::Write w;
  w.framed = true;
  base::PutU32(w.header.data(), uint32_t(body.size()));
  w.parts = {body};
  w.limit = limit;
  return w;
}

}  // namespace

base::Status TcpFramer::WriteFrame(std::span<const uint8_t> body) {
  const auto& core = conn_->core();
  if (auto st = CheckBlocking(core->loop()); !st) return st;
  if (body.size() > UINT32_MAX) return base::Failf("frame of %d bytes", body.size());
  if (core->closed()) return base::Fail(base::ErrClosed());
  auto done = std::make_shared<Waited<base::Status>>();
  TcpCore::Write w = Frame(body, write_limit_);
  w.done = [done](base::Status st) { done->Set(std::move(st)); };
  core->Send(std::move(w));
  return done->Get();
}

void TcpFramer::WriteFrameAsync(Bytes body, WriteDone done) {
  const auto& core = conn_->core();
  if (body.size() > UINT32_MAX) {
    return core->Post([n = body.size(), done = std::move(done)] { done(base::Failf("frame of %d bytes", n)); });
  }
  TcpCore::Write w = Frame(body, write_limit_);
  w.owned = std::move(body);  // the part still points at the same storage
  w.done = std::move(done);
  core->Send(std::move(w));
}

size_t TcpFramer::Queued() { return conn_->core()->queued(); }

}  // namespace quillmere::wire
