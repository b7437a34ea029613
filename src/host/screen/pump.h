#pragma once
// The one loop from a screen's pictures to the host's encoder queue, on a
// thread of its own: it paces the pictures to the rate asked, holds back
// while the host is still sending, carries the host's asks (a key frame, a
// new bit rate, a picture again) to the source, stamps each frame, counts
// what it sent, and ends when it is told to stop. A screen gives it only a
// PictureSource: how to wait for a picture and how to make one.
//
// Pacing keeps to slots of 1/fps from the stream's start, so a stream never
// drifts below its rate: a picture never starts before its slot, one that
// ran late lets the next start at once, and only a stream more than two
// slots behind skips the slots that passed.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/event.h"
#include "host/video/video.h"

namespace quillmere::host::screen {

// What a source saw while it waited.
struct Seen {
  bool fresh = false;   // a new picture came (or what the picture shows changed)
  bool ready = true;    // a picture can be made now: false while there is none yet, or the screen can't be pictured
  bool afresh = false;  // the source started over: no picture until a fresh one, and that one a key frame
  int fps = 0;          // with afresh: the most pictures a second from now on (0: as before)
  bool end = false;     // the stream can't go on (the source said why in the log)
};

// What the pump asks of the next picture.
struct Ask {
  int64_t pts = 0;      // its slot, in 1/fps from the stream's start
  bool key = false;     // it must be a key frame
  bool repeat = false;  // nothing changed: the last picture once more, to sharpen a still screen
};

// A picture made into frames.
struct Made {
  // With data, params, key, hevc, w and h, and the times the source measured
  // (capture, convert, encode); the pump adds the stamp and the wait.
  std::vector<video::Frame> frames{};
  // When the source got the picture (zero: unknown, or a picture again).
  base::Clock::time_point got{};
  // The frames' stamp, where the source knows a better one than the pump's.
  base::Clock::time_point at{};
  bool retry = false;   // nothing was made this time; the picture is still to be made
  bool afresh = false;  // as in Seen
  int fps = 0;          // as in Seen
  bool end = false;     // after the frames: the stream can't go on
};

// The screen's half of a stream. Every call but Wake comes on the pump's thread.
class PictureSource {
 public:
  virtual ~PictureSource() = default;
  // First, on the pump's thread; stop is the stream's. A failure ends the
  // stream before its first picture, and is what Pump::Started gives.
  virtual base::Status Begin(const base::Context& stop) {
    (void)stop;
    return base::Ok();
  }
  // Waits for a picture: no later than until, when the pump must be back; a
  // source whose pictures are there whenever asked (one that draws them)
  // waits until next, the slot of the next picture. Returns early at a Wake
  // or the stop.
  virtual Seen Wait(base::Clock::time_point next, base::Clock::time_point until) = 0;
  // From any thread: an ask came, a Wait under way returns soon.
  virtual void Wake() = 0;
  virtual Made Make(const Ask& ask) = 0;
  // Takes effect from the next picture.
  virtual void SetBitrate(int kbps) = 0;
  // Last, on the pump's thread, whether Begin succeeded or not.
  virtual void End() {}
};

// A wait that a Wake or the stop ends early, for a source with no wait of its own.
class Doze {
 public:
  // False when stop was done first.
  bool Until(const base::Context& stop, base::Clock::time_point until);
  void Wake();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool woken_ = false;
};

struct PumpSettings {
  std::string name = "screen";  // the word its log lines begin with
  int fps = 60;
  int kbps = 0;  // the bit rate the source starts at
  // A still picture is made again this long after its last make, once per
  // entry: an encoder whose first picture of a scene is soft sharpens it.
  std::vector<base::Duration> refine{};
  base::Duration report = std::chrono::seconds(5);  // how often the figures are logged
  size_t frames_room = video::Encoder::kFramesRoom;
  // The clock; the steady clock when absent.
  std::function<base::Clock::time_point()> now{};
};

class Pump {
 public:
  Pump(std::shared_ptr<PictureSource> source, PumpSettings settings);
  // Stops the stream and waits for its thread.
  ~Pump();
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // The encoder the host reads; its stop, key and rate reach this pump.
  const std::shared_ptr<video::Encoder>& encoder() const { return encoder_; }
  // Starts the thread; once.
  void Start();
  // The source's Begin, once it returned within the time.
  std::optional<base::Status> Started(base::Duration within);
  // A picture soon, even though nothing changed.
  void Refresh();
  // Stops the stream and waits at most limit for its thread: false when it
  // is still in the source then, and is left to finish alone.
  bool Stop(base::Duration limit = base::Duration::max());

 private:
  struct State;
  static void Run(const std::shared_ptr<State>& state, PictureSource& source, video::Encoder& encoder);

  std::shared_ptr<State> state_;
  std::shared_ptr<video::Encoder> encoder_;
  std::thread thread_;
};

}  // namespace quillmere::host::screen
