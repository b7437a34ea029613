#pragma once
// Two framers joined in memory, for tests of what runs over a link: what one
// writes the other reads, with the read deadline and Close of the contract.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "core/base/format.h"
#include "net/wire/framer.h"

namespace quillmere::wire {

class FakeFramer final : public Framer {
 public:
  // The two ends of one carrier.
  static std::pair<std::unique_ptr<FakeFramer>, std::unique_ptr<FakeFramer>> Pair() {
    auto shared = std::make_shared<Shared>();
    return {std::unique_ptr<FakeFramer>(new FakeFramer(shared, 0)),
            std::unique_ptr<FakeFramer>(new FakeFramer(shared, 1))};
  }

  base::Status Close() override {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
    return base::Ok();
  }
  base::Result<Bytes> ReadFrame() override {
    std::unique_lock lock(s_->mu);
    auto& in = s_->queue[side_];
    for (;;) {
      if (!in.empty()) {
        Bytes f = std::move(in.front());
        in.pop_front();
        if (int64_t(f.size()) > (max_ > 0 ? max_ : kDefaultMaxFrame)) {
          return base::Failf("frame of %d bytes", f.size());
        }
        return f;
      }
      if (s_->closed) return base::Fail(base::ErrClosed());
      if (deadline_ != kNoDeadline && base::Clock::now() >= deadline_) return base::Fail(base::ErrTimeout());
      if (deadline_ == kNoDeadline) {
        s_->cv.wait(lock);
      } else {
        s_->cv.wait_until(lock, deadline_);
      }
    }
  }
  void SetMaxFrame(int64_t n) override {
    std::lock_guard lock(s_->mu);
    max_ = n;
  }
  base::Status SetReadDeadline(base::Clock::time_point t) override {
    std::lock_guard lock(s_->mu);
    deadline_ = t;
    s_->cv.notify_all();
    return base::Ok();
  }
  base::Status WriteFrame(std::span<const uint8_t> body) override {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return base::Fail(base::ErrClosed());
    s_->queue[1 - side_].emplace_back(body.begin(), body.end());
    s_->sizes[side_].push_back(body.size());
    s_->cv.notify_all();
    return base::Ok();
  }

  // The sizes of the frames this end has written, in order.
  std::deque<size_t> written_sizes() {
    std::lock_guard lock(s_->mu);
    return s_->sizes[side_];
  }
  bool closed() {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Bytes> queue[2];  // frames waiting for side 0 and side 1
    std::deque<size_t> sizes[2];
    bool closed = false;
  };
  FakeFramer(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}

  std::shared_ptr<Shared> s_;
  int side_;
  int64_t max_ = 0;
  base::Clock::time_point deadline_ = kNoDeadline;
};

}  // namespace quillmere::wire
