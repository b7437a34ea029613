/*
 * Turns a byte stream into length-prefixed frames and back, and waits for a frame under a silence
 * limit. Failures are told apart by identity, so the two end-of-stream errors are each built once
 * and never destroyed.
 */
#include "net/wire/framer.h"

#include "core/base/format.h"

namespace quillmere::wire {

const base::Error& ErrEndOfStream() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("EOF"));
  return e;
}

const base::Error& ErrUnexpectedEnd() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("unexpected EOF"));
  return e;
}

base::Result<Bytes> ReadWithin(Framer& reader, base::Duration silence) {
  CountsReceived* counts = reader.AsCountsReceived();
  uint64_t seen = counts ? counts->Received() : 0;
  for (;;) {
    (void)reader.SetReadDeadline(base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(silence));
    auto frame = reader.ReadFrame();
    if (frame || counts == nullptr || !frame.error().Is(base::ErrTimeout())) return frame;
    const uint64_t now = counts->Received();
    // No new byte since the last look is real silence, and the timeout stands. With a 5 s limit, a
    // frame that takes 12 s survives if each wait brings something.
    if (now == seen) return frame;
    seen = now;
  }
}

int64_t StreamFramer::max_frame() const {
  const int64_t n = max_.load(std::memory_order_relaxed);
  return n > 0 ? n : kDefaultMaxFrame;
}

base::Status StreamFramer::ReadFull(std::span<uint8_t> out, bool inside_frame) {
  size_t done = 0;
  while (done < out.size()) {
    auto n = stream_.Read(out.subspan(done));
    if (!n) {
      // A header cut after two bytes has done = 2, and a body cut before its first byte has
      // inside_frame set; the plain end is left for a stream that stops between frames.
      if (n.error().Is(ErrEndOfStream()) && (inside_frame || done > 0)) {
        return base::Fail(ErrUnexpectedEnd());
      }
      return base::Fail(n.error());
    }
    done += *n;
  }
  return base::Ok();
}

base::Result<Bytes> StreamFramer::ReadFrame() {
  uint8_t header[4];
  if (auto st = ReadFull(header, false); !st) return base::Fail(st.error());
  const uint32_t n = base::GetU32(header);
  // Tested before the body is allocated, so an announced length cannot claim more memory than the
  // limit.
  if (int64_t(n) > max_frame()) return base::Failf("frame of %d bytes", n);
  Bytes body(n);
  if (auto st = ReadFull(body, true); !st) return base::Fail(st.error());
  return body;
}

base::Status StreamFramer::WriteFrame(std::span<const uint8_t> body) {
  if (body.size() > UINT32_MAX) return base::Failf("frame of %d bytes", body.size());
  uint8_t header[4];
  base::PutU32(header, uint32_t(body.size()));
  return stream_.Write({std::span<const uint8_t>(header), body});
}

}  // namespace quillmere::wire
