// The path's frames read and written without a task waiting on them: each
// step takes what the stream has (or has room for) now and leaves a waiter
// with the stream for the rest; the silence limit of a read and the progress
// limit of writes are timers on the transport's loop.

#include <boost/asio/post.hpp>

#include "core/base/format.h"
#include "net/direct/path.h"

namespace quillmere::direct {

namespace {

using boost::system::error_code;

}  // namespace

// At most one asynchronous read is outstanding: a second gets an error through its own completion
// and the first goes on undisturbed. ContinueRead takes rmu_ itself, so it is called after the
// block has released it.
void Path::ReadFrameAsync(base::Duration within, ReadDone done) {
  {
    std::lock_guard lock(rmu_);
    if (read_async_) {
      boost::asio::post(done_on_, [done = std::move(done)] { done(base::Fail("direct: a read is already waiting")); });
      return;
    }
    read_async_ = PendingRead{++read_gen_, std::move(done), within, recv_.load()};
    if (within > base::Duration::zero()) ArmReadTimer(read_gen_, within);
  }
  ContinueRead();
}

// Called with rmu_ held. The generation ties a handler to one read: cancelling cannot recall a
// handler already queued, and without the check it could time out a later read.
void Path::ArmReadTimer(uint64_t gen, base::Duration within) {
  read_timer_.expires_after(within);
  read_timer_.async_wait(life_.Guard([this, gen](const error_code& ec) {
    if (ec) return;
    std::lock_guard lock(rmu_);
    if (!read_async_ || read_async_->gen != gen) return;
    // While bytes still arrive (a long frame), the limit starts again.
    const uint64_t now = recv_.load();
    // The limit is checked only when the timer fires. With a limit of 5 s and the last byte at 4
    // s, the timer starts again at 5 s and the read fails at 10 s, after 6 s of silence.
    if (now != read_async_->seen) {
      read_async_->seen = now;
      ArmReadTimer(gen, read_async_->within);
      return;
    }
    // The bytes taken so far stay in read_, so the next read resumes in the middle of the frame.
    FinishRead(base::Fail(base::ErrTimeout()));
  }));
}

// Needs rmu_ held and a pending read. Posting the completion lets it start the next read without
// meeting the held lock.
void Path::FinishRead(base::Result<base::Bytes> frame) {
  ReadDone done = std::move(read_async_->done);
  read_async_.reset();
  read_timer_.cancel();
  boost::asio::post(done_on_, [done = std::move(done), frame = std::move(frame)]() mutable { done(std::move(frame)); });
}

void Path::ContinueRead() {
  auto ps = PathStream();
  std::lock_guard lock(rmu_);
  if (!read_async_) return;
  if (!ps) return FinishRead(base::Fail(ps.error()));
  const auto again = life_.Guard([this] { ContinueRead(); });
  PartialFrame& f = read_;
  while (f.head_n < 4) {
    auto r = ps->stream->TryRead(std::span(f.head).subspan(f.head_n), again);
    if (!r) return FinishRead(base::Fail(StreamErr(r.error())));
    if (*r == 0) return;
    f.head_n += *r;
    recv_ += *r;
  }
  if (!f.sized) {
    // The length is big-endian: 00 00 40 00 is 16384.
    const uint32_t n = uint32_t(f.head[0]) << 24 | uint32_t(f.head[1]) << 16 | uint32_t(f.head[2]) << 8 | f.head[3];
    if (int64_t(n) > ps->max_frame) return FinishRead(base::Failf("direct: frame of %d bytes", n));
    f.body.resize(n);
    // A resumed call goes straight on with the body, so a limit changed midway does not apply to a
    // frame already admitted. An empty frame skips the loop below and completes at once.
    f.sized = true;
  }
  while (f.body_n < f.body.size()) {
    auto r = ps->stream->TryRead(std::span(f.body).subspan(f.body_n), again);
    if (!r) return FinishRead(base::Fail(StreamErr(r.error())));
    if (*r == 0) return;
    f.body_n += *r;
    recv_ += *r;
  }
  base::Bytes body = std::move(f.body);
  f = PartialFrame{};
  FinishRead(std::move(body));
}

void Path::WriteFrameAsync(base::Bytes body, WriteDone done) {
  if (int64_t(body.size()) > kMaxFrame) {
    boost::asio::post(done_on_, [done = std::move(done), n = body.size()] {
      done(base::Failf("direct: frame of %d bytes (at most %d)", n, kMaxFrame));
    });
    return;
  }
  {
    std::lock_guard lock(async_wmu_);
    // Only an empty queue restarts the progress clock; otherwise steady new frames would keep a
    // stalled stream from ever timing out.
    if (writes_.empty()) progressed_ = base::Clock::now();
    PendingWrite w;
    const uint32_t n = uint32_t(body.size());
    const uint8_t head[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    std::copy(head, head + 4, w.head);
    w.body = std::move(body);
    w.done = std::move(done);
    // Counts the body alone, and in full until the frame's last byte is taken.
    queued_ += n;
    writes_.push_back(std::move(w));
  }
  ContinueWrites();
}

// Runs from new writes and from stream waiters alike; async_wmu_ keeps the frames whole and in
// order.
void Path::ContinueWrites() {
  auto ps = PathStream();
  std::lock_guard lock(async_wmu_);
  if (writes_.empty()) return;
  if (!ps) return FailWrites(ps.error());
  const auto again = life_.Guard([this] { ContinueWrites(); });
  while (!writes_.empty()) {
    PendingWrite& w = writes_.front();
    while (w.at < 4 + w.body.size()) {
      // The offset spans head and body: at 2 leaves two head bytes, at 10 continues from body byte
      // 6.
      const std::span<const uint8_t> rest =
          w.at < 4 ? std::span<const uint8_t>(w.head).subspan(w.at) : std::span<const uint8_t>(w.body).subspan(w.at - 4);
      auto n = ps->stream->TryWrite(rest, again);
      if (!n) return FailWrites(WriteFailed(n.error()));
      if (*n == 0) return ArmWriteTimer();
      w.at += *n;
      sent_ += *n;
      progressed_ = base::Clock::now();
    }
    queued_ -= w.body.size();
    boost::asio::post(done_on_, [done = std::move(w.done)] { done(base::Ok()); });
    writes_.pop_front();
  }
  // Nothing is left to time, and the new generation turns a handler already queued into a no-op.
  ++write_gen_;
  write_timer_armed_ = false;
  write_timer_.cancel();
}

void Path::ArmWriteTimer() {
  if (write_timer_armed_) return;
  write_timer_armed_ = true;
  const uint64_t gen = ++write_gen_;
  // Counted from the last progress, not from now. With a limit of 10 s and a byte taken at 7 s,
  // the handler at 10 s arms again for 17 s.
  write_timer_.expires_at(progressed_ + t_.write);
  write_timer_.async_wait(life_.Guard([this, gen](const error_code& ec) {
    if (ec) return;
    std::lock_guard lock(async_wmu_);
    if (gen != write_gen_) return;
    write_timer_armed_ = false;
    if (writes_.empty()) return;
    if (base::Clock::now() < progressed_ + t_.write) return ArmWriteTimer();
    FailWrites(WriteFailed(base::ErrTimeout()));
  }));
}

// Called with async_wmu_ held. Every queued write gets the same error, in queue order, including
// one partly sent.
void Path::FailWrites(const base::Error& e) {
  queued_ = 0;
  for (auto& w : writes_) boost::asio::post(done_on_, [done = std::move(w.done), e] { done(base::Fail(e)); });
  writes_.clear();
  ++write_gen_;
  write_timer_armed_ = false;
  write_timer_.cancel();
}

}  // namespace quillmere::direct
