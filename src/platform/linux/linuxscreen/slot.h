#pragma once
// Between the PipeWire stream's thread, which delivers pictures in the
// stream's own buffers, and the encoder's, which converts them: the newest
// picture waits here, in its buffer, for the encoder, and the last one taken
// stays (for a key frame while the screen is still, and as the first picture
// of the next stream). No picture is copied on its way: a buffer goes back to
// the stream once a newer picture replaced it. A buffer the stream takes away
// is waited for while the encoder reads it, and the last picture is copied
// out of it first, so the encoder never reads memory the stream unmapped.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/base/context.h"
#include "host/screen/screen.h"
#include "platform/linux/linuxscreen/linuxscreen.h"

namespace quillmere::linuxscreen {

// A picture in memory the slot holds for the encoder.
struct Picture {
  const uint8_t* data = nullptr;
  int w = 0, h = 0, stride = 0;
  int format = -1;  // the pixels' AVPixelFormat
  base::Clock::time_point at{};
};

class Slot {
 public:
  using Buffer = void*;  // the stream's buffer, as the stream names it

  // Gives a buffer back to the stream, called with the slot's lock held from
  // either thread; it must not block.
  void SetGiveBack(std::function<void(Buffer)> give_back);

  // On the stream's thread: a new picture in b, which the slot holds until a
  // newer one replaces it; a picture it replaces before the encoder took it
  // goes back at once.
  void Deliver(Buffer b, const Picture& p);
  // On the stream's thread: b without a picture goes straight back.
  void Pass(Buffer b);
  // On the stream's thread, before the stream unmaps b: waits while the
  // encoder reads it, copies the last picture out of it, and never gives it back.
  void Remove(Buffer b);
  // The stream is gone: every picture still in one of its buffers is copied or dropped.
  void Detach();

  // With the lock held (the encoder's thread): whether a new picture waits,
  // and whether there is any picture to take.
  bool PendingLocked() const { return pending_buffer_ != nullptr; }
  bool HasPictureLocked() const { return pending_buffer_ != nullptr || last_.pic.data != nullptr; }
  // Takes the new picture (again false) or, without one, the last (again
  // true); its memory stays valid until DoneLocked. Nothing: no picture yet.
  std::optional<Picture> TakeLocked(bool& again);
  // The encoder is done reading what it took.
  void DoneLocked();

  std::mutex mu;
  std::condition_variable_any cv;
  bool broken = false;
  Counts counts;
  // The pointer, in monitor pixels.
  double px = 0, py = 0;
  bool pointer_seen = false;
  std::optional<host::screen::Shape> look;  // the pointer's last look the cast or the shell told
  uint64_t looks = 0;                  // how many looks were told: a later one is newer
  std::function<void(double, double, bool)> pointer;
  std::function<void(const host::screen::Shape&)> shape;

 private:
  struct Held {
    Picture pic;
    Buffer buffer = nullptr;     // the stream's, or nothing when pic is in copy
    std::vector<uint8_t> copy;   // the pixels once the buffer went
  };
  // Keeps the last picture in memory of its own, out of its buffer.
  void CopyLastLocked();

  std::function<void(Buffer)> give_back_;
  Picture pending_;
  Buffer pending_buffer_ = nullptr;
  Held last_;
  bool reading_ = false;  // the encoder reads last_ now
};

}  // namespace quillmere::linuxscreen
