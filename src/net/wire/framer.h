#pragma once
// The carrier of one link's frames, whatever it is (the link port's TCP
// stream, a relay socket, a direct path), and the length-prefixed framing
// of frames over any byte stream.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>

#include "core/base/bytes.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace quillmere::wire {

using base::Bytes;

// The largest frame when none (0 or less) is set: 32 MiB.
inline constexpr int64_t kDefaultMaxFrame = 33'554'432;

// Failures callers compare by identity. Timeouts and closed carriers answer
// base::ErrTimeout() and base::ErrClosed(); the wire:: names stay only for
// callers not yet switched to base.
using base::ErrClosed;
using base::ErrTimeout;
const base::Error& ErrEndOfStream();       // "EOF": the stream ended between frames
const base::Error& ErrUnexpectedEnd();     // "unexpected EOF": the stream ended inside a frame

// A deadline of this value means none.
inline constexpr base::Clock::time_point kNoDeadline{};

// Optional ability: close with a reason code the peer can see.
class ClosesWithCode {
 public:
  virtual base::Status CloseWith(uint64_t code) = 0;

 protected:
  ~ClosesWithCode() = default;
};

// Optional ability: how many bytes have arrived so far, so that a reader can
// keep waiting while a long frame is still coming in.
class CountsReceived {
 public:
  virtual uint64_t Received() = 0;

 protected:
  ~CountsReceived() = default;
};

// Optional ability: frames read and written without a task waiting on them,
// so an idle link costs no thread. The handlers run on the carrier's own
// threads (an event loop's, for a socket) and must not block.
class Async {
 public:
  using ReadDone = std::function<void(base::Result<Bytes>)>;
  using WriteDone = std::function<void(base::Status)>;

  // The next whole frame, one read at a time. Fails with ErrTimeout when
  // nothing arrives for `within` (zero or less: no limit), as ReadFrame does
  // under a deadline; with ErrClosed once the carrier is closed.
  virtual void ReadFrameAsync(base::Duration within, ReadDone done) = 0;
  // Queues one frame; frames leave in the order queued. done reports when it
  // was written or why not; a write the peer does not take within the
  // carrier's write limit fails with ErrTimeout and ends the carrier.
  virtual void WriteFrameAsync(Bytes body, WriteDone done) = 0;
  // Bytes queued and not yet written.
  virtual size_t Queued() = 0;

 protected:
  ~Async() = default;
};

// Every carrier delivers each frame exactly once and in order. ReadFrame is
// called by one task at a time, WriteFrame by one task at a time (the link's
// write lock); Close may come from any task and ends a pending ReadFrame.
class Framer {
 public:
  virtual ~Framer() = default;

  // Ends the carrier; closing twice is harmless.
  virtual base::Status Close() = 0;
  // The next whole frame; fails on the read deadline (ErrTimeout), a frame
  // above the largest set, or the end of the carrier.
  virtual base::Result<Bytes> ReadFrame() = 0;
  // The largest frame ReadFrame accepts from now on; 0 or less means 32 MiB.
  virtual void SetMaxFrame(int64_t n) = 0;
  // A pending or later ReadFrame fails once t has passed; kNoDeadline clears it.
  virtual base::Status SetReadDeadline(base::Clock::time_point t) = 0;
  // Sends one frame; the peer's ReadFrame returns exactly these bytes.
  virtual base::Status WriteFrame(std::span<const uint8_t> body) = 0;

  // The optional abilities: null when this carrier (at the moment) offers none.
  virtual ClosesWithCode* AsClosesWithCode() { return nullptr; }
  virtual CountsReceived* AsCountsReceived() { return nullptr; }
  virtual Async* AsAsync() { return nullptr; }
};

// One frame within a silence limit: while a carrier that counts received
// bytes shows progress, the wait is extended by another limit, so a long frame
// still arriving is not taken for silence.
base::Result<Bytes> ReadWithin(Framer& reader, base::Duration silence);

// A byte stream the stream framer runs over.
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to out.size() bytes, at least one; ErrEndOfStream when the stream has ended.
  virtual base::Result<size_t> Read(std::span<uint8_t> out) = 0;
  // All the parts, in order, as one write.
  virtual base::Status Write(std::initializer_list<std::span<const uint8_t>> parts) = 0;
  virtual base::Status Close() = 0;
};

// Frames over a byte stream: a 4-byte big-endian length, then the body.
// It needs no lock: one task reads, writes come under the link's write lock.
class StreamFramer {
 public:
  explicit StreamFramer(Stream& stream, int64_t max_frame = 0)
      : stream_(stream), max_(max_frame) {}

  base::Result<Bytes> ReadFrame();
  base::Status WriteFrame(std::span<const uint8_t> body);

  void SetMaxFrame(int64_t n) { max_.store(n, std::memory_order_relaxed); }
  int64_t max_frame() const;

 private:
  base::Status ReadFull(std::span<uint8_t> out, bool inside_frame);

  Stream& stream_;
  std::atomic<int64_t> max_;
};

}  // namespace quillmere::wire
