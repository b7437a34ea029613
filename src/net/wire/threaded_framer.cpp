#include "net/wire/threaded_framer.h"

#include <boost/asio/post.hpp>

namespace quillmere::wire {

ThreadedFramer::ThreadedFramer(std::shared_ptr<Framer> inner, boost::asio::any_io_executor done_on)
    : inner_(std::move(inner)), done_on_(std::move(done_on)) {
  reader_ = std::thread([this] { Reads(); });
  writer_ = std::thread([this] { Writes(); });
}

ThreadedFramer::~ThreadedFramer() {
  (void)Close();
  reader_.join();
  writer_.join();
}

base::Status ThreadedFramer::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  return inner_->Close();
}

void ThreadedFramer::ReadFrameAsync(base::Duration within, ReadDone done) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      read_.emplace(within, std::move(done));
      cv_.notify_all();
      return;
    }
  }
  boost::asio::post(done_on_, [done = std::move(done)] { done(base::Fail(ErrClosed())); });
}

void ThreadedFramer::WriteFrameAsync(Bytes body, WriteDone done) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      queued_ += body.size();
      writes_.push_back({std::move(body), std::move(done)});
      cv_.notify_all();
      return;
    }
  }
  boost::asio::post(done_on_, [done = std::move(done)] { done(base::Fail(ErrClosed())); });
}

size_t ThreadedFramer::Queued() {
  std::lock_guard lock(mu_);
  return queued_;
}

void ThreadedFramer::Reads() {
  for (;;) {
    std::pair<base::Duration, ReadDone> read;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || read_; });
      if (!read_) return;  // closed with no read asked
      read = std::move(*read_);
      read_.reset();
    }
    base::Result<Bytes> frame = base::Fail(ErrClosed());
    if (read.first > base::Duration::zero()) {
      frame = ReadWithin(*inner_, read.first);
    } else {
      (void)inner_->SetReadDeadline(kNoDeadline);
      frame = inner_->ReadFrame();
    }
    boost::asio::post(done_on_, [done = std::move(read.second), frame = std::move(frame)]() mutable {
      done(std::move(frame));
    });
  }
}

void ThreadedFramer::Writes() {
  for (;;) {
    Write w;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !writes_.empty(); });
      if (writes_.empty()) return;
      w = std::move(writes_.front());
      writes_.pop_front();
    }
    base::Status st = inner_->WriteFrame(w.body);
    {
      std::lock_guard lock(mu_);
      queued_ -= w.body.size();
      // Once a write failed, the carrier is of no more use: the rest fail too.
      if (!st) closed_ = true;
    }
    boost::asio::post(done_on_, [done = std::move(w.done), st = std::move(st)] { done(st); });
  }
}

}  // namespace quillmere::wire
