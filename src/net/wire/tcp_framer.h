#pragma once
// The link port's carrier: frames over one TCP connection, read and written
// either by a waiting task or asynchronously on the connection's loop.

#include <memory>
#include <string>

#include "net/wire/budget.h"
#include "net/wire/framer.h"
#include "net/wire/read_clock.h"
#include "net/wire/socket.h"

namespace quillmere::wire {

// A write that does not finish within this fails, so a peer that stops
// reading cannot hold the link's writer for ever.
inline constexpr base::Duration kTcpWriteTimeout = std::chrono::seconds(10);

// What bounds the frames a carrier receives.
struct FrameLimits {
  std::shared_ptr<FrameBudget> budget;  // shared by carriers; none: no bound beyond the largest frame
  std::string owner;                    // whose share of the budget the frames come out of
  // A frame whose body arrives slower than min_rate bytes a second over a
  // whole rate_window fails its read, so a peer that trickles cannot keep
  // memory (or a place in the budget) for ever. 0: any rate.
  int64_t min_rate = 0;
  base::Duration rate_window = std::chrono::seconds(10);
  // What the silence of an asynchronous read and the rate are measured by; none: the steady clock.
  std::shared_ptr<ReadClock> clock;
};

// Frames as StreamFramer lays them out (a 4-byte big-endian length, then the
// body). Blocking and asynchronous calls share one order: a frame read or
// written either way takes its place in the same stream. A write that passes
// the write limit fails with base::ErrTimeout and closes the connection;
// every write queued behind it then fails with base::ErrClosed. Offers
// neither CloseWith nor Received.
class TcpFramer final : public Framer, public Async {
 public:
  explicit TcpFramer(std::unique_ptr<TcpConn> conn, base::Duration write_limit = kTcpWriteTimeout,
                     FrameLimits limits = {});
  ~TcpFramer() override;

  base::Status Close() override;
  base::Result<Bytes> ReadFrame() override;
  void SetMaxFrame(int64_t n) override;
  base::Status SetReadDeadline(base::Clock::time_point t) override;
  base::Status WriteFrame(std::span<const uint8_t> body) override;
  Async* AsAsync() override { return this; }

  // Handlers run on a strand of the connection's loop, one at a time. A read
  // that times out keeps the part of a frame already received for the next
  // read. Close, or destroying the framer, ends what is pending: each handler
  // still runs once, with base::ErrClosed.
  void ReadFrameAsync(base::Duration within, ReadDone done) override;
  void WriteFrameAsync(Bytes body, WriteDone done) override;
  size_t Queued() override;

  TcpConn& conn() { return *conn_; }

 private:
  struct Reader;

  std::unique_ptr<TcpConn> conn_;
  std::shared_ptr<Reader> reader_;
  base::Duration write_limit_;
};

}  // namespace quillmere::wire
