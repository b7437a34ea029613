#pragma once
// The asynchronous ability over a carrier that only blocks (a relay socket,
// a direct path, a test's framer): one task reads, one writes, and their
// results are handed to the loop, so callers see every carrier the same way.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

#include "net/wire/framer.h"

namespace quillmere::wire {

class ThreadedFramer final : public Framer, public Async {
 public:
  // Completions run on `done_on` (a loop's executor), never on the carrier's tasks.
  ThreadedFramer(std::shared_ptr<Framer> inner, boost::asio::any_io_executor done_on);
  // Closes the carrier and joins both tasks.
  ~ThreadedFramer() override;

  base::Status Close() override;
  base::Result<Bytes> ReadFrame() override { return inner_->ReadFrame(); }
  void SetMaxFrame(int64_t n) override { inner_->SetMaxFrame(n); }
  base::Status SetReadDeadline(base::Clock::time_point t) override { return inner_->SetReadDeadline(t); }
  base::Status WriteFrame(std::span<const uint8_t> body) override { return inner_->WriteFrame(body); }
  ClosesWithCode* AsClosesWithCode() override { return inner_->AsClosesWithCode(); }
  CountsReceived* AsCountsReceived() override { return inner_->AsCountsReceived(); }
  Async* AsAsync() override { return this; }

  void ReadFrameAsync(base::Duration within, ReadDone done) override;
  void WriteFrameAsync(Bytes body, WriteDone done) override;
  size_t Queued() override;

  Framer& inner() { return *inner_; }

 private:
  struct Write {
    Bytes body;
    WriteDone done;
  };
  void Reads();
  void Writes();

  const std::shared_ptr<Framer> inner_;
  const boost::asio::any_io_executor done_on_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::optional<std::pair<base::Duration, ReadDone>> read_;
  std::deque<Write> writes_;
  size_t queued_ = 0;
  std::thread reader_, writer_;
};

}  // namespace quillmere::wire
