/*
 * Forwards each frame call to one of two carriers, with reads and writes switched separately under
 * mu_. Calls copy the current carrier under that lock, and reads, writes and closes run after it
 * is released, so a blocked one never holds up a move or a close. Once reads leave the relay, a
 * watch stays on it, and a frame arriving there records an error and closes the link with code 3.
 * The second of the two moves starts the timer that closes the relay.
 */
#include "net/wire/moving.h"

#include "net/wire/threaded_framer.h"

namespace quillmere::wire {

Moving::Moving(std::shared_ptr<Framer> relay, base::Duration grace)
    : relay_(std::move(relay)), relay_io_(relay_->AsAsync()), grace_(grace), reads_(relay_), writes_(relay_) {}

Moving::~Moving() {
  // Closing the relay ends a watch blocked in its read; without that, waiting for the tasks could
  // hang.
  stop_.Cancel();
  (void)relay_->Close();  // ends the relay watch
  life_.End();
  tasks_.Wait();
  direct_threaded_.reset();
}

base::Status Moving::CloseFramer(Framer& f, uint64_t code) {
  if (auto* c = f.AsClosesWithCode()) return c->CloseWith(code);
  return f.Close();
}

base::Status Moving::CloseWith(uint64_t code) {
  std::shared_ptr<Framer> direct;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    code_ = code;
    // Copied here because closing runs outside the lock; a direct path that arrives later is
    // closed by Take instead.
    direct = direct_;
  }
  if (direct) (void)CloseFramer(*direct, code);
  return relay_->Close();
}

base::Result<base::Bytes> Moving::ReadFrame() {
  std::shared_ptr<Framer> reads;
  {
    std::lock_guard lock(mu_);
    reads = reads_;
  }
  auto frame = reads->ReadFrame();
  if (!frame) {
    // The recorded error replaces the carrier's own, so the caller learns why the link was closed
    // under its read.
    std::lock_guard lock(broken_->mu);
    if (broken_->error) return base::Fail(*broken_->error);
  }
  return frame;
}

Async* Moving::IoOf(const std::shared_ptr<Framer>& f) { return f == relay_ ? relay_io_ : direct_io_; }

void Moving::ReadFrameAsync(base::Duration within, ReadDone done) {
  Async* io;
  {
    std::lock_guard lock(mu_);
    io = IoOf(reads_);
  }
  // Captures broken_ itself and not this, so the handler needs nothing of the Moving object when
  // it runs.
  io->ReadFrameAsync(within, [broken = broken_, done = std::move(done)](base::Result<Bytes> frame) {
    if (!frame) {
      std::lock_guard lock(broken->mu);
      if (broken->error) return done(base::Fail(*broken->error));
    }
    done(std::move(frame));
  });
}

void Moving::WriteFrameAsync(Bytes body, WriteDone done) {
  Async* io;
  {
    std::lock_guard lock(mu_);
    io = IoOf(writes_);
  }
  io->WriteFrameAsync(std::move(body), std::move(done));
}

size_t Moving::Queued() {
  std::lock_guard lock(mu_);
  return IoOf(writes_)->Queued();
}

base::Status Moving::WriteFrame(std::span<const uint8_t> body) {
  std::shared_ptr<Framer> writes;
  {
    std::lock_guard lock(mu_);
    writes = writes_;
  }
  return writes->WriteFrame(body);
}

base::Status Moving::SetReadDeadline(base::Clock::time_point t) {
  std::shared_ptr<Framer> reads;
  {
    std::lock_guard lock(mu_);
    reads = reads_;
  }
  return reads->SetReadDeadline(t);
}

void Moving::SetMaxFrame(int64_t n) {
  std::shared_ptr<Framer> direct;
  {
    std::lock_guard lock(mu_);
    // Kept so that Take can give the limit to a direct framer that comes later.
    max_ = n;
    direct = direct_;
  }
  relay_->SetMaxFrame(n);
  if (direct) direct->SetMaxFrame(n);
}

uint64_t Moving::Received() {
  std::shared_ptr<Framer> reads;
  {
    std::lock_guard lock(mu_);
    reads = reads_;
  }
  auto* counter = reads->AsCountsReceived();
  return counter ? counter->Received() : 0;
}

std::pair<bool, bool> Moving::Moved() {
  std::lock_guard lock(mu_);
  return {reads_ != relay_, writes_ != relay_};
}

void Moving::Take(const std::shared_ptr<Framer>& direct) {
  // Both moves pass the same framer; the second finds it already set up.
  if (direct_ == direct) return;
  direct_ = direct;
  // Zero means no limit was set, and the framer keeps its own.
  if (max_ > 0) direct->SetMaxFrame(max_);
  if (relay_io_) {
    direct_io_ = direct->AsAsync();
    if (!direct_io_) {
      direct_threaded_ = std::make_shared<ThreadedFramer>(direct, base::Loop::Shared().NewStrand());
      direct_io_ = direct_threaded_->AsAsync();
    }
  }
  // The link ended before this path came. A task closes it with the first close's code, since mu_
  // is held here.
  if (closed_) {
    const uint64_t code = code_;
    tasks_.Spawn([direct, code] { (void)CloseFramer(*direct, code); });
  }
}

void Moving::MoveReads(std::shared_ptr<Framer> direct) {
  bool both;
  {
    std::lock_guard lock(mu_);
    Take(direct);
    reads_ = direct;
    // Set under the lock, so of two racing moves only the later sees both directions moved.
    both = writes_ == direct;
  }
  WatchRelay();
  if (both) RetireAfterGrace();
}

void Moving::MoveWrites(std::shared_ptr<Framer> direct) {
  bool both;
  {
    std::lock_guard lock(mu_);
    Take(direct);
    writes_ = direct;
    both = reads_ == direct;
  }
  if (both) RetireAfterGrace();
}

void Moving::RetireAfterGrace() {
  const base::Duration grace = std::max(grace_, base::Duration(0));
  // Closed by the destructor instead when it comes first.
  base::After(base::Loop::Shared().io().get_executor(), grace, life_, [this] { (void)relay_->Close(); });
}

void Moving::WatchRelay() {
  auto broke = [this](const base::Result<Bytes>& frame) {
    // A failed read is expected, as when the relay is retired or closed.
    if (!frame) return;
    {
      // Recorded before the close, so a reader woken by it finds this error.
      std::lock_guard lock(broken_->mu);
      broken_->error = base::Error("a record came on the relay after DIRECT_SWITCH");
    }
    (void)CloseWith(3);
  };
  if (relay_io_) return relay_io_->ReadFrameAsync(base::Duration::zero(), life_.Guard(broke));
  tasks_.Spawn([this, broke] {
    (void)relay_->SetReadDeadline(kNoDeadline);
    broke(relay_->ReadFrame());
  });
}

}  // namespace quillmere::wire
