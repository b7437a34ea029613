/*
 * Runs one TCP socket on a strand, whose handlers share the buffer, the timers, the waiter and the
 * write queue without a lock. Reading goes from WaitData through StartRead and ReadDone to Notify,
 * after which Take copies the bytes out. Writing goes from Send through Queue and Pump to
 * WriteDone, one write at a time. closed_ announces a close from any thread, and shut_ marks it
 * carried out on the strand.
 */
#include "net/wire/tcp_core.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "net/wire/framer.h"
#include "net/wire/native_socket.h"
#include "net/wire/socket.h"

namespace quillmere::wire::socket_internal {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Room for what one read brings in.
constexpr size_t kReceiveBuffer = 64 << 10;

bool Passed(base::Clock::time_point deadline) {
  return deadline != kNoDeadline && base::Clock::now() >= deadline;
}

}  // namespace

base::Status CheckBlocking(const base::Loop& loop) {
  if (loop.OnLoop()) return base::Fail("wire: a blocking socket call on a thread of the socket's own loop");
  return base::Ok();
}

TcpCore::TcpCore(base::Loop& loop, asio::ip::tcp::socket socket)
    : loop_(loop),
      strand_(loop.NewStrand()),
      socket_(std::move(socket)),
      read_timer_(loop.io()),
      write_timer_(loop.io()) {
  error_code ec;
  // Fails when the peer has already gone; the address text is then left unset.
  if (auto ep = socket_.remote_endpoint(ec); !ec) remote_ = EndpointText(ep);
  if (auto ep = socket_.local_endpoint(ec); !ec) local_ = EndpointText(ep);
}

void TcpCore::Close() {
  if (closed_.exchange(true)) return;
  Post([self = shared_from_this()] { self->CloseNow(); });
}

void TcpCore::CloseNow() {
  closed_ = true;
  // A posted Close and a write over its limit can both lead here, and the second finds the work
  // done.
  if (shut_) return;
  shut_ = true;
  error_code ig;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ig);
  socket_.close(ig);
  read_timer_.cancel();
  write_timer_.cancel();
  // The waiter is told now; the aborted read's handler comes later, finds no waiter and returns.
  if (waiter_) Notify(base::Fail(base::ErrClosed()));
  // A write in progress ends through its own handler first, so that writes
  // complete in their order.
  if (!writing_) FailQueued();
}

void TcpCore::FailQueued() {
  while (!writes_.empty()) {
    Write w = std::move(writes_.front());
    writes_.pop_front();
    queued_ -= w.size();
    w.done(base::Fail(base::ErrClosed()));
  }
}

// ---- Receiving

size_t TcpCore::Take(std::span<uint8_t> out, bool more) {
  // With 10 bytes buffered and room for 4, this copies 4, moves in_begin_ on by 4 and leaves 6 for
  // the next call.
  const size_t n = std::min(out.size(), Buffered());
  if (n == 0) return 0;
  std::memcpy(out.data(), in_.data() + in_begin_, n);
  in_begin_ += n;
  if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
    // All taken: an idle connection keeps no buffer, but one in the middle of
    // a frame reads on into it at once rather than waiting to make a new one.
    if (!more) base::Bytes().swap(in_);
  }
  return n;
}

void TcpCore::WaitData(bool under_deadline, std::function<void(base::Status)> ready) {
  // Stored first because Notify takes it from here, and ready may run before this returns. The
  // order of the checks counts: a passed deadline fails even with bytes buffered, and buffered
  // bytes go out before the error or end of stream that followed them. There is room for one
  // waiter; a second call replaces the first.
  waiter_ = std::move(ready);
  waiter_deadline_ = under_deadline;
  if (closed_) return Notify(base::Fail(base::ErrClosed()));
  if (under_deadline && Passed(read_deadline_)) return Notify(base::Fail(base::ErrTimeout()));
  if (Buffered() > 0) return Notify(base::Ok());
  if (rx_failed_) return Notify(base::Fail(rx_error_));
  if (under_deadline) ArmReadTimer();
  StartRead();
}

void TcpCore::StopWaiting() {
  // A read under way goes on, and what it brings waits in the buffer for the next WaitData.
  waiter_ = nullptr;
  read_timer_.cancel();
}

void TcpCore::Notify(base::Status st) {
  if (waiter_deadline_) read_timer_.cancel();
  // Taken out before the call, so that ready may call WaitData again without its new waiter being
  // wiped.
  auto ready = std::move(waiter_);
  waiter_ = nullptr;
  ready(std::move(st));
}

void TcpCore::StartRead() {
  // A read can outlive its waiter, after a timeout for instance. It then serves the next waiter,
  // and no second read is started beside it.
  if (reading_ || shut_) return;
  reading_ = true;
  if (!in_.empty()) return ReadSome();
  // The buffer is made once there is something to read.
  socket_.async_wait(asio::socket_base::wait_read,
                     asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec) {
                       if (ec || self->shut_) return self->ReadDone(ec, 0);
                       self->in_.resize(kReceiveBuffer);
                       self->ReadSome();
                     }));
}

void TcpCore::ReadSome() {
  socket_.async_read_some(asio::buffer(in_.data() + in_end_, in_.size() - in_end_),
                          asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec, size_t n) {
                            self->ReadDone(ec, n);
                          }));
}

