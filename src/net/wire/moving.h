#pragma once
// A link's carrier while it moves from the relay to a direct path: reads and
// writes move separately, at the moments the upgrade fixes, without losing,
// repeating or reordering a frame; once the reads have moved the relay must
// stay silent, and it is retired a grace period after both directions left.
// Over a relay that reads and writes without a task, it does too; a direct
// path that can only block gets its reading and writing tasks then.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/context.h"
#include "core/base/loop.h"
#include "core/base/tasks.h"
#include "net/wire/framer.h"

namespace quillmere::wire {

class Moving final : public Framer, public ClosesWithCode, public CountsReceived, public Async {
 public:
  Moving(std::shared_ptr<Framer> relay, base::Duration grace);
  ~Moving() override;

  base::Status Close() override { return CloseWith(0); }
  // 0 for an orderly close, 3 for a link that failed; handed to a direct
  // framer that takes codes. Only the first call acts.
  base::Status CloseWith(uint64_t code) override;
  base::Result<base::Bytes> ReadFrame() override;
  void SetMaxFrame(int64_t n) override;
  base::Status SetReadDeadline(base::Clock::time_point t) override;
  base::Status WriteFrame(std::span<const uint8_t> body) override;
  // The reading framer's count; 0 on the relay.
  uint64_t Received() override;

  ClosesWithCode* AsClosesWithCode() override { return this; }
  CountsReceived* AsCountsReceived() override { return this; }
  Async* AsAsync() override { return relay_io_ ? this : nullptr; }

  void ReadFrameAsync(base::Duration within, ReadDone done) override;
  void WriteFrameAsync(Bytes body, WriteDone done) override;
  size_t Queued() override;

  // Whether reads, and whether writes, have left the relay.
  std::pair<bool, bool> Moved();
  // Called when the peer's DIRECT_SWITCH was just read from the relay.
  void MoveReads(std::shared_ptr<Framer> direct);
  // Called under the link's write lock right after DIRECT_SWITCH was written.
  void MoveWrites(std::shared_ptr<Framer> direct);

 private:
  void Take(const std::shared_ptr<Framer>& direct);  // under mu_
  Async* IoOf(const std::shared_ptr<Framer>& f);     // under mu_
  void RetireAfterGrace();
  void WatchRelay();
  static base::Status CloseFramer(Framer& f, uint64_t code);

  const std::shared_ptr<Framer> relay_;
  Async* const relay_io_;
  const base::Duration grace_;
  std::mutex mu_;
  std::shared_ptr<Framer> direct_;
  // The direct path's asynchronous side, its own or over tasks.
  std::shared_ptr<Framer> direct_threaded_;
  Async* direct_io_ = nullptr;
  std::shared_ptr<Framer> reads_;
  std::shared_ptr<Framer> writes_;
  int64_t max_ = 0;
  // Shared with the reads' handlers, which may outlive a read of the framer.
  struct Broken {
    std::mutex mu;
    std::optional<base::Error> error;
  };
  const std::shared_ptr<Broken> broken_ = std::make_shared<Broken>();
  bool closed_ = false;
  uint64_t code_ = 0;
  const base::Context stop_ = base::Context::Background().Child();
  base::TaskGroup tasks_;
  base::Lifetime life_;
};

}  // namespace quillmere::wire