void TcpCore::ReadDone(const error_code& ec, size_t n) {
  reading_ = false;
  in_end_ += n;
  // A cancelled read (a late write is cancelled with it) is simply read again.
  if (ec && !closed_ && ec != asio::error::operation_aborted) {
    // Stays set, so later waits get the same error once the buffer is empty.
    rx_failed_ = true;
    rx_error_ = ec == asio::error::eof ? ErrEndOfStream() : SystemError(ec, "read");
  }
  if (!waiter_) return;
  if (closed_) return Notify(base::Fail(base::ErrClosed()));
  if (Buffered() > 0) return Notify(base::Ok());
  if (rx_failed_) return Notify(base::Fail(rx_error_));
  StartRead();
}

void TcpCore::SetReadDeadline(base::Clock::time_point t) {
  read_deadline_ = t;
  if (waiter_ && waiter_deadline_) ArmReadTimer();
}

void TcpCore::ArmReadTimer() {
  if (read_deadline_ == kNoDeadline) {
    read_timer_.cancel();
    return;
  }
  // Setting a new time cancels the earlier wait, whose handler then returns on its error. One that
  // had already fired sees no error, so it compares the clock with the current deadline.
  read_timer_.expires_at(read_deadline_);
  read_timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec) {
    if (ec || !self->waiter_ || !self->waiter_deadline_) return;
    if (!Passed(self->read_deadline_)) return self->ArmReadTimer();  // moved meanwhile
    self->Notify(base::Fail(base::ErrTimeout()));
  }));
}

// ---- Sending

size_t TcpCore::Write::size() const {
  size_t n = framed ? header.size() : 0;
  for (auto p : parts) n += p.size();
  return n;
}

void TcpCore::Send(Write w) {
  // Counted on the caller's thread, so bytes still on their way to the strand are included. The
  // whole size comes off when the write ends.
  queued_ += w.size();
  Post([self = shared_from_this(), w = std::move(w)]() mutable { self->Queue(std::move(w)); });
}

void TcpCore::Queue(Write w) {
  // Queued even when closed, so that done is still called; behind a write in progress, WriteDone
  // fails it in its turn.
  writes_.push_back(std::move(w));
  if (closed_) {
    if (!writing_) FailQueued();
    return;
  }
  Pump();
}

void TcpCore::Pump() {
  while (!writing_ && !writes_.empty()) {
    Write& w = writes_.front();
    // A limit of zero or less puts the write under the shared deadline; a positive one gives it a
    // time of its own.
    if (w.limit <= base::Duration::zero() && Passed(write_deadline_)) {
      Write late = std::move(w);
      writes_.pop_front();
      queued_ -= late.size();
      late.done(base::Fail(base::ErrTimeout()));
      continue;
    }
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(w.parts.size() + 1);
    // The buffers point at the header in the queue's front entry and at bytes the sender owns.
    // Both must stay put until WriteDone pops the entry.
    if (w.framed) buffers.push_back(asio::buffer(w.header));
    for (auto p : w.parts) buffers.push_back(asio::buffer(p.data(), p.size()));
    writing_ = true;
    // The limit counts from here and not from Send: a write with 5 seconds that queued for 8 still
    // has its 5.
    w.started = base::Clock::now();
    ArmWriteTimer();
    asio::async_write(socket_, buffers,
                      asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec, size_t) {
                        self->WriteDone(ec);
                      }));
  }
}

void TcpCore::WriteDone(const error_code& ec) {
  writing_ = false;
  write_timer_.cancel();
  Write w = std::move(writes_.front());
  writes_.pop_front();
  queued_ -= w.size();
  base::Status st;
  // Looked at first, since a write over its limit also closes the socket and would otherwise be
  // reported as closed.
  if (w.timed_out) {
    st = base::Fail(base::ErrTimeout());
  } else if (closed_) {
    st = base::Fail(base::ErrClosed());
  } else if (ec) {
    st = base::Fail(SystemError(ec, "write"));
  }
  w.done(std::move(st));
  if (closed_) {
    // The step CloseNow left to this handler, after the write in progress has had its answer.
    FailQueued();
  } else {
    Pump();
  }
}

void TcpCore::SetWriteDeadline(base::Clock::time_point t) {
  write_deadline_ = t;
  if (writing_ && writes_.front().limit <= base::Duration::zero()) ArmWriteTimer();
}

void TcpCore::ArmWriteTimer() {
  const Write& w = writes_.front();
  const base::Clock::time_point until =
      w.limit > base::Duration::zero()
          ? w.started + std::chrono::duration_cast<base::Clock::duration>(w.limit)
          : write_deadline_;
  if (until == kNoDeadline) {
    write_timer_.cancel();
    return;
  }
  write_timer_.expires_at(until);
  write_timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec) {
    if (ec || !self->writing_ || self->shut_) return;
    Write& w = self->writes_.front();
    const bool limited = w.limit > base::Duration::zero();
    if (!limited && !Passed(self->write_deadline_)) return self->ArmWriteTimer();  // moved meanwhile
    // The timer may have fired for the write before this one, so the front entry's own start
    // decides.
    if (limited && base::Clock::now() < w.started + w.limit) return self->ArmWriteTimer();
    w.timed_out = true;
    if (limited) {
      self->closed_ = true;
      self->CloseNow();
    } else {
      // The read, if any, is cancelled with it and starts again.
      error_code ig;
      self->socket_.cancel(ig);
    }
  }));
}

error_code TcpCore::SetNoDelay(bool on) {
  error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(on), ec);
  return ec;
}

error_code TcpCore::SetSendBuffer(int bytes) {
  error_code ec;
  socket_.set_option(asio::socket_base::send_buffer_size(bytes), ec);
  return ec;
}

}  // namespace quillmere::wire::socket_internal
